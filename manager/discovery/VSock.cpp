/*
 * Searches for servers with two threads that meet in two lists under one lock. The search thread
 * waits for a trigger, broadcasts a request from each socket, listens, and merges replies into the
 * found list. Each new entry wakes the delivery thread, which copies the undelivered tail of that
 * list and calls the callback without holding the lock. Stopping sets a flag, signals both events
 * and joins both threads, so a stopped object can be started again.
 */
#include "manager/discovery/VSock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <random>

#include "manager/discovery/LocalInterfaces.h"

namespace vsp::manager::discovery {

namespace {

constexpr int64_t kListenMs = 1000;  // a cycle listens this long after its send
constexpr int64_t kSliceMs = 200;    // the stop flag is checked at least this often

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::thread StartPlainThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

// One UDP socket bound to one local address.
struct SearchSocket {
  int fd;
  LocalAddress local;
};

std::vector<SearchSocket> OpenSearchSockets() {
  std::vector<SearchSocket> sockets;
  const auto table = ReadLocalAddresses();
  if (!table) return sockets;  // no table: nothing is sent, nothing heard
  for (const LocalAddress& local : *table) {
    if (local.address == htonl(INADDR_LOOPBACK)) continue;
    // Non-blocking, because the search thread reads each socket until nothing is left and would
    // otherwise hang on the last read.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Binding to the interface's own address makes it the source of the request. It is also the
    // address a reply must name to be accepted on this socket.
    at.sin_addr.s_addr = local.address;
    // Port 0 lets the system choose a free port, so several sockets and searches can exist side by
    // side.
    at.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      continue;
    }
    sockets.push_back(SearchSocket{fd, local});
  }
  return sockets;
}

}  // namespace

// Several calls before a wait collapse into one signal. A waiter must therefore look at all
// pending work, not at one item per signal.
void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

void AutoResetEvent::Reset(bool signalled) {
  std::lock_guard<std::mutex> hold(mutex_);
  signalled_ = signalled;
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate covers both a spurious wake-up and a signal set before the wait began.
  changed_.wait(hold, [this] { return signalled_; });
  signalled_ = false;
}

bool AutoResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!changed_.wait_for(hold, timeout, [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

// POSIX sockets need no start-up of a socket library.
VSock::VSock() : VSock(StartPlainThread) {}

VSock::VSock(ThreadFactory threadFactory) : threadFactory_(std::move(threadFactory)) {}

VSock::~VSock() {
  EndThreads();
}

void VSock::SetCallback(void* target, Callback callback) {
  std::lock_guard<std::mutex> hold(lock_);
  target_ = target;
  callback_ = callback;
}

void VSock::StartThreads() {
  // A second call while threads exist does nothing; assigning over a joinable std::thread would
  // end the program.
  if (searchThread_.joinable() || deliveryThread_.joinable()) return;
  // Both threads wait at this gate until both exist ("created suspended").
  std::promise<bool> gate;
  const std::shared_future<bool> go = gate.get_future().share();
  std::thread search;
  std::thread delivery;
  try {
    // The shared future is captured by value, so the thread can still use it after this function
    // has returned.
    search = threadFactory_([this, go] {
      if (go.get()) SearchThread();
    });
    delivery = threadFactory_([this, go] {
      if (go.get()) DeliveryThread();
    });
  } catch (...) {
    // Reported below, as event 99.
  }
  if (search.joinable() && delivery.joinable()) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = false;
    }
    // Replaces whatever signal an earlier stop left behind. Starting signalled is what makes the
    // first cycle run without a call to StartSearch.
    searchTrigger_.Reset(true);
    deliveryWake_.Reset(true);
    searchThread_ = std::move(search);
    deliveryThread_ = std::move(delivery);
    // Opened last, so that neither thread runs before the stop flag is cleared and both members
    // are set.
    gate.set_value(true);
    return;
  }
  // One thread could not be made: the other one must not stay behind.
  gate.set_value(false);
  // The gate has given false, so the thread returns at once and this join is short.
  if (search.joinable()) search.join();
  if (delivery.joinable()) delivery.join();
  // Callback and target are copied as a pair under the lock and used after it is released, so the
  // callback may call methods that take the lock. This event comes on the caller's thread.
  Callback callback;
  void* target;
  {
    std::lock_guard<std::mutex> hold(lock_);
    callback = callback_;
    target = target_;
  }
  if (callback != nullptr) callback(target, kEventThreadsFailed, nullptr);
}

void VSock::StartSearch(int /*timeoutMs*/) {
  // During a running cycle the call is dropped, not queued, and the lists stay as they are.
  if (!searchThread_.joinable() || !deliveryThread_.joinable() || busy_.load()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    foundList_.clear();
    deliveredList_.clear();
  }
  searchTrigger_.Set();
}

void VSock::RepeatSearch() {
  if (!searchThread_.joinable() || !deliveryThread_.joinable() || busy_.load()) return;
  searchTrigger_.Set();
}

void VSock::StopSearch() {
  // Both threads are joined before the lists are emptied, so no found event can follow the stopped
  // event, which is called on the caller's thread.
  EndThreads();
  Callback callback;
  void* target;
  {
    std::lock_guard<std::mutex> hold(lock_);
    foundList_.clear();
    deliveredList_.clear();
    callback = callback_;
    target = target_;
  }
  if (callback != nullptr) callback(target, kEventStopped, nullptr);
}

