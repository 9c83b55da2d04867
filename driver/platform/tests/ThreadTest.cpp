// System threads: creation, the thread object as a waitable end, termination, priorities,
// injected creation failures.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

using ThreadTest = KernelTest;

// What a worker needs: a wake semaphore, a stop flag and a record of what happened.
struct Worker {
  // Counts the permits the worker may take. Start sets it up at zero, so the worker sleeps until a
  // test releases it.
  KSEMAPHORE wake;
  std::atomic<bool> stop{false};
  // Counts wakes that did not end the worker. The wake that finds stop set is left out.
  std::atomic<int> wakes{0};
  std::atomic<bool> ranAtPassive{false};
  std::atomic<bool> isSystemThread{false};
  // Starts at -100, outside the range of nice values (-20 to 19), so a worker that never recorded
  // its level cannot pass for one that did.
  std::atomic<int> niceAfterPriority{-100};
  std::atomic<bool> terminateEarly{false};
  std::atomic<bool> afterTerminate{false};
};

// Records its surroundings once, then takes one permit per pass until told to end. The records are
// written before the first wait, so they are complete once a test has seen the thread object
// signalled.
void WorkerRoutine(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  worker->ranAtPassive = KeGetCurrentIrql() == PASSIVE_LEVEL;
  worker->isSystemThread = PsIsSystemThread(PsGetCurrentThread()) == TRUE;
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  errno = 0;
  // On Linux a thread id given here reads the nice level of that thread alone, not of the whole
  // process.
  worker->niceAfterPriority = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  // A real-time class is never used, whatever the priority.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  for (;;) {
    KeWaitForSingleObject(&worker->wake, Executive, KernelMode, FALSE, nullptr);
    if (worker->terminateEarly) {
      PsTerminateSystemThread(STATUS_SUCCESS);
      worker->afterTerminate = true;  // never reached
    }
    // Looked at only after a wake, so a test must set stop first and release the semaphore second.
    // The other way round, the worker could count the wake and sleep again for good.
    if (worker->stop) return;
    ++worker->wakes;
  }
}

// An ended thread drops its own reference to its object just after signalling it: wait for that
// before counting references.
bool WaitForReferences(PVOID object, LONG count) {
  // Up to 5000 pauses of 1 ms, so it gives up after roughly five seconds or more.
  for (int i = 0; i < 5000; ++i) {
    if (ObReferenceCount(object) == count) return true;
    LARGE_INTEGER pause;
    // Negative means relative, in units of 100 ns: 10000 of them are 1 ms.
    pause.QuadPart = -1 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
  return false;
}

// Starts a worker the way the driver does: create, reference the thread object, close the
// handle. Returns the referenced thread object.
PKTHREAD Start(Worker* worker) {
  // Must come before the creation, because the new thread may wait on the semaphore at once.
  KeInitializeSemaphore(&worker->wake, 0, 0x7FFFFFFF);
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         WorkerRoutine, worker);
  if (!NT_SUCCESS(status)) return nullptr;
  PVOID thread = nullptr;
  // The reference is taken while the handle is still open. It keeps the object valid after the
  // close, and the caller has to drop it.
  EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  return static_cast<PKTHREAD>(thread);
}

TEST_F(ThreadTest, WorkerRunsAndItsObjectSignalsItsEnd) {
  Worker worker;
  PKTHREAD thread = Start(&worker);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(PsRunningSystemThreads(), 1u);
  KeReleaseSemaphore(&worker.wake, IO_NO_INCREMENT, 1, FALSE);
  KeReleaseSemaphore(&worker.wake, IO_NO_INCREMENT, 1, FALSE);
  LARGE_INTEGER shortWait;
  // 100 * 10000 units of 100 ns are 100 ms. The timeout shows the thread is still alive, and the
  // pause lets it use both permits before stop is set; otherwise fewer than two wakes would be
  // counted.
  shortWait.QuadPart = -100 * 10000;
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &shortWait),
            STATUS_TIMEOUT);
  worker.stop = true;
  KeReleaseSemaphore(&worker.wake, IO_NO_INCREMENT, 1, FALSE);
  // The worker lives on this stack frame, so the thread must have ended before the test returns.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(worker.wakes.load(), 2);
  EXPECT_TRUE(worker.ranAtPassive.load());
  EXPECT_TRUE(worker.isSystemThread.load());
  EXPECT_TRUE(WaitForReferences(thread, 1));  // only ours: the handle and the thread are gone
  ObDereferenceObject(thread);
  EXPECT_EQ(ObReferenceCount(thread), -1);
  EXPECT_EQ(PsRunningSystemThreads(), 0u);
}

