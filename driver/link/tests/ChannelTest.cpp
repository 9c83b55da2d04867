// The channels over real loopback sockets, with devsim as the peer.
#include <netinet/in.h>
#include <sys/socket.h>

#include "driver/link/tests/LinkFixture.h"

namespace vsplink::testing {
namespace {

// A loopback port where nothing listens (bound once, then closed).
uint16_t DeadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at 0, so bind picks a free port and getsockname reads back which one
  // it was.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  ::close(fd);
  // Host byte order, the form SetRemoteAddress is given elsewhere too.
  return ntohs(where.sin_port);
}

class ChannelTest : public LinkTest {
 protected:
  // Replaces the whole word under the cancel lock, so no bit of an earlier case carries over.
  void SetOpenCloseFlags(ULONG flags) {
    UnderCancelLock([&] { port()->OpenCloseFlags = flags; });
  }
};

// The four steps share one endpoint, which is never reopened or explicitly disconnected between
// them. The third step therefore connects on an endpoint whose previous connection succeeded, and
// a failure there must still leave the channel disconnected.
TEST_F(ChannelTest, FailedConnectLeavesChannelDisconnectedAlsoOnReusedEndpoint) {
  Start({});
  TcpChannel* channel = &port()->DataChannel;
  const struct {
    const char* name;
    bool toDevsim;
    bool connects;
  } steps[] = {
      {"nothing listening", false, false},
      {"devsim afterwards", true, true},
      {"nothing listening on the endpoint that was connected", false, false},
      {"devsim again", true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    SetRemoteAddress(channel, kLoopbackAddress, step.toDevsim ? DataPort(1) : DeadPort());
    const int64_t start = NowMs();
    EXPECT_EQ(ConnectChannel(channel, 2000), step.connects);
    // The 2000 ms connect limit plus 3000 ms of slack for a loaded machine.
    EXPECT_LT(NowMs() - start, 2000 + 3000);
    EXPECT_EQ(ChannelConnected(*channel), step.connects);
  }
  DisconnectChannel(channel, TDI_DISCONNECT_RELEASE, 2000);
  EXPECT_FALSE(ChannelConnected(*channel));
}

// The second connect runs on the endpoint whose first one was refused, so a refusal must leave it
// usable.
TEST_F(ChannelTest, DevsimRefusingConnectsThenAcceptingAgain) {
  Start({});
  SetRemoteAddress(&port()->CommandChannel, kLoopbackAddress, CommandPort(1));
  Ok("refuse 1 command on");
  EXPECT_FALSE(ConnectChannel(&port()->CommandChannel, 2000));
  EXPECT_FALSE(ChannelConnected(port()->CommandChannel));
  Ok("refuse 1 command off");
  EXPECT_TRUE(ConnectChannel(&port()->CommandChannel, 2000));
}

TEST_F(ChannelTest, DataBytesGoOutAndComeBackIntoTheReceiveRing) {
  Start({});
  ConnectBoth();
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ULONG sent = 0;
  ASSERT_TRUE(SendDataBytes(port(), hello.data(), 5, &sent));
  EXPECT_EQ(sent, 5u);
  Bytes received;
  // TCP may hand the five bytes back in several pieces. A count of 0 means that nothing was
  // received and ends the test instead of looping on.
  while (received.size() < hello.size()) {
    const ULONG count = ReceiveData(port());
    ASSERT_NE(count, 0u);
    // ReceiveBuffer holds just the latest receive, from its start, so the pieces are gathered
    // here, while RxRing collects them by itself.
    received.insert(received.end(), port()->ReceiveBuffer, port()->ReceiveBuffer + count);
  }
  EXPECT_EQ(received, hello);
  EXPECT_EQ(RxBytes(), hello);
  // Expected to be 1 however many receives the loop took.
  EXPECT_EQ(port()->LinkActivity, 1);
}

TEST_F(ChannelTest, TransfersFailWhileNotConnected) {
  UCHAR byte = 'x';
  // Starts at a value other than 0, so the check below shows that a failing send writes the count
  // itself.
  ULONG sent = 7;
  EXPECT_FALSE(SendDataBytes(port(), &byte, 1, &sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(SendCommandBytes(port(), &byte, 1, &sent, 100));
  EXPECT_EQ(ReceiveData(port()), 0u);
}

TEST_F(ChannelTest, ReceiveEndsWhenThePeerCloses) {
  Start({});
  ConnectBoth();
  // Taken before the closer starts, because inside its lambda ThisThread would name the closer.
  const pid_t receiver = vsp::testing::ThisThread();
  std::thread closer([this, receiver] {
    // The close goes out once the receiver is blocked. Sent earlier, it could be over before
    // ReceiveData began, and the wake-up of a waiting receive would go untested.
    EXPECT_TRUE(vsp::testing::WaitUntilPolling(receiver)) << "the receive waits";
    Ok("close 1 data");
  });
  EXPECT_EQ(ReceiveData(port()), 0u);
  closer.join();
  // Polled, since the receive may return before the disconnect has cleared the connected bit.
  EXPECT_TRUE(WaitUntil([this] { return !ChannelConnected(port()->DataChannel); }));
}

// A peer's close clears the connected bit at once and wakes the monitor only with
// SessionRecovery on and no open, close or reconnection under way.
TEST_F(ChannelTest, PeerCloseClearsConnectedAndWakesMonitorWhenDue) {
  Start({});
  const struct {
    const char* name;
    const char* which;
    ULONG recovery;
    ULONG openCloseFlags;
    bool wakes;
  } cases[] = {
      {"command, recovery", "command", 1, 0, true},
      {"data, recovery", "data", 1, 0, true},
      {"command, no recovery", "command", 0, 0, false},
      {"data, open in progress", "data", 1, OPEN_IN_PROGRESS, false},
      {"command, close in progress", "command", 1, CLOSE_IN_PROGRESS, false},
      {"command, reconnecting", "command", 1, LINK_RECONNECTING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set while no handler can run: the endpoints are disconnected.
    port()->SessionRecovery = c.recovery;
    // Set before connecting and left in place until after the peer's close, so the disconnect
    // handler sees the state of this case.
    SetOpenCloseFlags(c.openCloseFlags);
    ConnectBoth();
    // Nothing here takes from the semaphore, so its count grows across the cases: the first raises
    // it from 0 to 1, the second from 1 to 2. Each case compares with its own starting count.
    const LONG before = KeReadStateSemaphore(&port()->MonitorWorker.WakeSemaphore);
    Ok(std::string("close 1 ") + c.which);
    TcpChannel& channel =
        std::string(c.which) == "data" ? port()->DataChannel : port()->CommandChannel;
    EXPECT_TRUE(WaitUntil([&] { return !ChannelConnected(channel); }));
    // The peer closed one channel and the other is still up. Both are aborted before the count is
    // read, so a wake caused by a local disconnect would show as well.
    DisconnectChannel(&port()->DataChannel, TDI_DISCONNECT_ABORT, 1000);
    DisconnectChannel(&port()->CommandChannel, TDI_DISCONNECT_ABORT, 1000);
    // The disconnects return once no handler of the connections runs: the count is final.
    EXPECT_EQ(KeReadStateSemaphore(&port()->MonitorWorker.WakeSemaphore),
              before + (c.wakes ? 1 : 0));
    // ConnectBoth waits for devsim to name a peer, and a connection left over from this case would
    // satisfy that wait too early.
    ASSERT_TRUE(WaitForPortState(1, "command-peer=none"));
    ASSERT_TRUE(WaitForPortState(1, "data-peer=none"));
  }
}

TEST_F(ChannelTest, CloseChannelUndoesWhatWasCreated) {
  // The channels opened by SetUp go first, so the endpoint count starts from 0.
  CloseChannels(port());
  EXPECT_EQ(port()->DataChannel.Flags.load(), 0u);
  EXPECT_EQ(TcpEndpointCount(), 0u);
  // Association refused: the endpoint created is closed again.
  TcpFailNthRequest(TcpFaultAssociate, 1);
  EXPECT_FALSE(OpenChannel(&port()->DataChannel));
  // A failed OpenChannel leaves flags set for what it did create, so its caller still has to call
  // CloseChannel.
  EXPECT_NE(port()->DataChannel.Flags.load(), 0u);
  CloseChannel(&port()->DataChannel);
  EXPECT_EQ(port()->DataChannel.Flags.load(), 0u);
  // Never opened: only the flags are cleared.
  CloseChannel(&port()->CommandChannel);
  EXPECT_EQ(port()->CommandChannel.Flags.load(), 0u);
  EXPECT_TRUE(WaitUntil([] { return TcpEndpointCount() == 0; }));
  // A refused handler registration fails SetEventHandlers.
  ASSERT_TRUE(OpenChannels(port()));
  // The second registration request is the one refused. The command channel must then not carry
  // the accepted bit, and TearDown closes channels that are only partly set up.
  TcpFailNthRequest(TcpFaultSetEventHandler, 2);
  EXPECT_FALSE(SetEventHandlers(port()));
  EXPECT_EQ(port()->CommandChannel.Flags.load() & CHANNEL_HANDLER_ACCEPTED, 0u);
}

}  // namespace
}  // namespace vsplink::testing
