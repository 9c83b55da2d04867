// Events, semaphores, fast mutexes, spin locks, waits with timeouts and delays.
#include <atomic>
#include <thread>
#include <vector>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

using DispatcherTest = KernelTest;

// Exercises the dispatcher objects, locks, interlocked calls and clocks from real threads against
// the kernel calls in testing.h. Most tests set up an object on the stack, drive it with waits,
// releases or competing threads, then check return values, object state and the current IRQL. Rule
// violations that must abort run inside EXPECT_DEATH, in a child process, so the lock or raised
// level they leave behind does not reach later tests. Intervals are in 100-ns units, and
// RelativeMs negates them to mean "from now": 50 ms becomes -500000.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER value;
  value.QuadPart = -ms * 10000;
  return value;
}

TEST_F(DispatcherTest, EventKindsReleaseWaitersDifferently) {
  struct Case {
    EVENT_TYPE type;
    LONG stateAfterOneWait;  // a synchronization event resets itself when a wait is satisfied
  };
  for (Case c : {Case{NotificationEvent, 1}, Case{SynchronizationEvent, 0}}) {
    SCOPED_TRACE(c.type);
    KEVENT event;
    KeInitializeEvent(&event, c.type, FALSE);
    // A timeout of zero polls: the wait returns at once with STATUS_SUCCESS or STATUS_TIMEOUT, so
    // the test can probe the state without blocking.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);  // previous state
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterOneWait);
    // KeResetEvent returns the state before the reset, so it repeats the value just read: 1 for
    // the notification event, 0 for the synchronization event that the wait already consumed.
    EXPECT_EQ(KeResetEvent(&event), c.stateAfterOneWait);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
  }
}

TEST_F(DispatcherTest, NotificationEventReleasesAllWaitersSynchronizationEventOne) {
  for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
    SCOPED_TRACE(type);
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        // The timeout lets the two waiters that a synchronization event leaves behind finish with
        // STATUS_TIMEOUT. Without it the joins below would hang.
        LARGE_INTEGER timeout = RelativeMs(3000);
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_SUCCESS) {
          ++released;
        }
      });
    }
    // The pause gives the three threads time to block, so that the set meets real waiters and not
    // just later arrivals.
    LARGE_INTEGER pause = RelativeMs(100);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(released.load(), type == NotificationEvent ? 3 : 1);
  }
}

// The usual completion pattern: an event on the waiter's stack, set by another thread. The
// waiter may end the event's life as soon as its wait returns, while the setter is still in
// KeSetEvent (the sanitizer builds see any touch after that).
TEST_F(DispatcherTest, WaiterMayFreeTheObjectAsSoonAsItsWaitReturns) {
  // The window between the waiter's return and the end of KeSetEvent is tiny, so many rounds are
  // run, with even rounds using a notification event and odd ones a synchronization event.
  for (int round = 0; round < 500; ++round) {
    auto* event = new KEVENT;
    KeInitializeEvent(event, round % 2 ? SynchronizationEvent : NotificationEvent, FALSE);
    auto* semaphore = new KSEMAPHORE;
    KeInitializeSemaphore(semaphore, 0, 1);
    // The pointers are captured by value, because the setter may still be running when this thread
    // deletes the objects. After KeSetEvent it turns to the semaphore and does not use the event
    // again.
    std::thread setter([=] {
      KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      KeReleaseSemaphore(semaphore, IO_NO_INCREMENT, 1, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The delete must come before the join. Joining first would wait for the setter to leave
    // KeSetEvent and hide the race under test. The semaphore below is freed under the same
    // condition.
    delete event;
    EXPECT_EQ(KeWaitForSingleObject(semaphore, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    delete semaphore;
    setter.join();
  }
}

TEST_F(DispatcherTest, SemaphoreCountsAndReportsPreviousCount) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 0, 3);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
  // Each release returns the count before it: 0 goes to 2, then 2 goes to 3, which is exactly the
  // limit and still allowed.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 2, FALSE), 0);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 1, FALSE), 2);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
  LARGE_INTEGER zero{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero),
              STATUS_SUCCESS);
  }
  // The three waits took the count from 3 to 0, so a fourth finds nothing and must leave the count
  // at 0.
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
}

TEST_F(DispatcherTest, SemaphoreReleasePastLimitAborts) {
  KSEMAPHORE semaphore;
  // One unit is already available, so releasing 2 would give 3 against a limit of 2.
  KeInitializeSemaphore(&semaphore, 1, 2);
  EXPECT_DEATH(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 2, FALSE), "past the limit");
}