TEST_F(ThreadTest, TerminateEndsTheThreadAtOnce) {
  Worker worker;
  // stop stays false here, so termination is the only way out: if that call returned, the worker
  // would sleep again and the wait below would never end.
  worker.terminateEarly = true;
  PKTHREAD thread = Start(&worker);
  ASSERT_NE(thread, nullptr);
  KeReleaseSemaphore(&worker.wake, IO_NO_INCREMENT, 1, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(worker.afterTerminate.load());
  ObDereferenceObject(thread);
}

TEST_F(ThreadTest, PriorityMapsToNiceLevelsOnly) {
  struct Case {
    KPRIORITY priority;
    int nice;
  };
  // Priorities beyond the ends get the level of the nearest end: 99 gives -10 like 31, and -5
  // gives 16 like 0.
  for (Case c : {Case{0, 16}, Case{4, 8}, Case{8, 0}, Case{16, -4}, Case{31, -10}, Case{99, -10},
                 Case{-5, 16}}) {
    EXPECT_EQ(PsNiceLevelForPriority(c.priority), c.nice) << c.priority;
  }
  Worker worker;
  PKTHREAD thread = Start(&worker);
  ASSERT_NE(thread, nullptr);
  worker.stop = true;
  KeReleaseSemaphore(&worker.wake, IO_NO_INCREMENT, 1, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  // Raising the priority asks for nice -4; without the privilege for that it stays at 0.
  EXPECT_TRUE(worker.niceAfterPriority.load() == -4 || worker.niceAfterPriority.load() == 0)
      << worker.niceAfterPriority.load();
  // The object reports the priority that was asked for, even where the nice level was not granted,
  // and still does so after the thread has ended.
  EXPECT_EQ(KeQueryPriorityThread(thread), LOW_REALTIME_PRIORITY);
  ObDereferenceObject(thread);
  // Setting the priority of a thread that is not a system thread is harmless too.
  KPRIORITY previous = KeSetPriorityThread(KeGetCurrentThread(), NORMAL_PRIORITY);
  EXPECT_EQ(previous, NORMAL_PRIORITY);
  EXPECT_FALSE(PsIsSystemThread(KeGetCurrentThread()));
}

TEST_F(ThreadTest, CreationCanBeToldToFail) {
  // Counted from this call: the first creation works, the second fails and the third works again,
  // so the failure happens once.
  PsFailNthThreadCreation(2);
  Worker first;
  Worker second;
  Worker third;
  PKTHREAD a = Start(&first);
  PKTHREAD b = Start(&second);
  PKTHREAD c = Start(&third);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  // The second worker never got a thread, so there is nothing to stop or dereference for it.
  for (auto [worker, thread] : {std::pair{&first, a}, std::pair{&third, c}}) {
    worker->stop = true;
    KeReleaseSemaphore(&worker->wake, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
}

TEST_F(ThreadTest, HandlesAreCheckedAndClosedOnce) {
  Worker worker;
  KeInitializeSemaphore(&worker.wake, 0, 0x7FFFFFFF);
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 WorkerRoutine, &worker),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoDeviceObjectType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  // The reference taken above outlives the handle, which is why the object can still be waited on
  // below.
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
            STATUS_INVALID_HANDLE);
  worker.stop = true;
  KeReleaseSemaphore(&worker.wake, IO_NO_INCREMENT, 1, FALSE);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(object);
}

TEST_F(ThreadTest, DereferencingOnceTooOftenAborts) {
  Worker worker;
  PKTHREAD thread = Start(&worker);
  worker.stop = true;
  KeReleaseSemaphore(&worker.wake, IO_NO_INCREMENT, 1, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  // Without this wait the thread might still hold its own reference. The first dereference would
  // then leave a count of one, and the second would be a legal last one that does not abort.
  ASSERT_TRUE(WaitForReferences(thread, 1));
  ObDereferenceObject(thread);
  // The statement runs in a child process, so the abort does not take the test program down.
  EXPECT_DEATH(ObDereferenceObject(thread), "not a live object");
}

}  // namespace
}  // namespace vsp::kernel::testing
