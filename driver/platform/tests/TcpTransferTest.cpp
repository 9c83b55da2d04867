// Blocking send and receive: what they return, how they end when the connection ends under them,
// the time limit of a send, and sends that take turns.
#include <atomic>
#include <fstream>

#include "driver/platform/tests/TcpPeer.h"

namespace vsp::kernel::testing {
namespace {

using TcpTransferTest = TcpTest;

// More than the loopback connection's buffers hold: a send of it blocks while the peer does not
// read.
constexpr size_t kFlood = 32u << 20;

TEST_F(TcpTransferTest, ReceiveReturnsWhatHasArrivedUpToTheLength) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(SendAllTo(peer.get(), "0123456789", 10));
  ASSERT_TRUE(WaitFor([&] { return Unacknowledged(peer.get()) == 0; })) << "all of them arrived";
  std::string got;
  for (ULONG expected : {4u, 4u, 2u}) {
    UCHAR buffer[4];
    ULONG count = 0;
    ASSERT_EQ(TcpReceive(endpoint, buffer, sizeof(buffer), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, expected);
    got.append(buffer, buffer + count);
  }
  EXPECT_EQ(got, "0123456789");
}

// A call blocked on the endpoint ends as soon as the connection ends under it, whoever ends it.
TEST_F(TcpTransferTest, BlockedCallsEndWhenTheConnectionEnds) {
  Fd listener = BoundSocket(64);
  Fd full = BoundSocket(0);
  Fd queued = ConnectTo(LocalPort(full.get()));  // fills its queue: connects to it go unanswered
  std::vector<UCHAR> flood(kFlood);

  enum Blocked { kReceive, kSend, kConnect };
  enum Ending { kAbort, kRelease, kClose, kPeerReset };
  struct Case {
    Blocked blocked;
    Ending ending;
    NTSTATUS status;
  };
  const Case cases[] = {
      {kReceive, kAbort, STATUS_CANCELLED}, {kReceive, kRelease, STATUS_CANCELLED},
      {kReceive, kClose, STATUS_CANCELLED}, {kReceive, kPeerReset, STATUS_CONNECTION_RESET},
      {kSend, kAbort, STATUS_CANCELLED},    {kSend, kRelease, STATUS_CANCELLED},
      {kSend, kClose, STATUS_CANCELLED},    {kSend, kPeerReset, STATUS_CONNECTION_RESET},
      {kConnect, kAbort, STATUS_CANCELLED}, {kConnect, kRelease, STATUS_CANCELLED},
      {kConnect, kClose, STATUS_CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "blocked " << c.blocked << ", ending " << c.ending);
    HANDLE endpoint = OpenEndpoint();
    Fd peer;
    if (c.blocked != kConnect) {
      peer = ConnectPeer(endpoint, listener.get());
      ASSERT_TRUE(peer);
    }
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::atomic<ULONG> count{0};
    std::atomic<pid_t> tid{0};
    std::thread blocked([&] {
      tid = ThisThread();
      ULONG n = 0;
      if (c.blocked == kReceive) {
        UCHAR buffer[64];
        result = TcpReceive(endpoint, buffer, sizeof(buffer), &n);
      } else if (c.blocked == kSend) {
        result = TcpSend(endpoint, flood.data(), static_cast<ULONG>(flood.size()), 0, &n);
      } else {
        TA_IP_ADDRESS address = LoopbackAddress(LocalPort(full.get()));
        result = TcpConnect(endpoint, &address, 20000);
      }
      count = n;
    });
    while (tid == 0) std::this_thread::yield();
    if (c.blocked == kReceive) {
      EXPECT_TRUE(WaitUntilPolling(tid, kPatience));
    } else if (c.blocked == kSend) {
      EXPECT_TRUE(WaitFor([&] { return SendUnderWay(endpoint); }));
    } else {
      std::this_thread::sleep_for(200ms);  // a connect under way shows nothing outside
    }
    EXPECT_EQ(result, STATUS_PENDING);  // still blocked

    auto start = TestClock::now();
    switch (c.ending) {
      case kAbort:
        EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_ABORT, 0), STATUS_SUCCESS);
        break;
      case kRelease:
        TcpDisconnect(endpoint, TDI_DISCONNECT_RELEASE, 100);
        break;
      case kClose:
        EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
        break;
      case kPeerReset:
        ResetOnClose(peer.get());
        peer.reset();
        break;
    }
    blocked.join();
    EXPECT_LT(ElapsedMs(start), 10000);
    EXPECT_EQ(result, c.status) << NtStatusName(result);
    if (c.blocked == kReceive) {
      EXPECT_EQ(count, 0u);
    }
    if (c.ending != kClose) {
      EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
    }
    EXPECT_EQ(TcpOpenSocketCount(), 0u);
  }
}

