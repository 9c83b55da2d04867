// Timers: one timer thread keeps the armed timers ordered by due time; an expiry signals the
// timer and queues its DPC while the timer queue's lock is held, so that KeCancelTimer and the
// expiry never both claim the same expiry.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "driver/platform/Internal.h"
#include "driver/platform/ke.h"

namespace vsp::kernel {
namespace {

struct TimerQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<LONGLONG, KTIMER*> armed;  // by due time (monotonic, 100-ns units)
  bool stopping = false;
  std::thread thread;
};

TimerQueue& Queue() {
  static TimerQueue queue;
  return queue;
}

LONGLONG Now100ns() {
  return MonotonicNs() / 100;
}

void Unlink(TimerQueue& q, KTIMER* timer) {
  auto [first, last] = q.armed.equal_range(timer->DueTime);
  for (auto it = first; it != last; ++it) {
    if (it->second == timer) {
      q.armed.erase(it);
      return;
    }
  }
}

void Expire(TimerQueue& q, KTIMER* timer) {
  timer->Inserted = FALSE;
  PKDPC dpc = timer->Dpc;
  LONGLONG due = timer->DueTime;
  if (timer->Period > 0) {
    timer->DueTime = due + static_cast<LONGLONG>(timer->Period) * 10000;
    timer->Inserted = TRUE;
    q.armed.emplace(timer->DueTime, timer);
  }
  // The DPC is queued before the timer is signalled: a thread woken by the timer finds it
  // queued (and KeFlushQueuedDpcs waits for it).
  if (dpc != nullptr) {
    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    KeInsertQueueDpc(
        dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.u.LowPart)),
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(systemTime.u.HighPart))));
  }
  SetSignalState(&timer->Header, 1);
}

void RunTimers() {
  TimerQueue& q = Queue();
  std::unique_lock lock(q.mutex);
  while (!q.stopping) {
    if (q.armed.empty()) {
      q.changed.wait(lock);
      continue;
    }
    LONGLONG due = q.armed.begin()->first;
    LONGLONG now = Now100ns();
    if (due > now) {
      LONGLONG wait = std::min<LONGLONG>(due - now, 36000000000LL);  // at most an hour
      q.changed.wait_for(lock, std::chrono::nanoseconds(wait * 100));
      continue;
    }
    KTIMER* timer = q.armed.begin()->second;
    q.armed.erase(q.armed.begin());
    Expire(q, timer);
  }
}

LONGLONG DueFromTimeout(LARGE_INTEGER dueTime) {
  int64_t deadline = DeadlineFromTimeout(&dueTime);
  return deadline == kForever ? INT64_MAX / 2 : deadline / 100;
}

}  // namespace

void TimerStart() {
  TimerQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  if (q.thread.joinable()) return;
  // A DPC run while the kernel stopped may have armed a timer of a driver that is gone by now.
  q.armed.clear();
  q.stopping = false;
  q.thread = std::thread(RunTimers);
}

void TimerStop() {
  TimerQueue& q = Queue();
  std::thread thread;
  {
    std::lock_guard lock(q.mutex);
    q.stopping = true;
    // Timers still armed are disarmed: their holders must not see a stale Inserted flag later.
    for (auto& [due, timer] : q.armed) timer->Inserted = FALSE;
    q.armed.clear();
    q.changed.notify_all();
    thread = std::move(q.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace vsp::kernel

void KeInitializeTimer(PKTIMER timer) {
  KeInitializeTimerEx(timer, NotificationTimer);
}

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  vsp::kernel::InitializeDispatcherHeader(
      &timer->Header,
      type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject, 0);
  timer->DueTime = 0;
  timer->Dpc = nullptr;
  timer->Period = 0;
  timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  if (timer->Header.Type != TimerNotificationObject &&
      timer->Header.Type != TimerSynchronizationObject) {
    vsp::kernel::BugCheck("KeSetTimer: %p is not an initialised timer", static_cast<void*>(timer));
  }
  LONGLONG due = vsp::kernel::DueFromTimeout(dueTime);
  auto& q = vsp::kernel::Queue();
  std::lock_guard lock(q.mutex);
  BOOLEAN wasArmed = timer->Inserted;
  if (wasArmed) vsp::kernel::Unlink(q, timer);
  timer->DueTime = due;
  timer->Dpc = dpc;
  timer->Period = periodMs > 0 ? periodMs : 0;
  timer->Inserted = TRUE;
  vsp::kernel::SetSignalState(&timer->Header, 0);
  auto it = q.armed.emplace(due, timer);
  if (it == q.armed.begin()) q.changed.notify_all();
  return wasArmed;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  auto& q = vsp::kernel::Queue();
  std::lock_guard lock(q.mutex);
  BOOLEAN wasArmed = timer->Inserted;
  if (wasArmed) {
    vsp::kernel::Unlink(q, timer);
    timer->Inserted = FALSE;
  }
  return wasArmed;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  return vsp::kernel::ReadSignalState(&timer->Header) != 0 ? TRUE : FALSE;
}
