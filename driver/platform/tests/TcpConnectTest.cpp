// Connecting within a time limit and disconnecting by reset or in order, as the peer sees it.
#include <atomic>

#include "driver/platform/tests/TcpPeer.h"

namespace vsp::kernel::testing {
namespace {

using TcpConnectTest = TcpTest;

// A listener whose accept queue is full: further connection requests go unanswered, as with a
// device server that does not answer. Nothing leaves the loopback interface.
struct FullListener {
  Fd listener = BoundSocket(0);
  Fd queued = ConnectTo(LocalPort(listener.get()));  // fills the queue of one
  USHORT port() const { return LocalPort(listener.get()); }
};

// Each kind of connect, on a fresh endpoint and on one that was connected before: the result, the
// time it takes, and an endpoint that connects again afterwards.
TEST_F(TcpConnectTest, ConnectOutcomesAndTheEndpointStaysUsable) {
  Fd live = BoundSocket(16);
  Fd notListening = BoundSocket(-1);
  FullListener full;
  ASSERT_TRUE(live && notListening && full.queued);

  struct Case {
    const char* what;
    USHORT port;
    ULONG limitMs;
    NTSTATUS status;
    long minMs;  // the time limit must have been waited out
  };
  const Case cases[] = {
      {"listening peer", LocalPort(live.get()), 5000, STATUS_SUCCESS, 0},
      {"nothing listening", LocalPort(notListening.get()), 5000, STATUS_CONNECTION_REFUSED, 0},
      {"no answer", full.port(), 400, STATUS_IO_TIMEOUT, 350},
  };
  for (bool usedBefore : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (usedBefore ? ", endpoint used before" : ""));
      HANDLE endpoint = OpenEndpoint();
      if (usedBefore) {
        Fd earlier = ConnectPeer(endpoint, live.get());
        ASSERT_TRUE(earlier);
        ASSERT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_ABORT, 1000), STATUS_SUCCESS);
      }
      TA_IP_ADDRESS address = LoopbackAddress(c.port);
      auto start = TestClock::now();
      EXPECT_EQ(TcpConnect(endpoint, &address, c.limitMs), c.status);
      long elapsed = ElapsedMs(start);
      EXPECT_GE(elapsed, c.minMs);
      EXPECT_LT(elapsed, c.limitMs + 10000);  // bounded by the limit (generously)
      if (NT_SUCCESS(c.status)) {
        Fd peer = Accept(live.get());
        EXPECT_TRUE(peer);
        EXPECT_EQ(TcpConnect(endpoint, &address, 1000), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_ABORT, 1000), STATUS_SUCCESS);
      } else {
        EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_ABORT, 1000), STATUS_INVALID_CONNECTION);
      }
      // Whatever happened, the same endpoint connects again, on a socket of its own.
      Fd again = ConnectPeer(endpoint, live.get());
      EXPECT_TRUE(again);
      EXPECT_EQ(TcpOpenSocketCount(), 1u);
      EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
      EXPECT_EQ(TcpOpenSocketCount(), 0u);
    }
  }
}

// A disconnect from another thread ends a connect that is waiting for an answer.
TEST_F(TcpConnectTest, DisconnectCancelsAConnectInProgress) {
  FullListener full;
  HANDLE endpoint = OpenEndpoint();
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread connecting([&] {
    TA_IP_ADDRESS address = LoopbackAddress(full.port());
    result = TcpConnect(endpoint, &address, 20000);
  });
  // A connect under way shows nothing outside; either order is right, this makes the cancel
  // the likely one.
  std::this_thread::sleep_for(100ms);
  auto start = TestClock::now();
  EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_RELEASE, 1000), STATUS_SUCCESS);
  connecting.join();
  EXPECT_LT(ElapsedMs(start), 10000);
  // The connect either was cancelled or had not started yet when the disconnect came.
  EXPECT_TRUE(result == STATUS_CANCELLED || result == STATUS_IO_TIMEOUT) << NtStatusName(result);
}

// Abort resets at once; release delivers what was sent, then an orderly close, and waits for the
// peer's own close.
TEST_F(TcpConnectTest, AbortAndReleaseAsThePeerSeesThem) {
  Fd listener = BoundSocket(8);
  struct Case {
    ULONG flags;
    int peerEnd;  // 0: orderly close; otherwise the error the peer's read ends with
  };
  for (Case c : {Case{TDI_DISCONNECT_RELEASE, 0}, Case{TDI_DISCONNECT_ABORT, ECONNRESET}}) {
    SCOPED_TRACE(c.flags);
    HANDLE endpoint = OpenEndpoint();
    Fd peer = ConnectPeer(endpoint, listener.get());
    ASSERT_TRUE(peer);
    const char hello[] = "hello";
    ULONG sent = 0;
    ASSERT_EQ(TcpSend(endpoint, hello, 5, 0, &sent), STATUS_SUCCESS);
    EXPECT_EQ(sent, 5u);
    // Bytes that have arrived are read before the reset; ones still on their way may be lost.
    if (c.flags == TDI_DISCONNECT_ABORT) {
      ASSERT_TRUE(WaitFor([&] { return Unread(peer.get()) == 5; }));
    }

    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread disconnecting([&] { result = TcpDisconnect(endpoint, c.flags, 10000); });
    PeerRead read = ReadToEnd(peer.get());
    EXPECT_EQ(read.end, c.peerEnd);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "hello");
    peer.reset();  // the peer's close ends the release wait
    disconnecting.join();
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(TcpOpenSocketCount(), 0u);  // the connection's socket went with it
    EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
  }
}

// The release waits at most its limit for a peer that does not close, discarding what the peer
// still sends, and the connection is gone afterwards all the same.
TEST_F(TcpConnectTest, ReleaseGivesUpOnAPeerThatDoesNotClose) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    UCHAR bytes[512] = {};
    while (!stop && send(peer.get(), bytes, sizeof(bytes), MSG_NOSIGNAL) > 0) {
      std::this_thread::sleep_for(5ms);
    }
  });
  auto start = TestClock::now();
  EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_RELEASE, 300), STATUS_IO_TIMEOUT);
  long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 10000);
  stop = true;
  chatter.join();
  EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_RELEASE, 300), STATUS_INVALID_CONNECTION);
  UCHAR buffer[8];
  ULONG count = 0;
  EXPECT_EQ(TcpReceive(endpoint, buffer, sizeof(buffer), &count), STATUS_INVALID_CONNECTION);
  EXPECT_EQ(TcpOpenSocketCount(), 0u);
}

// After the peer ended a connection the endpoint connects again without a disconnect of its own.
TEST_F(TcpConnectTest, ReconnectsAfterThePeersClose) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Fd peer = ConnectPeer(endpoint, listener.get());
    ASSERT_TRUE(peer);
    if (round == 1) ResetOnClose(peer.get());
    peer.reset();
    UCHAR buffer[8];
    ULONG count = 0;
    NTSTATUS received = TcpReceive(endpoint, buffer, sizeof(buffer), &count);
    EXPECT_TRUE(received == STATUS_GRACEFUL_DISCONNECT || received == STATUS_CONNECTION_RESET)
        << NtStatusName(received);
    EXPECT_EQ(TcpOpenSocketCount(), 1u);
  }
}

}  // namespace
}  // namespace vsp::kernel::testing