NTSTATUS IgnoreBytes(PVOID, const UCHAR*, ULONG) {
  return STATUS_SUCCESS;
}

// A receive waits in poll on its own socket; whatever it waits for ends that poll: bytes, the
// peer's close, a receive handler taking the connection's bytes over, its time limit.
TEST_F(TcpTransferTest, AReceiveWaitingOnItsSocketWakesForWhatItWaitsFor) {
  Fd listener = BoundSocket(8);
  enum Wake { kBytes, kPeerClose, kHandler, kTimeLimit, kInterrupt };
  struct Case {
    Wake wake;
    NTSTATUS status;
    ULONG count;
  };
  const Case cases[] = {
      {kBytes, STATUS_SUCCESS, 3},
      {kPeerClose, STATUS_GRACEFUL_DISCONNECT, 0},
      {kHandler, STATUS_INVALID_DEVICE_STATE, 0},
      {kTimeLimit, STATUS_IO_TIMEOUT, 0},
      {kInterrupt, STATUS_CANCELLED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wake " << c.wake);
    HANDLE endpoint = OpenEndpoint();
    Fd peer = ConnectPeer(endpoint, listener.get());
    ASSERT_TRUE(peer);
    std::atomic<pid_t> tid{0};
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::atomic<ULONG> count{0};
    std::thread receiver([&] {
      tid = ThisThread();
      UCHAR buffer[16];
      ULONG n = 0;
      if (c.wake == kTimeLimit) {
        result = TcpReceiveWithin(endpoint, buffer, sizeof buffer, 300, &n);
      } else if (c.wake == kInterrupt) {
        result = TcpReceiveInterruptible(endpoint, buffer, sizeof buffer, &n);
      } else {
        result = TcpReceive(endpoint, buffer, sizeof buffer, &n);
      }
      count = n;
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilPolling(tid, kPatience));
    switch (c.wake) {
      case kBytes:
        EXPECT_TRUE(SendAllTo(peer.get(), "abc", 3));
        break;
      case kPeerClose:
        peer.reset();
        break;
      case kHandler:
        EXPECT_EQ(TcpSetReceiveHandler(endpoint, IgnoreBytes, nullptr), STATUS_SUCCESS);
        break;
      case kTimeLimit:
        break;
      case kInterrupt:
        EXPECT_EQ(TcpInterruptReceive(endpoint), STATUS_SUCCESS);
        break;
    }
    receiver.join();
    EXPECT_EQ(result, c.status) << NtStatusName(result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
  }
}

// An interrupt made while no interruptible receive waits ends the next one at once, once; plain
// receives never see it, and the connection carries on.
TEST_F(TcpTransferTest, AnInterruptIsKeptForTheNextInterruptibleReceiveOnly) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);
  UCHAR buffer[16];
  ULONG count = 99;
  ASSERT_EQ(TcpInterruptReceive(endpoint), STATUS_SUCCESS);
  ASSERT_TRUE(SendAllTo(peer.get(), "ab", 2));
  EXPECT_EQ(TcpReceive(endpoint, buffer, 1, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(TcpReceiveInterruptible(endpoint, buffer, sizeof buffer, &count), STATUS_CANCELLED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TcpReceiveInterruptible(endpoint, buffer, sizeof buffer, &count), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, buffer + count), "b");
  EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
  EXPECT_EQ(TcpInterruptReceive(endpoint), STATUS_INVALID_HANDLE);
}

// The calls that never wait: what they return by what the connection has to give or take.
TEST_F(TcpTransferTest, CallsThatNeverWaitReturnWhatIsThereNow) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);
  UCHAR buffer[16];
  ULONG count = 99;
  // Nothing has arrived: nothing, at once.
  EXPECT_EQ(TcpTryReceive(endpoint, buffer, sizeof buffer, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(SendAllTo(peer.get(), "xyz", 3));
  const auto deadline = TestClock::now() + kPatience;
  do {
    ASSERT_EQ(TcpTryReceive(endpoint, buffer, sizeof buffer, &count), STATUS_SUCCESS);
  } while (count == 0 && TestClock::now() < deadline);
  EXPECT_EQ(std::string(buffer, buffer + count), "xyz");

  // A peer that does not read: sends take what fits, then nothing, never blocking.
  std::vector<UCHAR> flood(kFlood, 0x5A);
  ULONG sent = 0;
  ASSERT_EQ(TcpTrySend(endpoint, flood.data(), static_cast<ULONG>(flood.size()), &sent),
            STATUS_SUCCESS);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, flood.size());
  ULONG more = 99;
  EXPECT_EQ(TcpTrySend(endpoint, flood.data(), 1000, &more), STATUS_SUCCESS);
  EXPECT_EQ(more, 0u);
  // Another send under way: busy, nothing sent.
  std::thread blocked([&] {
    ULONG n = 0;
    TcpSend(endpoint, flood.data(), static_cast<ULONG>(flood.size()), 0, &n);
  });
  EXPECT_TRUE(
      WaitFor([&] { return TcpTrySend(endpoint, flood.data(), 10, &more) == STATUS_DEVICE_BUSY; }));
  EXPECT_EQ(more, 0u);
  ResetOnClose(peer.get());
  peer.reset();
  blocked.join();
  // The peer's reset: both report it.
  EXPECT_EQ(TcpTryReceive(endpoint, buffer, sizeof buffer, &count), STATUS_CONNECTION_RESET);
  EXPECT_EQ(TcpTrySend(endpoint, flood.data(), 10, &more), STATUS_CONNECTION_RESET);
}

struct DisconnectRecord {
  std::atomic<int> calls{0};
  std::atomic<ULONG> flags{0};
};

NTSTATUS RecordDisconnect(PVOID context, ULONG flags) {
  auto* record = static_cast<DisconnectRecord*>(context);
  record->flags = flags;
  ++record->calls;
  return STATUS_SUCCESS;
}

// A time-limited send to a peer that does not read is cancelled when the time runs out. Part of
// the buffer went out, so the connection is reset rather than left with half a message in it.
TEST_F(TcpTransferTest, TimedSendCutOffResetsTheConnection) {
  Fd listener = BoundSocket(8);
  DisconnectRecord record;
  HANDLE endpoint = OpenEndpoint();
  ASSERT_EQ(TcpSetDisconnectHandler(endpoint, RecordDisconnect, &record), STATUS_SUCCESS);
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);
  std::vector<UCHAR> flood(kFlood, 0x5A);
  ULONG sent = 0;
  auto start = TestClock::now();
  EXPECT_EQ(TcpSend(endpoint, flood.data(), static_cast<ULONG>(flood.size()), 300, &sent),
            STATUS_CANCELLED);
  long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 10000);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, flood.size());

  ASSERT_TRUE(WaitFor([&] { return record.calls == 1; }));
  EXPECT_EQ(record.flags, TDI_DISCONNECT_ABORT);
  PeerRead read = ReadToEnd(peer.get());
  EXPECT_EQ(read.end, ECONNRESET);
  EXPECT_LE(read.bytes.size(), sent);
  ULONG more = 0;
  EXPECT_EQ(TcpSend(endpoint, "x", 1, 300, &more), STATUS_INVALID_CONNECTION);
  // The endpoint connects again.
  Fd again = ConnectPeer(endpoint, listener.get());
  EXPECT_TRUE(again);
  EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);  // before the handler's record goes
  // No handler runs once the close has returned: the count is final.
  EXPECT_EQ(record.calls, 1);
}

