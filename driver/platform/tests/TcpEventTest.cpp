// Disconnect and receive events: the peer's close seen with and without a receive, bytes handed
// over in order, no handler after the call that ends it, and hundreds of endpoints on the one
// event thread.
#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "driver/platform/tests/TcpPeer.h"

namespace vsp::kernel::testing {
namespace {

using TcpEventTest = TcpTest;

// What the handlers of one endpoint saw.
struct Events {
  std::mutex mutex;
  std::vector<UCHAR> bytes;
  std::vector<ULONG> disconnects;  // flags, in order
  size_t bytesAtDisconnect = 0;
  std::set<std::thread::id> threads;
  std::atomic<int> calls{0};
  std::atomic<bool> wrongLevel{false};
  // Set to make the next receive call linger, as a slow handler would.
  std::atomic<bool> lingerOnce{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};

  size_t ByteCount() {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
  size_t DisconnectCount() {
    std::lock_guard lock(mutex);
    return disconnects.size();
  }
};

NTSTATUS OnDisconnect(PVOID context, ULONG flags) {
  auto* events = static_cast<Events*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) events->wrongLevel = true;
  std::lock_guard lock(events->mutex);
  events->disconnects.push_back(flags);
  events->bytesAtDisconnect = events->bytes.size();
  events->threads.insert(std::this_thread::get_id());
  ++events->calls;
  return STATUS_SUCCESS;
}

NTSTATUS OnReceive(PVOID context, const UCHAR* bytes, ULONG length) {
  auto* events = static_cast<Events*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) events->wrongLevel = true;
  if (events->lingerOnce.exchange(false)) {
    events->entered = true;
    std::this_thread::sleep_for(200ms);
    events->left = true;
  }
  std::lock_guard lock(events->mutex);
  events->bytes.insert(events->bytes.end(), bytes, bytes + length);
  events->threads.insert(std::this_thread::get_id());
  ++events->calls;
  return STATUS_SUCCESS;
}

// The data channel's case: a disconnect handler and no receive handler. The peer's close or reset
// is reported once, at once, whether or not a receive is waiting, and no byte is taken from a
// receive that comes later.
TEST_F(TcpEventTest, PeerCloseIsReportedWithAndWithoutAWaitingReceive) {
  Fd listener = BoundSocket(8);
  struct Case {
    bool reset;
    bool receiveWaiting;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.reset ? "reset" : "close") +
                 (c.receiveWaiting ? ", receive waiting" : ", no receive"));
    Events events;
    HANDLE endpoint = OpenEndpoint();
    ASSERT_EQ(TcpSetDisconnectHandler(endpoint, OnDisconnect, &events), STATUS_SUCCESS);
    Fd peer = ConnectPeer(endpoint, listener.get());
    ASSERT_TRUE(peer);

    std::atomic<NTSTATUS> received{STATUS_PENDING};
    std::thread receiving;
    if (c.receiveWaiting) {
      std::atomic<pid_t> tid{0};
      receiving = std::thread([&] {
        tid = ThisThread();
        UCHAR buffer[16];
        ULONG count = 0;
        received = TcpReceive(endpoint, buffer, sizeof(buffer), &count);
      });
      while (tid == 0) std::this_thread::yield();
      EXPECT_TRUE(WaitUntilPolling(tid, kPatience)) << "the receive waits on its socket";
    } else {
      ASSERT_TRUE(SendAllTo(peer.get(), "abc", 3));
    }
    if (c.reset) ResetOnClose(peer.get());
    peer.reset();

    ASSERT_TRUE(WaitFor([&] { return events.DisconnectCount() == 1; }));
    EXPECT_EQ(events.disconnects[0], c.reset ? TDI_DISCONNECT_ABORT : TDI_DISCONNECT_RELEASE);
    EXPECT_FALSE(events.wrongLevel);
    EXPECT_EQ(events.threads.count(std::this_thread::get_id()), 0u);  // the event thread's call
    if (receiving.joinable()) {
      receiving.join();
      EXPECT_EQ(received, c.reset ? STATUS_CONNECTION_RESET : STATUS_GRACEFUL_DISCONNECT);
    }
    if (!c.reset && !c.receiveWaiting) {
      // The bytes that came before the close are still there for the receive.
      UCHAR buffer[16];
      ULONG count = 0;
      EXPECT_EQ(TcpReceive(endpoint, buffer, sizeof(buffer), &count), STATUS_SUCCESS);
      EXPECT_EQ(std::string(buffer, buffer + count), "abc");
      EXPECT_EQ(TcpReceive(endpoint, buffer, sizeof(buffer), &count), STATUS_GRACEFUL_DISCONNECT);
    }
    EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_RELEASE, 1000), STATUS_SUCCESS);
    EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
    // No handler runs once the close has returned: the count is final.
    EXPECT_EQ(events.DisconnectCount(), 1u);  // once per connection
  }
}