TEST_F(DispatcherTest, SemaphoreWakesOneWaiterPerRelease) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 0, 0x7FFFFFFF);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr);
      ++woken;
    });
  }
  // No pause is needed first: a release that comes before a thread waits stays in the count until
  // one takes it.
  KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 1, FALSE);
  // Leaves time for a wrongly woken second waiter to show up in the counter before it is checked.
  LARGE_INTEGER pause = RelativeMs(200);
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  EXPECT_EQ(woken.load(), 1);
  KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 3, FALSE);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 4);
  // Releases of 1 and 3 were matched by four waits, so no unit may be left over.
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
}

// Timeouts are 100-ns units: negative relative, positive absolute system time.
TEST_F(DispatcherTest, WaitsTimeOutAfterTheirInterval) {
  struct Case {
    const char* name;
    bool absolute;
    LONGLONG ms;
  };
  for (Case c : {Case{"relative 50 ms", false, 50}, Case{"relative 200 ms", false, 200},
                 Case{"absolute +150 ms", true, 150}}) {
    SCOPED_TRACE(c.name);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // An absolute timeout is the current system time plus the interval, so 150 ms adds 1500000
    // units and the value stays positive.
    if (c.absolute) {
      KeQuerySystemTime(&timeout);
      timeout.QuadPart += c.ms * 10000;
    } else {
      timeout = RelativeMs(c.ms);
    }
    ULONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    ULONGLONG elapsedMs = (KeQueryInterruptTime() - start) / 10000;
    // The division drops fractions, so a wait of 49.9 ms counts as 49. The 1 ms of slack covers
    // that.
    EXPECT_GE(elapsedMs, static_cast<ULONGLONG>(c.ms) - 1);
    EXPECT_LT(elapsedMs, static_cast<ULONGLONG>(c.ms) + 5000);  // generous on a loaded machine
  }
}

TEST_F(DispatcherTest, DelayExecutionSleepsForTheInterval) {
  for (LONGLONG ms : {0LL, 20LL, 120LL}) {
    SCOPED_TRACE(ms);
    LARGE_INTEGER interval = RelativeMs(ms);
    ULONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    // The 1 ms of slack is added on the left because subtracting it from an unsigned 0 in the
    // first case would wrap to a huge number.
    EXPECT_GE((KeQueryInterruptTime() - start) / 10000 + 1, static_cast<ULONGLONG>(ms));
  }
}

TEST_F(DispatcherTest, WaitingWhileHoldingASpinLockAborts) {
  // Taking the spin lock raises the thread to DISPATCH_LEVEL, where a wait that may block is
  // forbidden. The 10 ms timeout makes this one able to block, as the event is never set.
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        LARGE_INTEGER timeout = RelativeMs(10);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
      },
      "DISPATCH_LEVEL");
}

TEST_F(DispatcherTest, SpinLockRaisesIrqlAndRestoresIt) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // The acquire hands back the level it found, and the release needs that same value to restore
  // it.
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_TRUE(KeIsSpinLockHeldByCurrentThread(&lock));
  EXPECT_EQ(KeSpinLocksHeldByCurrentThread(), 1u);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(KeIsSpinLockHeldByCurrentThread(&lock));
}

TEST_F(DispatcherTest, ReacquiringASpinLockOrFastMutexAborts) {
  // Without the ownership check the second acquire would wait for its own thread forever, so the
  // abort turns a silent deadlock into a message.
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        KeAcquireSpinLock(&lock, &irql);
      },
      "already held by this thread");
  EXPECT_DEATH(
      {
        FAST_MUTEX mutex;
        ExInitializeFastMutex(&mutex);
        ExAcquireFastMutex(&mutex);
        ExAcquireFastMutex(&mutex);
      },
      "already held by this thread");
}

