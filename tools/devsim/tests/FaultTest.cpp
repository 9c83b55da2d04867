// Connection faults: cable unplugged and plugged back, refused connects, one channel closed.
#include <gtest/gtest.h>

#include <thread>

#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim::testing {
namespace {

class FaultTest : public DevsimTest {
 protected:
  // Connects until it works; returns the milliseconds that took, or -1 after `timeoutMs`.
  int64_t ConnectWhenAccepted(uint16_t port, TcpClient* client, int timeoutMs = 10000) {
    const int64_t start = NowMs();
    while (NowMs() - start < timeoutMs) {
      if (client->Connect(port) == 0) return NowMs() - start;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void ExpectModemAnswer(TcpClient& command) {
    ASSERT_TRUE(command.Send(Bytes{19, 0}));
    EXPECT_EQ(Hex(command.Read(5)), "13 03 00 00 00");
  }
};

TEST_F(FaultTest, UnplugResetsBothChannelsRefusesForAWhileThenAcceptsAgain) {
  Start({"--ports", "2"});
  TcpClient command1 = ConnectCommand(1), data1 = ConnectData(1);
  TcpClient command2 = ConnectCommand(2), data2 = ConnectData(2);
  const int64_t unplugged = NowMs();
  Ok("unplug 1500 1");
  EXPECT_TRUE(command1.WaitClosed());
  EXPECT_TRUE(data1.WaitClosed());
  TcpClient probe;
  EXPECT_EQ(probe.Connect(CommandPort(1)), ECONNREFUSED);
  EXPECT_EQ(probe.Connect(DataPort(1)), ECONNREFUSED);
  EXPECT_NE(Ok("ports")[0].find("(refusing)"), std::string::npos);
  // The other port is not affected.
  ExpectModemAnswer(command2);
  ASSERT_TRUE(data2.Send(std::string("b")));
  EXPECT_EQ(Hex(data2.Read(1)), "62");

  TcpClient command, data;
  const int64_t waited = ConnectWhenAccepted(CommandPort(1), &command);
  ASSERT_GE(waited, 0);
  EXPECT_GE(NowMs() - unplugged, 1400);
  // Both channels reopen in the same round of the loop, the data channel first.
  ASSERT_EQ(data.Connect(DataPort(1)), 0);
  ExpectModemAnswer(command);
  ASSERT_TRUE(data.Send(std::string("a")));
  EXPECT_EQ(Hex(data.Read(1)), "61");

  // Without a port number every port is unplugged.
  Ok("unplug 300");
  EXPECT_TRUE(command.WaitClosed());
  EXPECT_TRUE(command2.WaitClosed());
  EXPECT_TRUE(data2.WaitClosed());
  for (int port : {1, 2}) {
    TcpClient again;
    ASSERT_GE(ConnectWhenAccepted(CommandPort(port), &again), 0);
    ExpectModemAnswer(again);
  }
  const auto log = Ok("log 1 all");
  EXPECT_NE(std::find(log.begin(), log.end(), "event unplugged for 1500 ms"), log.end());
}

TEST_F(FaultTest, RefusesOneChannelOnRequest) {
  Start({});
  TcpClient probe;
  Ok("refuse 1 data on");
  EXPECT_EQ(probe.Connect(DataPort(1)), ECONNREFUSED);
  TcpClient command = ConnectCommand(1);
  ExpectModemAnswer(command);
  Ok("refuse 1 data off");
  TcpClient data = ConnectData(1);

  // Refusing keeps the connections that are there.
  Ok("refuse 1 both on");
  EXPECT_EQ(probe.Connect(CommandPort(1)), ECONNREFUSED);
  ExpectModemAnswer(command);
  Ok("refuse 1 both off");

  const int64_t start = NowMs();
  Ok("refuse 1 command 400");
  EXPECT_EQ(probe.Connect(CommandPort(1)), ECONNREFUSED);
  TcpClient later;
  ASSERT_GE(ConnectWhenAccepted(CommandPort(1), &later), 0);
  EXPECT_GE(NowMs() - start, 350);
  EXPECT_TRUE(command.WaitClosed());  // replaced by the new connection
  ExpectModemAnswer(later);
}

TEST_F(FaultTest, ClosesOneChannelAndLeavesTheOther) {
  Start({});
  TcpClient command = ConnectCommand(1), data = ConnectData(1);
  Ok("close 1 data");
  EXPECT_TRUE(data.WaitClosed());
  ExpectModemAnswer(command);
  EXPECT_EQ(Control("close 1 data").code, 1);

  data = ConnectData(1);
  Ok("close 1 command reset");
  EXPECT_TRUE(command.WaitClosed());
  ASSERT_TRUE(data.Send(std::string("z")));
  EXPECT_EQ(Hex(data.Read(1)), "7A");
}

TEST_F(FaultTest, CommandChannelFollowsTheDataChannelWhenAskedTo) {
  Start({"--command-follows-data", "100"});
  TcpClient command = ConnectCommand(1), data = ConnectData(1);
  data.Close();
  EXPECT_TRUE(command.WaitClosed());

  // Only when the driver drops the data channel, not when the device closes it.
  command = ConnectCommand(1);
  data = ConnectData(1);
  Ok("close 1 data");
  EXPECT_FALSE(command.WaitClosed(400));

  // A command connection made after the data channel went is not the one to drop.
  Ok("follow 1 300");
  data = ConnectData(1);
  data.Close();
  ASSERT_TRUE(WaitForPortState(1, "data-peer=none"));
  TcpClient newer;
  ASSERT_EQ(newer.Connect(CommandPort(1)), 0);
  EXPECT_TRUE(command.WaitClosed());  // replaced
  EXPECT_FALSE(newer.WaitClosed(700));
  ExpectModemAnswer(newer);

  Ok("follow 1 off");
  data = ConnectData(1);
  data.Close();
  EXPECT_FALSE(newer.WaitClosed(400));
}

}  // namespace
}  // namespace vsp::devsim::testing
