/*
 * Waits in epoll for ready descriptors, at most until the earliest timer is due, and then runs one
 * round: descriptor callbacks, due timers, deferred work. All of these are plain callbacks on the
 * thread inside Run(), so the containers need no locks. Objects handed to Keep() live until a
 * Release(), which passes them through the deferred work so that they outlast the callback that
 * let them go.
 */
#include "tools/devsim/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace vsp::devsim {

namespace {
// Ids are handed out from 1, so 0 can mark the wake-up descriptor here and also mean "no watch" or
// "no timer" to callers.
constexpr EventLoop::Id kWakeToken = 0;
}

EventLoop::EventLoop() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(epollFd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
}

EventLoop::~EventLoop() {
  // Kept objects may still call back into the loop while they go.
  auto kept = std::move(kept_);
  // Destructors that run here may call Release(); they then work on kept_, not on the map being
  // cleared.
  kept.clear();
  // Deferred callbacks are destroyed without being run. The descriptors close last, so an
  // Unwatch() from a destructor still finds a valid epoll descriptor.
  deferred_.clear();
  ::close(wakeFd_);
  ::close(epollFd_);
}

// Events carry the watch id rather than the descriptor number. The system reuses numbers, and an
// event already fetched for a closed descriptor must not reach the callback of a new one.
EventLoop::Id EventLoop::Watch(int fd, uint32_t events, IoCallback callback) {
  const Id id = nextId_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watches_.emplace(id, WatchEntry{fd, events, std::make_shared<IoCallback>(std::move(callback))});
  return id;
}

void EventLoop::Modify(Id watch, uint32_t events) {
  auto it = watches_.find(watch);
  if (it == watches_.end() || it->second.events == events) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = watch;
  // The stored mask changes only if epoll accepted it; otherwise the next call with the same mask
  // would be skipped as unchanged.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, it->second.fd, &event) == 0) it->second.events = events;
}

// Call this before closing the descriptor, since epoll is told the number. Erasing the entry is
// what silences events already fetched in this round.
void EventLoop::Unwatch(Id watch) {
  auto it = watches_.find(watch);
  if (it == watches_.end()) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

EventLoop::Id EventLoop::After(int64_t ms, Callback callback) {
  return At(NowMs() + (ms > 0 ? ms : 0), std::move(callback));
}

// Each timer is stored twice: by deadline for running in order, and by id so that Cancel() can
// rebuild the key. Both maps must change together.
EventLoop::Id EventLoop::At(int64_t deadlineMs, Callback callback) {
  const Id id = nextId_++;
  timers_.emplace(std::make_pair(deadlineMs, id), std::move(callback));
  timerDeadlines_.emplace(id, deadlineMs);
  return id;
}

void EventLoop::Cancel(Id timer) {
  auto it = timerDeadlines_.find(timer);
  if (it == timerDeadlines_.end()) return;
  timers_.erase(std::make_pair(it->second, timer));
  timerDeadlines_.erase(it);
}

void EventLoop::Defer(Callback callback) {
  deferred_.push_back(std::move(callback));
}

void EventLoop::Keep(std::shared_ptr<void> object) {
  // Read before the move below empties `object`.
  const void* key = object.get();
  kept_[key] = std::move(object);
}

void EventLoop::Release(const void* object) {
  auto it = kept_.find(object);
  if (it == kept_.end()) return;
  // The callback does nothing; its capture holds the reference, which goes when the deferred batch
  // is destroyed.
  Defer([held = std::move(it->second)] {});
  kept_.erase(it);
}

int64_t EventLoop::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void EventLoop::Stop() {
  // An eventfd takes writes of eight bytes. The value stays readable, so a Stop() before Run()
  // ends that Run() after one round.
  const uint64_t one = 1;
  // Thread-safe: only the eventfd is touched.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

// -1 lets epoll wait without limit. Long waits are cut to 60000 ms so that they fit an int: a
// timer 90 s away takes one wait of 60 s and another of 30 s.
int EventLoop::NextTimeoutMs() const {
  if (!deferred_.empty()) return 0;
  if (timers_.empty()) return -1;
  const int64_t wait = timers_.begin()->first.first - NowMs();
  if (wait <= 0) return 0;
  return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void EventLoop::RunTimers() {
  const int64_t now = NowMs();
  // Only timers already due when the round began; new ones wait for the next round.
  std::vector<Id> due;
  for (const auto& [key, callback] : timers_) {
    if (key.first > now) break;
    due.push_back(key.second);
  }
  for (Id id : due) {
    auto deadline = timerDeadlines_.find(id);
    if (deadline == timerDeadlines_.end()) continue;  // cancelled by an earlier timer
    auto it = timers_.find(std::make_pair(deadline->second, id));
    // Taken out of both maps before it runs, so the callback may cancel its own id or add timers
    // without disturbing this entry.
    Callback callback = std::move(it->second);
    timers_.erase(it);
    timerDeadlines_.erase(deadline);
    callback();
  }
}

void EventLoop::RunDeferred() {
  while (!deferred_.empty()) {
    std::vector<Callback> work;
    // Callbacks may defer more work. It lands in the emptied vector, not in the one being walked,
    // and the outer loop picks it up in the same round.
    work.swap(deferred_);
    for (auto& callback : work) callback();
  }
}

void EventLoop::Run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  while (true) {
    const int count = ::epoll_wait(epollFd_, events, kMaxEvents, NextTimeoutMs());
    // A signal gives -1 with EINTR: the loop below then handles no events, but timers and deferred
    // work still run.
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      const Id id = events[i].data.u64;
      if (id == kWakeToken) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &value, sizeof value);
        // Only noted here, so that the round finishes, including the release of deferred objects.
        stop_ = true;
        continue;
      }
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;  // removed by an earlier callback of this round
      // Keep the callback alive even if it unwatches itself.
      std::shared_ptr<IoCallback> callback = it->second.callback;
      (*callback)(events[i].events);
    }
    RunTimers();
    RunDeferred();
    if (stop_) break;
  }
  // Lets Run() be called again.
  stop_ = false;
}

}  // namespace vsp::devsim
