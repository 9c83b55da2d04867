// The one event loop of devsim: file descriptors watched through epoll, one-shot timers, and
// work deferred to the end of the current round. Everything of the simulator runs on the thread
// that calls Run(); only Stop() may be called from another thread.
//
// Callbacks may add and remove watches and timers freely, also their own. An object that is
// closed inside one of its own callbacks must not be destroyed there: hand it to Defer() and
// it is released once the round is over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vsp::devsim {

class EventLoop {
 public:
  using IoCallback = std::function<void(uint32_t events)>;
  using Callback = std::function<void()>;
  using Id = uint64_t;

  EventLoop();  // throws std::system_error when epoll or the wake-up descriptor cannot be had
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT …, level-triggered). Returns 0 when epoll
  // refuses the descriptor. The loop never closes `fd`.
  Id Watch(int fd, uint32_t events, IoCallback callback);
  void Modify(Id watch, uint32_t events);
  void Unwatch(Id watch);  // no callback of this watch runs afterwards, also not in this round

  // Runs `callback` once, `ms` milliseconds from now (0: in the next round).
  Id After(int64_t ms, Callback callback);
  // The same at an absolute time of NowMs's clock: callers that computed a deadline keep it exact.
  Id At(int64_t deadlineMs, Callback callback);
  void Cancel(Id timer);

  // Runs `callback` after the callbacks of the current round (used to release objects).
  void Defer(Callback callback);

  // Holds `object` alive until Release(object.get()) (released at the end of that round) or
  // until the loop is destroyed: for objects that finish on their own, like a connection that
  // closes once its last bytes are out.
  void Keep(std::shared_ptr<void> object);
  void Release(const void* object);

  // Milliseconds of a monotonic clock.
  int64_t NowMs() const;

  void Run();   // until Stop()
  void Stop();  // thread-safe; Run() returns after the current round

 private:
  struct WatchEntry {
    int fd;
    uint32_t events;
    std::shared_ptr<IoCallback> callback;
  };
  int NextTimeoutMs() const;
  void RunTimers();
  void RunDeferred();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  bool stop_ = false;
  Id nextId_ = 1;
  std::unordered_map<Id, WatchEntry> watches_;
  std::map<std::pair<int64_t, Id>, Callback> timers_;  // (deadline, id): equal deadlines in order
  std::unordered_map<Id, int64_t> timerDeadlines_;
  std::vector<Callback> deferred_;
  std::unordered_map<const void*, std::shared_ptr<void>> kept_;
};

}  // namespace vsp::devsim