// The flag is set before the events, so a thread woken by them finds it. Calling this again, as
// the destructor does after StopSearch, is harmless because only joinable threads are joined.
void VSock::EndThreads() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  deliveryWake_.Set();
  // Also a search thread waiting for its next trigger must see the stop flag.
  searchTrigger_.Set();
  if (deliveryThread_.joinable()) deliveryThread_.join();
  if (searchThread_.joinable()) searchThread_.join();
  busy_ = false;
}

std::vector<ombrix_info> VSock::Found() const {
  std::lock_guard<std::mutex> hold(lock_);
  return foundList_;
}

bool VSock::StopRequested() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stop_;
}

void VSock::SearchThread() {
  // The sockets are opened once per thread start, so addresses added later are not searched until
  // the threads are started again.
  std::vector<SearchSocket> sockets = OpenSearchSockets();
  std::vector<pollfd> readSet(sockets.size());
  // readSet[i] and sockets[i] stay paired by index; the receive loop needs that to find the
  // interface's address and netmask.
  for (size_t i = 0; i < sockets.size(); ++i) readSet[i].fd = sockets[i].fd;

  std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr)));
  // One identifier serves every cycle of this thread, so a late reply to an earlier cycle is still
  // accepted if read in a later one.
  const auto requestId =
      static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 32767)(generator));

  sockaddr_in broadcast{};
  broadcast.sin_family = AF_INET;
  broadcast.sin_port = htons(kSearchPort);
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);

  bool stop = false;
  while (!stop) {
    busy_ = false;
    // The event is consumed here, and a stop sets the same event, hence the flag is tested before
    // anything is sent.
    searchTrigger_.Wait();
    if (StopRequested()) break;
    busy_ = true;

    std::vector<uint8_t> request;
    {
      std::lock_guard<std::mutex> hold(lock_);
      request = BuildSearchRequest(requestId, foundList_);
    }
    for (const SearchSocket& socket : sockets) {
      // A send that fails (an interface that is down) is not reported.
      ::sendto(socket.fd, request.data(), request.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
    }
    const auto sent = std::chrono::steady_clock::now();

    while (true) {
      const int64_t elapsed = MsSince(sent);
      if (elapsed >= kListenMs) break;
      const int64_t left = kListenMs - elapsed;
      // 930 ms after the send, 70 ms are left and the wait is 70 ms; at 300 ms it is the full 200
      // ms slice.
      const int wait = static_cast<int>(left <= kSliceMs ? left : kSliceMs);
      if (StopRequested()) {
        stop = true;
        break;
      }
      for (pollfd& entry : readSet) {
        entry.events = POLLIN;
        entry.revents = 0;
      }
      const int ready = ::poll(readSet.data(), readSet.size(), wait);
      if (ready <= 0) continue;  // time's up for this slice, or a signal
      for (size_t i = 0; i < readSet.size(); ++i) {
        if ((readSet[i].revents & POLLIN) == 0) continue;
        // Every datagram waiting on this socket; a longer one is measured, not read whole.
        while (true) {
          uint8_t datagram[kReplySize];
          sockaddr_in from{};
          socklen_t fromLength = sizeof from;
          // MSG_TRUNC makes the result the datagram's real length, so an 80-byte one gives 80
          // although only 64 bytes are stored. Without it, the oversized datagram would pass as a
          // valid 64-byte reply.
          const ssize_t got = ::recvfrom(sockets[i].fd, datagram, sizeof datagram, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
          if (got < 0) {
            if (errno == EINTR) continue;
            break;  // nothing more waiting
          }
          if (static_cast<size_t>(got) > sizeof datagram || from.sin_family != AF_INET) continue;
          const std::optional<ombrix_info> info =
              ParseSearchReply(datagram, static_cast<size_t>(got), requestId,
                               sockets[i].local.address, from.sin_addr.s_addr);
          if (!info) continue;
          bool added;
          {
            std::lock_guard<std::mutex> hold(lock_);
            added = MergeFound(foundList_, *info, sockets[i].local.netmask);
          }
          // Signalled after the lock is released. A changed interface on a known server adds
          // nothing and so is not delivered again.
          if (added) deliveryWake_.Set();
        }
      }
    }
  }
  for (const SearchSocket& socket : sockets) ::close(socket.fd);
  busy_ = false;
}

void VSock::DeliveryThread() {
  std::vector<ombrix_info> fresh;
  while (true) {
    // The result is ignored: after a signal or a full second the lists are compared anyway.
    deliveryWake_.WaitFor(std::chrono::milliseconds(1000));
    Callback callback;
    void* target;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stop_) return;
      // New servers are only appended, so the delivered count is the index of the first
      // undelivered one: with 5 found and 3 delivered, entries 3 and 4 are copied.
      if (foundList_.size() <= deliveredList_.size()) continue;
      fresh.assign(foundList_.begin() + static_cast<std::ptrdiff_t>(deliveredList_.size()),
                   foundList_.end());
      // Marked as delivered before the callbacks run, whether or not a callback is set.
      deliveredList_.insert(deliveredList_.end(), fresh.begin(), fresh.end());
      callback = callback_;
      target = target_;
    }
    for (const ombrix_info& info : fresh) {
      // Checked before each call, so a stop waits for at most the callback in progress.
      if (StopRequested()) return;
      if (callback == nullptr) continue;
      const DiscoveredDevice device = MakeDiscoveredDevice(info);
      callback(target, kEventFound, &device);
    }
  }
}

}  // namespace vsp::manager::discovery
