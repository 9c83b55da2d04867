// The DPC queue. Queued DPCs run in order, one at a time, at DISPATCH_LEVEL: a DPC queued at
// DISPATCH_LEVEL runs on the queuing thread when its level drops (no thread hand-off), one queued
// below that (a timer's) on the DPC thread. Whoever runs DPCs runs every queued one.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/platform/Internal.h"
#include "driver/platform/ke.h"

namespace vsp::kernel {
namespace {

struct DpcQueue {
  std::mutex mutex;
  std::condition_variable work;  // the DPC thread waits here
  std::condition_variable idle;  // KeFlushQueuedDpcs waits here
  LIST_ENTRY queue{&queue, &queue};
  ULONGLONG nextSequence = 1;
  ULONGLONG runningSequence = 0;  // sequence of the DPC being run, 0 when none
  bool draining = false;          // a thread is running the queue
  bool stopping = false;
  std::thread thread;
};

DpcQueue& Queue() {
  static DpcQueue queue;
  return queue;
}

// Runs queued DPCs until the queue is empty; `lock` holds the queue's mutex and `draining` was
// set by the caller, which clears it afterwards.
void RunQueue(DpcQueue& q, ThreadState& self, std::unique_lock<std::mutex>& lock) {
  const KIRQL level = self.irql;
  while (!IsListEmpty(&q.queue)) {
    PLIST_ENTRY entry = RemoveHeadList(&q.queue);
    KDPC* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
    dpc->Inserted = FALSE;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    q.runningSequence = dpc->Sequence;
    lock.unlock();

    // The routine may free the DPC (with the structure that holds it): it is not touched again.
    self.irql = DISPATCH_LEVEL;
    routine(dpc, context, argument1, argument2);
    if (self.spinLocksHeld != 0) BugCheck("a DPC routine returned with a spin lock held");
    if (self.irql != DISPATCH_LEVEL) BugCheck("a DPC routine returned at level %u", self.irql);
    // What the routine queued is run by this loop.
    self.dpcQueued = false;
    self.irql = level;

    lock.lock();
    q.runningSequence = 0;
    q.idle.notify_all();
  }
}

void RunDpcs() {
  DpcQueue& q = Queue();
  ThreadState& self = CurrentThreadState();
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.work.wait(lock, [&] { return q.stopping || (!IsListEmpty(&q.queue) && !q.draining); });
    if (q.draining) continue;
    if (IsListEmpty(&q.queue)) break;  // stopping, and everything queued has run
    q.draining = true;
    RunQueue(q, self, lock);
    q.draining = false;
  }
  q.runningSequence = 0;
  q.idle.notify_all();
}

}  // namespace

void LowerIrql(ThreadState& self, KIRQL irql) {
  self.irql = irql;
  if (irql >= DISPATCH_LEVEL || !self.dpcQueued) return;
  self.dpcQueued = false;
  DpcQueue& q = Queue();
  std::unique_lock lock(q.mutex);
  if (q.draining) return;  // that thread runs ours too
  q.draining = true;
  RunQueue(q, self, lock);
  q.draining = false;
  // Queued meanwhile by a thread that left them to this one, or below DISPATCH_LEVEL.
  if (!IsListEmpty(&q.queue)) q.work.notify_one();
}

void DpcStart() {
  DpcQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  if (q.thread.joinable()) return;
  q.stopping = false;
  q.thread = std::thread(RunDpcs);
}

void DpcStop() {
  DpcQueue& q = Queue();
  std::thread thread;
  {
    std::lock_guard lock(q.mutex);
    q.stopping = true;
    q.work.notify_all();
    thread = std::move(q.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace vsp::kernel

using vsp::kernel::BugCheck;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
  dpc->Type = 0x13;
  dpc->Importance = 1;
  dpc->Number = 0;
  dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
  dpc->DeferredRoutine = deferredRoutine;
  dpc->DeferredContext = deferredContext;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  dpc->Inserted = FALSE;
  dpc->Sequence = 0;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  if (dpc->DeferredRoutine == nullptr) {
    BugCheck("KeInsertQueueDpc: DPC %p was not initialised", static_cast<void*>(dpc));
  }
  auto& q = vsp::kernel::Queue();
  std::lock_guard lock(q.mutex);
  if (dpc->Inserted) return FALSE;
  dpc->SystemArgument1 = systemArgument1;
  dpc->SystemArgument2 = systemArgument2;
  dpc->Inserted = TRUE;
  dpc->Sequence = q.nextSequence++;
  InsertTailList(&q.queue, &dpc->DpcListEntry);
  // At DISPATCH_LEVEL the DPC runs when this thread's level drops (or in the loop of the thread
  // running DPCs, which this one may be); below it, on the DPC thread.
  vsp::kernel::ThreadState& self = vsp::kernel::CurrentThreadState();
  if (self.irql >= DISPATCH_LEVEL) {
    self.dpcQueued = true;
  } else {
    q.work.notify_one();
  }
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  auto& q = vsp::kernel::Queue();
  std::lock_guard lock(q.mutex);
  if (!dpc->Inserted) return FALSE;
  RemoveEntryList(&dpc->DpcListEntry);
  dpc->Inserted = FALSE;
  q.idle.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  if (vsp::kernel::CurrentThreadState().irql >= DISPATCH_LEVEL) {
    BugCheck("KeFlushQueuedDpcs: called at DISPATCH_LEVEL (it would wait for itself)");
  }
  auto& q = vsp::kernel::Queue();
  std::unique_lock lock(q.mutex);
  ULONGLONG last = q.nextSequence - 1;
  q.idle.wait(lock, [&] {
    bool queuedBefore = !IsListEmpty(&q.queue) &&
                        CONTAINING_RECORD(q.queue.Flink, KDPC, DpcListEntry)->Sequence <= last;
    bool runningBefore = q.runningSequence != 0 && q.runningSequence <= last;
    if (!q.thread.joinable()) return true;  // no DPC thread: nothing will run
    return !queuedBefore && !runningBefore;
  });
}
