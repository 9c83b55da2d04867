// DPCs and timers: queueing rules and return values, one-at-a-time execution in order, timer
// expiry queueing the DPC, re-arming and cancelling.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

using DpcTimerTest = KernelTest;

LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER value;
  value.QuadPart = -ms * 10000;
  return value;
}

// Records the DPCs that ran, in order, and checks that no two ever ran at once.
struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> wrongLevel{false};
  KEVENT gate;  // a DPC may be held here
  bool hold = false;
};

struct Tagged {
  Recorder* recorder;
  int id;
  KDPC dpc;
};

void RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* tagged = static_cast<Tagged*>(context);
  Recorder* recorder = tagged->recorder;
  if (recorder->running.fetch_add(1) != 0) recorder->overlapped = true;
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) recorder->wrongLevel = true;
  // A DPC is short: a busy spin instead of a wait keeps another DPC a chance to overlap.
  std::atomic<int> spin{0};
  while (spin.fetch_add(1, std::memory_order_relaxed) < 20000) {
  }
  {
    std::lock_guard lock(recorder->mutex);
    recorder->order.push_back(tagged->id);
  }
  recorder->running.fetch_sub(1);
}

TEST_F(DpcTimerTest, DpcsRunOneAtATimeInQueueOrder) {
  Recorder recorder;
  std::vector<Tagged> dpcs(50);
  for (int i = 0; i < 50; ++i) {
    dpcs[i].recorder = &recorder;
    dpcs[i].id = i;
    KeInitializeDpc(&dpcs[i].dpc, RecordDpc, &dpcs[i]);
  }
  for (auto& tagged : dpcs) EXPECT_TRUE(KeInsertQueueDpc(&tagged.dpc, nullptr, nullptr));
  KeFlushQueuedDpcs();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(recorder.order, expected);
  EXPECT_FALSE(recorder.overlapped.load());
  EXPECT_FALSE(recorder.wrongLevel.load());
}

TEST_F(DpcTimerTest, DpcsQueuedFromManyThreadsNeverOverlap) {
  Recorder recorder;
  std::vector<Tagged> dpcs(8);
  for (int i = 0; i < 8; ++i) {
    dpcs[i].recorder = &recorder;
    dpcs[i].id = i;
    KeInitializeDpc(&dpcs[i].dpc, RecordDpc, &dpcs[i]);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) KeInsertQueueDpc(&dpcs[i].dpc, nullptr, nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  KeFlushQueuedDpcs();
  EXPECT_FALSE(recorder.overlapped.load());
  EXPECT_GE(recorder.order.size(), 8u);
}

// A DPC that blocks the DPC thread until released, so that the queue state can be examined.
struct Blocker {
  KEVENT entered;
  KEVENT release;
  KDPC dpc;
};

void BlockingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* blocker = static_cast<Blocker*>(context);
  KeSetEvent(&blocker->entered, IO_NO_INCREMENT, FALSE);
  // Spin rather than wait: waiting is not allowed at DISPATCH_LEVEL.
  while (KeReadStateEvent(&blocker->release) == 0) std::this_thread::yield();
}

struct Counted {
  std::atomic<int> runs{0};
  std::atomic<intptr_t> argument1{0};
  KDPC dpc;
};

void CountDpc(PKDPC, PVOID context, PVOID argument1, PVOID) {
  auto* counted = static_cast<Counted*>(context);
  counted->argument1 = reinterpret_cast<intptr_t>(argument1);
  ++counted->runs;
}

