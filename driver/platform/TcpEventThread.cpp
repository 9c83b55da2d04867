// The TCP provider's one event thread: an epoll loop over the sockets of every endpoint that has
// a connection to watch. It hands arriving bytes to receive handlers, notices the peer's close or
// reset (also on endpoints whose bytes it must not take) and reports it to disconnect handlers,
// and wakes callers that wait for their socket to become readable or writable.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "driver/platform/Internal.h"
#include "driver/platform/TcpInternal.h"
#include "driver/platform/ob.h"

namespace vsp::kernel::tcp {
namespace {

constexpr uint64_t kWakeKey = UINT64_MAX;
constexpr int kMaxEvents = 64;
// Blocks read from one endpoint per turn, so that a busy connection does not starve the others.
constexpr int kReadRounds = 16;

// Runs a handler as the event thread does: at DISPATCH_LEVEL, checked on return.
template <typename Call>
void RunHandler(Call call) {
  ThreadState& self = CurrentThreadState();
  self.irql = DISPATCH_LEVEL;
  call();
  if (self.spinLocksHeld != 0) BugCheck("a TCP event handler returned with a spin lock held");
  if (self.irql != DISPATCH_LEVEL) BugCheck("a TCP event handler returned at level %u", self.irql);
  LowerIrql(self, PASSIVE_LEVEL);
}

// Calls the disconnect handler with the endpoint's lock released; no other call of the endpoint
// that ends the connection returns before the handler has.
void IndicateDisconnect(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, ULONG flags) {
  endpoint.indicated = true;
  PTCP_DISCONNECT_HANDLER handler = endpoint.disconnectHandler;
  PVOID context = endpoint.disconnectContext;
  if (handler == nullptr) return;
  endpoint.inCallback = true;
  lock.unlock();
  RunHandler([&] { handler(context, flags); });
  lock.lock();
  endpoint.inCallback = false;
  endpoint.changed.notify_all();
}

// Reads what has arrived and hands it to the receive handler, block by block, in order.
void ReadToHandler(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, ULONG connection) {
  static UCHAR block[TCP_RECEIVE_BLOCK];  // the event thread's own
  for (int round = 0; round < kReadRounds; ++round) {
    ssize_t count = recv(endpoint.fd, block, sizeof(block), MSG_DONTWAIT);
    if (count > 0) {
      PTCP_RECEIVE_HANDLER handler = endpoint.receiveHandler;
      PVOID context = endpoint.receiveContext;
      endpoint.inCallback = true;
      lock.unlock();
      RunHandler([&] { handler(context, block, static_cast<ULONG>(count)); });
      lock.lock();
      endpoint.inCallback = false;
      endpoint.changed.notify_all();
      // The driver may have ended the connection or taken the handler away meanwhile.
      if (endpoint.state != State::Connected || endpoint.connection != connection ||
          endpoint.receiveHandler == nullptr) {
        return;
      }
      continue;
    }
    if (count == 0) {
      NotePeerClose(endpoint, TDI_DISCONNECT_RELEASE);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) NotePeerClose(endpoint, TDI_DISCONNECT_ABORT);
    return;
  }
}

void HandleConnected(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, uint32_t events) {
  const ULONG connection = endpoint.connection;
  const uint32_t ended = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  if (endpoint.receiveHandler != nullptr && (events & (EPOLLIN | ended)) != 0) {
    ReadToHandler(endpoint, lock, connection);
    if (endpoint.state != State::Connected || endpoint.connection != connection) return;
  } else if ((events & ended) != 0) {
    // Without a receive handler no byte is taken: the close is seen without reading.
    bool reset = (events & EPOLLERR) != 0 || (events & EPOLLRDHUP) == 0;
    NotePeerClose(endpoint, reset ? TDI_DISCONNECT_ABORT : TDI_DISCONNECT_RELEASE);
  }
  bool wake = false;
  if (endpoint.waitIn && (events & (EPOLLIN | ended)) != 0) {
    endpoint.waitIn = false;
    wake = true;
  }
  if (endpoint.waitOut && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
    endpoint.waitOut = false;
    wake = true;
  }
  if (endpoint.peerClosed) {
    // Nothing more to watch: a receive finds the rest of the bytes, then the end.
    endpoint.waitIn = false;
    endpoint.waitOut = false;
    Unregister(endpoint);
    endpoint.changed.notify_all();
    if (!endpoint.indicated) IndicateDisconnect(endpoint, lock, endpoint.peerFlags);
    return;
  }
  if (wake) endpoint.changed.notify_all();
  ApplyInterest(endpoint);
}

void HandleEvents(Endpoint& endpoint, uint64_t key, uint32_t events) {
  std::unique_lock lock(endpoint.mutex);
  if (endpoint.key != key) return;  // an event of a socket the endpoint no longer has
  switch (endpoint.state) {
    case State::Connecting:
      // The answer (or the failure) is there: the connecting caller takes it from here.
      Unregister(endpoint);
      endpoint.waitOut = false;
      endpoint.changed.notify_all();
      return;
    case State::Disconnecting:
      endpoint.waitIn = false;
      endpoint.changed.notify_all();
      if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        Unregister(endpoint);
      } else {
        ApplyInterest(endpoint);
      }
      return;
    case State::Connected:
      HandleConnected(endpoint, lock, events);
      return;
    default:
      Unregister(endpoint);
      return;
  }
}

void Dispatch(uint64_t key, uint32_t events) {
  Provider& p = TheProvider();
  Endpoint* endpoint;
  {
    std::lock_guard lock(p.mutex);
    auto it = p.keys.find(key);
    if (it == p.keys.end()) return;
    endpoint = it->second;
    // Registered endpoints are live; this keeps this one so until its event is handled, without
    // a reference that would make its closer's last release happen here instead.
    p.dispatching = endpoint;
  }
  HandleEvents(*endpoint, key, events);
  std::lock_guard lock(p.mutex);
  p.dispatching = nullptr;
  p.dispatched.notify_all();
}

void DeliverReset(Endpoint& endpoint, ULONG connection) {
  std::unique_lock lock(endpoint.mutex);
  if (endpoint.connection != connection || endpoint.indicated || endpoint.state == State::Closed) {
    return;
  }
  IndicateDisconnect(endpoint, lock, TDI_DISCONNECT_ABORT);
}

// Takes the posted work; true when the thread must end.
bool TakePosted(std::vector<std::pair<Endpoint*, ULONG>>* posted) {
  Provider& p = TheProvider();
  uint64_t count;
  while (read(p.wakeFd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(p.mutex);
  posted->swap(p.posted);
  return p.stopping;
}

void Run(int epollFd) {
  epoll_event events[kMaxEvents];
  std::vector<std::pair<Endpoint*, ULONG>> posted;
  for (;;) {
    int count = epoll_wait(epollFd, events, kMaxEvents, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      BugCheck("TCP event thread: epoll_wait failed (errno %d)", errno);
    }
    bool woken = false;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kWakeKey) {
        woken = true;
      } else {
        Dispatch(events[i].data.u64, events[i].events);
      }
    }
    if (!woken) continue;
    bool stopping = TakePosted(&posted);
    for (auto [endpoint, connection] : posted) {
      DeliverReset(*endpoint, connection);
      ObDereferenceObject(endpoint);
    }
    posted.clear();
    if (stopping) return;
  }
}

void Wake(const Provider& p) {
  uint64_t one = 1;
  while (write(p.wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool EventRegister(Endpoint& endpoint, uint32_t events) {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  if (!p.running || p.epollFd < 0 || endpoint.fd < 0) return false;
  uint64_t key = p.nextKey++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  if (epoll_ctl(p.epollFd, EPOLL_CTL_ADD, endpoint.fd, &event) != 0) return false;
  p.keys.emplace(key, &endpoint);
  endpoint.key = key;
  endpoint.interest = events;
  return true;
}

bool EventModify(Endpoint& endpoint, uint32_t events) {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  if (!p.running || p.epollFd < 0) return false;
  epoll_event event{};
  event.events = events;
  event.data.u64 = endpoint.key;
  if (epoll_ctl(p.epollFd, EPOLL_CTL_MOD, endpoint.fd, &event) != 0) return false;
  endpoint.interest = events;
  return true;
}

void EventUnregister(Endpoint& endpoint) {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  if (p.epollFd >= 0 && endpoint.fd >= 0) {
    epoll_ctl(p.epollFd, EPOLL_CTL_DEL, endpoint.fd, nullptr);
  }
  p.keys.erase(endpoint.key);
  endpoint.key = 0;
  endpoint.interest = 0;
}

void ForgetEndpoint(Endpoint& endpoint) {
  Provider& p = TheProvider();
  std::unique_lock lock(p.mutex);
  if (endpoint.key != 0) {
    if (p.epollFd >= 0 && endpoint.fd >= 0) {
      epoll_ctl(p.epollFd, EPOLL_CTL_DEL, endpoint.fd, nullptr);
    }
    p.keys.erase(endpoint.key);
    endpoint.key = 0;
  }
  p.endpoints.erase(&endpoint);
  p.dispatched.wait(lock, [&] { return p.dispatching != &endpoint; });
}

void PostResetIndication(Endpoint& endpoint) {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  if (!p.running || p.wakeFd < 0) return;
  ObReferenceObject(&endpoint);
  p.posted.emplace_back(&endpoint, endpoint.connection);
  Wake(p);
}

bool EventThreadStart() {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  p.epollFd = epoll_create1(EPOLL_CLOEXEC);
  p.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p.epollFd < 0 || p.wakeFd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (epoll_ctl(p.epollFd, EPOLL_CTL_ADD, p.wakeFd, &event) != 0) return false;
  p.stopping = false;
  p.thread = std::thread(Run, p.epollFd);
  return true;
}

void EventThreadStop() {
  Provider& p = TheProvider();
  std::thread thread;
  {
    std::lock_guard lock(p.mutex);
    p.stopping = true;
    if (p.wakeFd >= 0) Wake(p);
    thread = std::move(p.thread);
  }
  if (thread.joinable()) thread.join();
  std::vector<std::pair<Endpoint*, ULONG>> posted;
  {
    std::lock_guard lock(p.mutex);
    posted.swap(p.posted);
    if (p.epollFd >= 0) close(p.epollFd);
    if (p.wakeFd >= 0) close(p.wakeFd);
    p.epollFd = -1;
    p.wakeFd = -1;
    p.keys.clear();
  }
  for (auto [endpoint, connection] : posted) ObDereferenceObject(endpoint);
}

}  // namespace vsp::kernel::tcp