// Both locks must give mutual exclusion between threads; a plain counter shows lost updates.
TEST_F(DispatcherTest, LocksExcludeEachOther) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  KSPIN_LOCK spinLock;
  KeInitializeSpinLock(&spinLock);
  FAST_MUTEX fastMutex;
  ExInitializeFastMutex(&fastMutex);
  // The counters are deliberately not atomic: only the locks protect them, so a failure of
  // exclusion can lose increments and leave a total below 4 * 20000 = 80000.
  long spinCounter = 0;
  long mutexCounter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The saved level is local to each thread. A shared variable could be overwritten by
        // another thread before the release reads it.
        KIRQL irql;
        KeAcquireSpinLock(&spinLock, &irql);
        ++spinCounter;
        KeReleaseSpinLock(&spinLock, irql);
        ExAcquireFastMutex(&fastMutex);
        ++mutexCounter;
        ExReleaseFastMutex(&fastMutex);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(spinCounter, kThreads * kRounds);
  EXPECT_EQ(mutexCounter, kThreads * kRounds);
}

TEST_F(DispatcherTest, FastMutexHolderMayWaitAndOthersBlock) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  ExAcquireFastMutex(&mutex);
  // A fast mutex raises only to APC_LEVEL, below DISPATCH_LEVEL, which is why its holder may still
  // sleep further down.
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  std::atomic<bool> tried{false};
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    // The flag becomes true when the attempt fails, as it must while the main thread holds the
    // mutex. The blocking acquire that follows can return only after the release below.
    tried = ExTryToAcquireFastMutex(&mutex) == FALSE;
    ExAcquireFastMutex(&mutex);
    acquired = true;
    ExReleaseFastMutex(&mutex);
  });
  LARGE_INTEGER pause = RelativeMs(100);
  KeDelayExecutionThread(KernelMode, FALSE, &pause);  // allowed at APC_LEVEL
  EXPECT_FALSE(acquired.load());
  ExReleaseFastMutex(&mutex);
  other.join();
  EXPECT_TRUE(tried.load());
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(DispatcherTest, ReleasingAFastMutexHeldByAnotherThreadAborts) {
  // The helper thread takes the mutex and ends without releasing it, so the release comes from a
  // thread that never owned it.
  EXPECT_DEATH(
      {
        FAST_MUTEX mutex;
        ExInitializeFastMutex(&mutex);
        std::thread([&] { ExAcquireFastMutex(&mutex); }).join();
        ExReleaseFastMutex(&mutex);
      },
      "not held by this thread");
}

TEST_F(DispatcherTest, InterlockedOperationsReturnWindowsValues) {
  LONG value = 5;
  // Increment and decrement return the new value, while the exchange, add, compare and bitwise
  // calls below return the old one.
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);          // previous value
  // The last argument is the comparand: 7 does not match the current 12, so the value stays and 12
  // is returned.
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no exchange
  EXPECT_EQ(value, 12);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
  EXPECT_EQ(value, 1);
  // The value goes 1 | 6 = 7, then 7 & 3 = 3, and each call returns what was there before it.
  EXPECT_EQ(InterlockedOr(&value, 6), 1);
  EXPECT_EQ(InterlockedAnd(&value, 3), 7);
  EXPECT_EQ(value, 3);
}

TEST_F(DispatcherTest, SystemTimeAndTicksAdvance) {
  LARGE_INTEGER before, after, ticks1, ticks2;
  KeQuerySystemTime(&before);
  KeQueryTickCount(&ticks1);
  LARGE_INTEGER pause = RelativeMs(50);
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  KeQuerySystemTime(&after);
  KeQueryTickCount(&ticks2);
  // 1601 to 2020 is more than 1.3e17 units of 100 ns.
  EXPECT_GT(before.QuadPart, 130000000000000000LL);
  // Allows 10 ms of slack below the 50 ms sleep for differences between the clocks.
  EXPECT_GE(after.QuadPart - before.QuadPart, 40 * 10000);
  EXPECT_GE(ticks2.QuadPart - ticks1.QuadPart, 2);  // 50 ms are three 15.6-ms ticks
  // In 100-ns units this is 15.625 ms, so 50 ms spans at least three ticks and the check above
  // leaves one to spare.
  EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
}

}  // namespace
}  // namespace vsp::kernel::testing