TEST_F(DpcTimerTest, InsertAndRemoveReportWhetherTheDpcWasQueued) {
  Blocker blocker;
  KeInitializeEvent(&blocker.entered, NotificationEvent, FALSE);
  KeInitializeEvent(&blocker.release, NotificationEvent, FALSE);
  KeInitializeDpc(&blocker.dpc, BlockingDpc, &blocker);
  Counted counted;
  KeInitializeDpc(&counted.dpc, CountDpc, &counted);

  ASSERT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
  KeWaitForSingleObject(&blocker.entered, Executive, KernelMode, FALSE, nullptr);
  // The DPC thread is busy: the second DPC stays queued.
  EXPECT_TRUE(KeInsertQueueDpc(&counted.dpc, reinterpret_cast<PVOID>(1), nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&counted.dpc, reinterpret_cast<PVOID>(2), nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&counted.dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&counted.dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&counted.dpc, reinterpret_cast<PVOID>(3), nullptr));
  // A running DPC is not queued: it can be queued again.
  EXPECT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&blocker.dpc));
  KeSetEvent(&blocker.release, IO_NO_INCREMENT, FALSE);
  KeFlushQueuedDpcs();
  EXPECT_EQ(counted.runs.load(), 1);
  EXPECT_EQ(counted.argument1.load(), 3);  // the arguments of the insertion that queued it
}

struct Located {
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> thread;  // the thread of the last run
  Located* next = nullptr;              // queued by this DPC's routine, when set
  KDPC dpc;
};

void LocateDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* located = static_cast<Located*>(context);
  located->thread = std::this_thread::get_id();
  ++located->runs;
  if (located->next != nullptr) KeInsertQueueDpc(&located->next->dpc, nullptr, nullptr);
}

// Where and when a DPC runs, by how it was queued: at DISPATCH_LEVEL it runs on the queuing thread
// as its level drops (before the release returns), unless another thread is running DPCs, which
// then runs it after its own; queued at PASSIVE_LEVEL it runs on the DPC thread (held busy here,
// so that the test sees it before it runs).
TEST_F(DpcTimerTest, ADpcRunsWhereTheQueuingThreadsLevelDrops) {
  enum Queued { kUnderSpinLock, kRaisedLevel, kPassive, kFromItsDpc };
  struct Case {
    Queued queued;
    bool otherThreadRunningDpcs;
    bool ranBeforeTheLevelDropped;  // right after the release or the lowering returned
    bool ranOnTheQueuingThread;
  };
  const Case cases[] = {
      {kUnderSpinLock, false, true, true}, {kRaisedLevel, false, true, true},
      {kFromItsDpc, false, true, true},    {kUnderSpinLock, true, false, false},
      {kRaisedLevel, true, false, false},  {kPassive, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "queued " << c.queued << ", busy " << c.otherThreadRunningDpcs);
    Blocker blocker;
    KeInitializeEvent(&blocker.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&blocker.release, NotificationEvent, FALSE);
    KeInitializeDpc(&blocker.dpc, BlockingDpc, &blocker);
    if (c.otherThreadRunningDpcs) {
      ASSERT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
      KeWaitForSingleObject(&blocker.entered, Executive, KernelMode, FALSE, nullptr);
    }
    Located first;
    Located second;
    KeInitializeDpc(&first.dpc, LocateDpc, &first);
    KeInitializeDpc(&second.dpc, LocateDpc, &second);
    Located* watched = &first;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    switch (c.queued) {
      case kUnderSpinLock:
        KeAcquireSpinLock(&lock, &irql);
        KeInsertQueueDpc(&first.dpc, nullptr, nullptr);
        EXPECT_EQ(first.runs.load(), 0);  // not while the level is up
        KeReleaseSpinLock(&lock, irql);
        break;
      case kRaisedLevel:
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        KeInsertQueueDpc(&first.dpc, nullptr, nullptr);
        EXPECT_EQ(first.runs.load(), 0);
        KeLowerIrql(irql);
        break;
      case kFromItsDpc:
        first.next = &second;
        watched = &second;
        KeAcquireSpinLock(&lock, &irql);
        KeInsertQueueDpc(&first.dpc, nullptr, nullptr);
        KeReleaseSpinLock(&lock, irql);
        break;
      case kPassive:
        KeInsertQueueDpc(&first.dpc, nullptr, nullptr);
        break;
    }
    const int runsAtOnce = watched->runs.load();
    KeSetEvent(&blocker.release, IO_NO_INCREMENT, FALSE);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runsAtOnce, c.ranBeforeTheLevelDropped ? 1 : 0);
    EXPECT_EQ(watched->runs.load(), 1);
    EXPECT_EQ(watched->thread.load() == std::this_thread::get_id(), c.ranOnTheQueuingThread);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
}

