// The keep-alive of an idle link: one modem-status query per six-second check, none while data
// flows. Real time: up to 40 seconds.
#include <chrono>
#include <thread>

#include "driver/port/tests/OpenPortFixture.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class KeepAliveTest : public OpenPortTest {
 protected:
  int Queries() {
    int count = 0;
    for (int opcode : devsim_->Opcodes(1)) count += opcode == 19;
    return count;
  }
  // Waits until `count` queries have arrived; false after `limit`.
  bool WaitForQueries(int count, milliseconds limit) {
    return Eventually([&] { return Queries() >= count; }, static_cast<int>(limit.count()), 20);
  }
};

TEST_F(KeepAliveTest, IdleLinkGetsOneQueryPerCheckAndABusyOneNone) {
  RunDevsim({"--mode", "sink"});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);

  // The open's own command traffic counts for the first check after it.
  ASSERT_TRUE(WaitForQueries(1, milliseconds(12500)));
  // The checks are six seconds apart: only time shows none comes early.
  std::this_thread::sleep_for(milliseconds(5000));
  EXPECT_EQ(Queries(), 1) << "a second query came before the next check";
  ASSERT_TRUE(WaitForQueries(2, milliseconds(2000)));

  // Data every 300 ms: the checks find the link busy.
  const Bytes byte = {0x55};
  const auto until = Clock::now() + std::chrono::seconds(13);
  while (Clock::now() < until) {
    Request write(IoIssueWrite(port_->DeviceObject, file_, byte.data(), 1));
    ASSERT_TRUE(write.Wait());
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_EQ(Queries(), 2);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vsplink::testing
