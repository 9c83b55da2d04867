// An open port under a burst of device polls: every poll is answered, in order, without a
// keep-alive per poll, and modem-line changes get through the burst, each succeeding only when
// the device took it (so does a handshake change). Prints the figures of the burst.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "driver/link/CommandChannel.h"
#include "driver/port/SerialControl.h"
#include "driver/port/tests/OpenPortFixture.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

using Clock = std::chrono::steady_clock;

class PollBurstTest : public OpenPortTest {
 protected:
  void OpenOnDevsim(ULONG sessionRecovery = 1) {
    RunDevsim({});
    SetPortValue("SessionRecovery", sessionRecovery);
    Boot();
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    devsim_->Ok("clear 1");
  }
  // Sets or clears DTR as an application would; the request's status.
  NTSTATUS Dtr(bool on) {
    Request request(IoIssueDeviceControl(port_->DeviceObject, file_,
                                         on ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, nullptr,
                                         0, 0, FALSE));
    EXPECT_TRUE(request.Wait(30000));
    return request.Status();
  }
  // A counter of devsim's settings list ("poll-answers").
  long Setting(const std::string& key) {
    for (const std::string& line : devsim_->Ok("settings 1")) {
      if (line.rfind(key + "=", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }
};

TEST_F(PollBurstTest, PollsAreAnsweredInOrder) {
  OpenOnDevsim();
  devsim_->Ok("poll 1 7");
  devsim_->Ok("poll 1 9 3");
  devsim_->Ok("poll 1 0");
  devsim_->Ok("poll 1 7");
  devsim_->Ok("wait 1 40 5 10000");
  EXPECT_EQ(devsim_->LoggedFrames(1),
            (std::vector<std::string>{"28 01 07", "28 01 09", "28 01 09", "28 01 09", "28 01 07"}));
}

TEST_F(PollBurstTest, ModemLineChangesGetThroughABurstOfPolls) {
  constexpr int kPolls = 10000;
  constexpr int kChanges = 20;
  OpenOnDevsim();
  devsim_->Ok("poll 1 7 " + std::to_string(kPolls));
  int delivered = 0;
  double worstMs = 0, totalMs = 0;
  for (int i = 0; i < kChanges; ++i) {
    const auto start = Clock::now();
    const NTSTATUS status = Dtr(i % 2 == 1);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_EQ(status, STATUS_SUCCESS) << "change " << i;
    delivered += status == STATUS_SUCCESS;
    worstMs = std::max(worstMs, ms);
    totalMs += ms;
  }
  devsim_->Ok("wait 1 40 " + std::to_string(kPolls) + " 60000");
  // devsim's counters, not its log (which keeps the last 10,000 frames).
  devsim_->Ok("wait 1 18 " + std::to_string(kChanges) + " 10000");
  EXPECT_EQ(Setting("poll-answers"), kPolls);
  EXPECT_LE(Setting("modem-status-queries"), 1) << "keep-alives sent for polls";
  std::printf(
      "poll burst of %d: %d of %d DTR changes delivered, latency mean %.1f ms, worst %.1f ms;"
      " %ld poll answers, %ld keep-alives\n",
      kPolls, delivered, kChanges, totalMs / kChanges, worstMs, Setting("poll-answers"),
      Setting("modem-status-queries"));
}

TEST_F(PollBurstTest, AChangeTheDeviceDoesNotTakeFails) {
  OpenOnDevsim(0);
  const auto handflow = [&](ULONG flowReplace) {
    SERIAL_HANDFLOW hand{};
    hand.ControlHandShake = SERIAL_DTR_CONTROL;
    hand.FlowReplace = flowReplace;
    Request request(IoIssueDeviceControl(port_->DeviceObject, file_, IOCTL_SERIAL_SET_HANDFLOW,
                                         &hand, sizeof hand, 0, FALSE));
    EXPECT_TRUE(request.Wait(30000));
    return request.Status();
  };
  const std::function<NTSTATUS(bool)> dtr = [&](bool on) { return Dtr(on); };
  const std::function<NTSTATUS(bool)> rts = [&](bool on) {
    return handflow(on ? SERIAL_RTS_CONTROL : 0);
  };
  const struct {
    const char* name;
    const char* fault;
    const std::function<NTSTATUS(bool)>& change;
  } cases[] = {
      {"DTR, no answer", "reply 1 18 withhold", dtr},
      {"DTR, refused", "reply 1 18 refuse", dtr},
      {"handshake, flow control refused", "reply 1 17 refuse", rts},
      {"handshake, modem lines not answered", "reply 1 18 withhold", rts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim_->Ok(c.fault);
    EXPECT_EQ(c.change(false), STATUS_IO_TIMEOUT);
    devsim_->Ok("reply 1 all normal");
    EXPECT_EQ(c.change(true), STATUS_SUCCESS);
  }
  // The link is down (and stays down): nothing can be sent.
  devsim_->Ok("unplug 60000 1");
  ASSERT_TRUE(Eventually([&] { return !ChannelConnected(port_->CommandChannel); }));
  EXPECT_EQ(Dtr(false), STATUS_IO_TIMEOUT);
}

}  // namespace
}  // namespace vsplink::testing