// The command channel's case: every byte reaches the receive handler in order, however the peer
// cuts it into segments, and the close is reported after the last byte.
TEST_F(TcpEventTest, ReceiveHandlerGetsEveryByteInOrderThenTheClose) {
  Fd listener = BoundSocket(8);
  Events events;
  HANDLE endpoint = OpenEndpoint();
  ASSERT_EQ(TcpSetReceiveHandler(endpoint, OnReceive, &events), STATUS_SUCCESS);
  ASSERT_EQ(TcpSetDisconnectHandler(endpoint, OnDisconnect, &events), STATUS_SUCCESS);
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);

  std::vector<UCHAR> sent(1 << 20);
  std::mt19937 random(7);
  for (UCHAR& byte : sent) byte = static_cast<UCHAR>(random());
  size_t offset = 0;
  while (offset < sent.size()) {
    size_t chunk = std::min<size_t>(1 + random() % 3000, sent.size() - offset);
    ASSERT_TRUE(SendAllTo(peer.get(), sent.data() + offset, chunk));
    offset += chunk;
    if (random() % 64 == 0) std::this_thread::sleep_for(1ms);
  }
  peer.reset();

  ASSERT_TRUE(WaitFor([&] { return events.DisconnectCount() == 1; }));
  {
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.bytes.size(), sent.size());
    EXPECT_TRUE(events.bytes == sent);
    EXPECT_EQ(events.bytesAtDisconnect, sent.size());
    EXPECT_EQ(events.disconnects[0], TDI_DISCONNECT_RELEASE);
    EXPECT_EQ(events.threads.size(), 1u);
    EXPECT_FALSE(events.wrongLevel);
  }
  UCHAR buffer[4];
  ULONG count = 0;
  // The bytes belong to the handler: a receive of its own is refused.
  EXPECT_EQ(TcpReceive(endpoint, buffer, sizeof(buffer), &count), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);  // before the handlers' record goes
}

