// The DPC queue and the one DPC thread that runs queued DPCs in order, one at a time, at
// DISPATCH_LEVEL.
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
  bool stopping = false;
  std::thread thread;
};

DpcQueue& Queue() {
  static DpcQueue queue;
  return queue;
}

void RunDpcs() {
  DpcQueue& q = Queue();
  ThreadState& self = CurrentThreadState();
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.work.wait(lock, [&] { return q.stopping || !IsListEmpty(&q.queue); });
    if (IsListEmpty(&q.queue)) break;  // stopping, and everything queued has run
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

    lock.lock();
    q.runningSequence = 0;
    q.idle.notify_all();
  }
  q.runningSequence = 0;
  q.idle.notify_all();
}

}  // namespace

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
  q.work.notify_one();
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