TEST_F(DpcTimerTest, DpcReturningWithASpinLockHeldAborts) {
  EXPECT_DEATH(
      {
        static KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KDPC dpc;
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeFlushQueuedDpcs();
      },
      "spin lock held");
}

TEST_F(DpcTimerTest, TimerExpiryQueuesItsDpcAndSignalsTheTimer) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  Counted counted;
  KeInitializeDpc(&counted.dpc, CountDpc, &counted);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  ULONGLONG start = KeQueryInterruptTime();
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(60), &counted.dpc));
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_GE((KeQueryInterruptTime() - start) / 10000, 59u);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  KeFlushQueuedDpcs();
  EXPECT_EQ(counted.runs.load(), 1);
  // Expired: no longer armed.
  EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(DpcTimerTest, SetAndCancelReportWhetherTheTimerWasArmed) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  Counted counted;
  KeInitializeDpc(&counted.dpc, CountDpc, &counted);
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(5000), &counted.dpc));
  EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(5000), &counted.dpc));  // re-armed
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  // Re-arming moves the due time: the earlier one never fires.
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(30), &counted.dpc));
  EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(300), &counted.dpc));
  LARGE_INTEGER wait = RelativeMs(150);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
  EXPECT_EQ(counted.runs.load(), 0);
  EXPECT_TRUE(KeCancelTimer(&timer));
  LARGE_INTEGER settle = RelativeMs(300);
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
  KeFlushQueuedDpcs();
  EXPECT_EQ(counted.runs.load(), 0);
}

TEST_F(DpcTimerTest, TimersFireInDueOrderWithAbsoluteAndRelativeTimes) {
  Recorder recorder;
  std::vector<Tagged> dpcs(3);
  std::vector<KTIMER> timers(3);
  for (int i = 0; i < 3; ++i) {
    dpcs[i].recorder = &recorder;
    dpcs[i].id = i;
    KeInitializeDpc(&dpcs[i].dpc, RecordDpc, &dpcs[i]);
    KeInitializeTimer(&timers[i]);
  }
  LARGE_INTEGER absolute;
  KeQuerySystemTime(&absolute);
  absolute.QuadPart += 100 * 10000;  // +100 ms, absolute
  KeSetTimer(&timers[2], RelativeMs(200), &dpcs[2].dpc);
  KeSetTimer(&timers[1], absolute, &dpcs[1].dpc);
  KeSetTimer(&timers[0], RelativeMs(10), &dpcs[0].dpc);
  KeWaitForSingleObject(&timers[2], Executive, KernelMode, FALSE, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(recorder.order, (std::vector<int>{0, 1, 2}));
}

TEST_F(DpcTimerTest, SynchronizationTimerReleasesOneWait) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeSetTimer(&timer, RelativeMs(10), nullptr);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(DpcTimerTest, PeriodicTimerFiresRepeatedly) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  Counted counted;
  KeInitializeDpc(&counted.dpc, CountDpc, &counted);
  KeSetTimerEx(&timer, RelativeMs(10), 20, &counted.dpc);
  for (int i = 0; i < 500 && counted.runs.load() < 3; ++i) {
    LARGE_INTEGER pause = RelativeMs(10);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
  EXPECT_TRUE(KeCancelTimer(&timer));
  KeFlushQueuedDpcs();
  EXPECT_GE(counted.runs.load(), 3);
}

}  // namespace
}  // namespace vsp::kernel::testing
