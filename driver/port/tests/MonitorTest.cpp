// The link of an open port when the network fails: reconnection after a "cable unplug" of
// devsim, what requests see meanwhile, polls, and a close during a reconnection.
#include <chrono>
#include <thread>

#include "driver/port/CancelLock.h"
#include "driver/port/tests/OpenPortFixture.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

class MonitorTest : public OpenPortTest {
 protected:
  PDEVICE_OBJECT device() const { return port_->DeviceObject; }
  Request Write(const Bytes& bytes) {
    return Request(IoIssueWrite(device(), file_, bytes.data(), static_cast<ULONG>(bytes.size())));
  }
  Request Read(ULONG length) { return Request(IoIssueRead(device(), file_, length)); }
  bool LinkUp() const {
    return ChannelConnected(port_->DataChannel) && ChannelConnected(port_->CommandChannel);
  }
  // Unplugs devsim's cable for `ms` and waits until the port has noticed on both channels: a
  // data channel still up (a secure service's relay closes it only once the device's side has
  // gone) would take bytes written meanwhile into a connection that is about to end.
  void Unplug(int ms) {
    devsim_->Ok("clear 1");
    devsim_->Ok("unplug " + std::to_string(ms) + " 1");
    ASSERT_TRUE(Eventually([&] {
      return !ChannelConnected(port_->DataChannel) && !ChannelConnected(port_->CommandChannel);
    }));
  }
  // The frames devsim has received since the last clear, without keep-alive queries.
  std::vector<std::string> Frames() {
    std::vector<std::string> frames;
    for (const std::string& frame : devsim_->LoggedFrames(1)) {
      if (frame.rfind("13", 0) != 0) frames.push_back(frame);
    }
    return frames;
  }
  std::vector<int> Opcodes() {
    std::vector<int> opcodes;
    for (const std::string& frame : Frames())
      opcodes.push_back(std::stoi(frame.substr(0, 2), nullptr, 16));
    return opcodes;
  }
};

TEST_F(MonitorTest, UnpluggedLinkComesBackWithTheWholeSetupAndTheWaitingBytes) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const Bytes before = Pattern(3000, 1);
  Request first = Read(static_cast<ULONG>(before.size()));
  ASSERT_TRUE(Write(before).Wait());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.Output(), before);

  Unplug(1500);
  // Written while the link is down (ReturnError 0): the bytes wait in TxRing.
  const Bytes during = Pattern(2000, 7);
  Request read = Read(static_cast<ULONG>(during.size()));
  Request write = Write(during);
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.Status(), STATUS_SUCCESS);

  ASSERT_TRUE(Eventually([&] { return LinkUp(); }));
  ASSERT_TRUE(read.Wait(15000));
  EXPECT_EQ(read.Output(), during);
  // The device gets its whole setup again, then a flush of both its buffers.
  ASSERT_TRUE(Eventually([&] { return Frames().size() >= 4; }));
  const std::vector<std::string> frames = Frames();
  EXPECT_EQ(Opcodes(), (std::vector<int>{44, 24, 48, 20}));
  EXPECT_EQ(frames.at(3), "14 01 02");
  EXPECT_EQ(port_->PortOpen, 1);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();
}

TEST_F(MonitorTest, SecureLinkIsGreetedAgainBeforeDataFlows) {
  RunDevsim({"--secure-port", "0", "--secure", "5=1"});
  SetPortValue("EnableSecure", 1);
  SetDriverValue("SecureTCPPort", devsim_->SecurePort());
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  Unplug(1000);
  // Bytes waiting for the link must not reach the service before its greeting.
  const Bytes during = Pattern(3000, 3);
  Request read = Read(static_cast<ULONG>(during.size()));
  ASSERT_TRUE(Write(during).Wait());
  ASSERT_TRUE(Eventually([&] { return LinkUp(); }));
  ASSERT_TRUE(read.Wait(15000));
  EXPECT_EQ(read.Output(), during);
  EXPECT_EQ(Opcodes(), (std::vector<int>{44, 24, 48, 20}));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();
}

TEST_F(MonitorTest, RequestsFailWhileTheLinkIsDownWithReturnError) {
  RunDevsim({});
  SetPortValue("ReturnError", 1);
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  Unplug(1500);
  Request write = Write(Pattern(10));
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.Status(), STATUS_NETWORK_UNREACHABLE);
  ASSERT_TRUE(Eventually([&] { return LinkUp(); }));
  Request later = Write(Pattern(10));
  ASSERT_TRUE(later.Wait());
  EXPECT_EQ(later.Status(), STATUS_SUCCESS);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(MonitorTest, CloseDuringAReconnectionWaitsForItAndClosesCleanly) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  Unplug(3000);
  ASSERT_TRUE(Eventually([&] {
    return UnderCancelLock([&] { return (port_->OpenCloseFlags & LINK_RECONNECTING) != 0; });
  }));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();
  // The port opens again once the device server is back.
  ASSERT_TRUE(Eventually([&] { return Open() == STATUS_SUCCESS; }));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(MonitorTest, PollsWithAValueAreAnsweredOnce) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  devsim_->Ok("clear 1");
  devsim_->Ok("poll 1 0");
  devsim_->Ok("poll 1 5");
  ASSERT_TRUE(Eventually([&] { return !Frames().empty(); }));
  // Answers go in the order of the polls: once a later poll's answer is there, no second answer
  // of the first can follow.
  devsim_->Ok("poll 1 6");
  ASSERT_TRUE(Eventually([&] { return Frames().size() >= 2; }));
  EXPECT_EQ(Frames(), (std::vector<std::string>{"28 01 05", "28 01 06"}));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(MonitorTest, WithoutRecoveryADroppedLinkStaysDownUntilTheNextOpen) {
  RunDevsim({});
  SetPortValue("SessionRecovery", 0);
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  Unplug(300);
  // The monitor looks again within a second and would reconnect at once: only time shows that
  // it does not.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_FALSE(LinkUp());
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_TRUE(LinkUp());
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vsplink::testing