// Sends take turns: one that waits for its turn past its time limit is cancelled without a byte
// going out, and the connection goes on unharmed.
TEST_F(TcpTransferTest, SendWaitingForItsTurnIsCancelledCleanly) {
  Fd listener = BoundSocket(8);
  DisconnectRecord record;
  HANDLE endpoint = OpenEndpoint();
  ASSERT_EQ(TcpSetDisconnectHandler(endpoint, RecordDisconnect, &record), STATUS_SUCCESS);
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);
  std::vector<UCHAR> flood(kFlood, 'A');
  std::atomic<NTSTATUS> first{STATUS_PENDING};
  std::thread flooding([&] {
    ULONG n = 0;
    first = TcpSend(endpoint, flood.data(), static_cast<ULONG>(flood.size()), 0, &n);
  });
  EXPECT_TRUE(WaitFor([&] { return SendUnderWay(endpoint); }));
  ULONG sent = 99;
  EXPECT_EQ(TcpSend(endpoint, "BBBB", 4, 200, &sent), STATUS_CANCELLED);
  EXPECT_EQ(sent, 0u);

  // The peer reads the whole first buffer, then what is sent after it.
  std::vector<UCHAR> got;
  std::thread reading([&] {
    UCHAR buffer[65536];
    while (got.size() < flood.size() + 4) {
      ssize_t n = recv(peer.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
  });
  flooding.join();
  EXPECT_EQ(first, STATUS_SUCCESS);
  ULONG tail = 0;
  EXPECT_EQ(TcpSend(endpoint, "tail", 4, 1000, &tail), STATUS_SUCCESS);
  EXPECT_EQ(tail, 4u);
  reading.join();
  ASSERT_EQ(got.size(), flood.size() + 4);
  EXPECT_TRUE(std::equal(flood.begin(), flood.end(), got.begin()));
  EXPECT_EQ(std::string(got.end() - 4, got.end()), "tail");
  EXPECT_EQ(record.calls, 0);
  EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);  // before the handler's record goes
}