// Once the call that ends a connection (or takes the handler away) returns, the handler is not
// running and is not called again, although the peer keeps sending.
TEST_F(TcpEventTest, NoHandlerRunsAfterTheCallThatEndsIt) {
  Fd listener = BoundSocket(8);
  struct Case {
    const char* what;
    std::function<NTSTATUS(TcpTest*, HANDLE)> end;
  };
  const Case cases[] = {
      {"close", [](TcpTest*, HANDLE e) { return TcpCloseEndpoint(e); }},
      {"abort", [](TcpTest*, HANDLE e) { return TcpDisconnect(e, TDI_DISCONNECT_ABORT, 0); }},
      {"release", [](TcpTest*, HANDLE e) { return TcpDisconnect(e, TDI_DISCONNECT_RELEASE, 100); }},
      {"disassociate", [](TcpTest*, HANDLE e) { return TcpDisassociateEndpoint(e); }},
      {"handler removed", [](TcpTest*, HANDLE e) { return TcpSetReceiveHandler(e, nullptr, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events events;
    HANDLE endpoint = nullptr;
    ASSERT_EQ(TcpCreateEndpoint(device_, &endpoint), STATUS_SUCCESS);
    ASSERT_EQ(TcpAssociateEndpoint(endpoint), STATUS_SUCCESS);
    ASSERT_EQ(TcpSetReceiveHandler(endpoint, OnReceive, &events), STATUS_SUCCESS);
    ASSERT_EQ(TcpSetDisconnectHandler(endpoint, OnDisconnect, &events), STATUS_SUCCESS);
    ASSERT_EQ(Connect(endpoint, listener.get()), STATUS_SUCCESS);
    Fd peer = Accept(listener.get());
    ASSERT_TRUE(peer);

    events.lingerOnce = true;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      UCHAR bytes[64] = {};
      while (!stop) {
        send(peer.get(), bytes, sizeof(bytes), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_TRUE(WaitFor([&] { return events.entered.load(); }));
    c.end(this, endpoint);
    EXPECT_TRUE(events.left);  // the running handler had returned
    int calls = events.calls;
    // The peer goes on sending meanwhile: a handler still called would be called within this.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.calls, calls);
    EXPECT_EQ(events.DisconnectCount(), 0u);  // the driver's own ending is not reported to it
    stop = true;
    sender.join();
    if (std::string(c.what) != "close") {
      EXPECT_EQ(TcpCloseEndpoint(endpoint), STATUS_SUCCESS);
    }
  }
}

// Across reconnections of one endpoint: the driver's own disconnect is not reported, each
// connection the peer ends is reported once, with the kind of end.
TEST_F(TcpEventTest, EachConnectionEndedByThePeerIsReportedOnce) {
  Fd listener = BoundSocket(8);
  Events events;
  HANDLE endpoint = OpenEndpoint();
  ASSERT_EQ(TcpSetDisconnectHandler(endpoint, OnDisconnect, &events), STATUS_SUCCESS);
  struct Step {
    const char* what;
    int peerEnd;  // 0 close, 1 reset, 2 the driver aborts, 3 the driver releases
    std::vector<ULONG> reported;
  };
  const Step steps[] = {
      {"driver aborts", 2, {}},
      {"peer closes", 0, {TDI_DISCONNECT_RELEASE}},
      {"driver releases", 3, {TDI_DISCONNECT_RELEASE}},
      {"peer resets", 1, {TDI_DISCONNECT_RELEASE, TDI_DISCONNECT_ABORT}},
      {"peer closes again",
       0,
       {TDI_DISCONNECT_RELEASE, TDI_DISCONNECT_ABORT, TDI_DISCONNECT_RELEASE}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Fd peer = ConnectPeer(endpoint, listener.get());
    ASSERT_TRUE(peer);
    if (step.peerEnd == 1) ResetOnClose(peer.get());
    if (step.peerEnd <= 1) {
      peer.reset();
      ASSERT_TRUE(WaitFor([&] { return events.DisconnectCount() == step.reported.size(); }));
    } else {
      std::thread closer([&] {
        ReadToEnd(peer.get());
        peer.reset();
      });
      ULONG flags = step.peerEnd == 2 ? TDI_DISCONNECT_ABORT : TDI_DISCONNECT_RELEASE;
      EXPECT_EQ(TcpDisconnect(endpoint, flags, 5000), STATUS_SUCCESS);
      closer.join();
    }
    // Once the driver's disconnect has returned its handler is not called for that connection.
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.disconnects, step.reported);
  }
  EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);  // before the handler's record goes
  // No report came late: the close leaves no handler to run.
  EXPECT_EQ(events.disconnects, std::end(steps)[-1].reported);
}

// Hundreds of ports, two endpoints each, are served by the one event thread: bytes and closes
// reach every endpoint's handlers, and no thread is added per connection.
TEST_F(TcpEventTest, HundredsOfEndpointsShareOneEventThread) {
  constexpr int kEndpoints = 256;
  Fd listener = BoundSocket(kEndpoints);
  ASSERT_TRUE(listener);
  const int threadsBefore = ProcessThreadCount();
  std::vector<Events> events(kEndpoints);
  std::vector<HANDLE> endpoints;
  std::vector<Fd> peers;
  for (int i = 0; i < kEndpoints; ++i) {
    HANDLE endpoint = OpenEndpoint();
    endpoints.push_back(endpoint);
    // Even ones stand for command channels, odd ones for data channels.
    if (i % 2 == 0) {
      ASSERT_EQ(TcpSetReceiveHandler(endpoint, OnReceive, &events[i]), STATUS_SUCCESS);
    }
    ASSERT_EQ(TcpSetDisconnectHandler(endpoint, OnDisconnect, &events[i]), STATUS_SUCCESS);
    peers.push_back(ConnectPeer(endpoint, listener.get()));
    ASSERT_TRUE(peers.back());
  }
  EXPECT_EQ(TcpOpenSocketCount(), static_cast<ULONG>(kEndpoints));
  EXPECT_EQ(ProcessThreadCount(), threadsBefore);

  for (int i = 0; i < kEndpoints; ++i) {
    uint32_t tag = static_cast<uint32_t>(i) * 2654435761u;
    ASSERT_TRUE(SendAllTo(peers[i].get(), &tag, sizeof(tag)));
  }
  for (int i = 0; i < kEndpoints; i += 2) {
    ASSERT_TRUE(WaitFor([&] { return events[i].ByteCount() == 4; })) << i;
    uint32_t tag = 0;
    std::memcpy(&tag, events[i].bytes.data(), 4);
    EXPECT_EQ(tag, static_cast<uint32_t>(i) * 2654435761u) << i;
  }
  for (int i = 1; i < kEndpoints; i += 2) {
    UCHAR buffer[8];
    ULONG count = 0;
    ASSERT_EQ(TcpReceive(endpoints[i], buffer, sizeof(buffer), &count), STATUS_SUCCESS) << i;
    ASSERT_EQ(count, 4u);
    uint32_t tag = 0;
    std::memcpy(&tag, buffer, 4);
    EXPECT_EQ(tag, static_cast<uint32_t>(i) * 2654435761u) << i;
  }

  for (Fd& peer : peers) peer.reset();
  std::set<std::thread::id> threads;
  for (int i = 0; i < kEndpoints; ++i) {
    ASSERT_TRUE(WaitFor([&] { return events[i].DisconnectCount() == 1; })) << i;
    std::lock_guard lock(events[i].mutex);
    threads.insert(events[i].threads.begin(), events[i].threads.end());
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(ProcessThreadCount(), threadsBefore);
  for (HANDLE endpoint : endpoints) EXPECT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vsp::kernel::testing