// Buffers sent from several threads at once arrive whole, never interleaved.
TEST_F(TcpTransferTest, ConcurrentSendsDoNotInterleave) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);
  constexpr size_t kBlock = 1u << 20;
  constexpr int kBlocksPerThread = 4;
  const std::string letters = "ABC";
  std::vector<UCHAR> got;
  const size_t total = kBlock * kBlocksPerThread * letters.size();
  std::thread reading([&] {
    UCHAR buffer[65536];
    while (got.size() < total) {
      ssize_t n = recv(peer.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (char letter : letters) {
    senders.emplace_back([&, letter] {
      std::vector<UCHAR> block(kBlock, static_cast<UCHAR>(letter));
      for (int i = 0; i < kBlocksPerThread; ++i) {
        ULONG sent = 0;
        if (TcpSend(endpoint, block.data(), kBlock, 0, &sent) != STATUS_SUCCESS || sent != kBlock) {
          ++failures;
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  reading.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(got.size(), total);
  for (size_t block = 0; block < total / kBlock; ++block) {
    auto first = got.begin() + static_cast<std::ptrdiff_t>(block * kBlock);
    EXPECT_TRUE(std::all_of(first, first + kBlock, [&](UCHAR b) { return b == *first; }))
        << "block " << block << " is mixed";
  }
}

}  // namespace
}  // namespace vsp::kernel::testing
