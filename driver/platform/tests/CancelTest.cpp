// The cancel spin lock, cancel routines and IoCancelIrp.
#include <atomic>
#include <thread>
#include <vector>

#include "driver/platform/tests/TestDriver.h"

namespace vsp::kernel::testing {
namespace {

using CancelTest = KernelTest;

// Holds what CancelRoutine finds on entry. It has to be recorded there, because the routine itself
// releases the lock and completes the request, after which the entry state is gone.
struct Observed {
  std::atomic<int> calls{0};
  std::atomic<bool> lockHeldOnEntry{false};
  std::atomic<bool> cancelSetOnEntry{false};
  std::atomic<bool> routineClearedOnEntry{false};
  PDEVICE_OBJECT device = nullptr;
};
// A cancel routine is passed only the device and the request, so it reaches the running test's
// record through this pointer. CancelRoutine dereferences it unchecked, so it may run only between
// the fixture's SetUp and TearDown.
Observed* observed = nullptr;

// A well-behaved cancel routine: releases the lock, completes the request as cancelled.
void CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  ++observed->calls;
  observed->lockHeldOnEntry = IoIsCancelSpinLockHeldByCurrentThread();
  observed->cancelSetOnEntry = irp->Cancel == TRUE;
  observed->routineClearedOnEntry = irp->CancelRoutine == nullptr;
  observed->device = device;
  // The IRQL to restore is the one the canceller saved in the request when it took the lock. The
  // release comes before IoCompleteRequest so that completion routines do not run under the global
  // lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

class CancelFixture : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    observed = &observed_;
  }
  void TearDown() override {
    observed = nullptr;
    KernelTest::TearDown();
  }
  Observed observed_;
};

// Holds requests pending with the cancel routine set, as a driver queue does.
void HoldWithCancelRoutine(TestDriver& driver, std::vector<PIRP>* held) {
  // The handler keeps the pointer, not a copy, so the vector must live as long as reads can
  // arrive. The race test installs the handler again each round because each round has its own
  // vector.
  driver.On(IRP_MJ_READ, [held](PDEVICE_OBJECT, PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Marking, setting the routine and queueing happen under one hold of the lock. IoCancelIrp
    // takes the same lock, so it cannot find the routine set on a request that is not yet in the
    // queue.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelRoutine);
    held->push_back(irp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  });
}

// Sends a read that the test itself owns. The completion routine signals `done` and returns
// STATUS_MORE_PROCESSING_REQUIRED, which stops completion there, so the caller can still inspect
// the request and must free it with IoFreeIrp. `done` must outlive the request.
PIRP StartRead(TestDriver& driver, KEVENT* done) {
  PIRP irp = IoAllocateIrp(driver.fdo()->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  KeInitializeEvent(done, NotificationEvent, FALSE);
  // The three TRUE values ask for the call on success, on error and on cancel, so `done` is
  // signalled whichever way the request ends.
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID context) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      done, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(driver.fdo(), irp), STATUS_PENDING);
  return irp;
}

TEST_F(CancelFixture, CancelCallsTheRoutineWithTheLockHeld) {
  TestDriver driver;
  std::vector<PIRP> held;
  HoldWithCancelRoutine(driver, &held);
  KEVENT done;
  PIRP irp = StartRead(driver, &done);
  EXPECT_FALSE(irp->Cancel);
  EXPECT_TRUE(IoCancelIrp(irp));
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(observed_.calls.load(), 1);
  EXPECT_TRUE(observed_.lockHeldOnEntry.load());
  EXPECT_TRUE(observed_.cancelSetOnEntry.load());
  // The routine is taken out of the request before it is called, so a completion path that looks
  // afterwards finds null and leaves the request alone.
  EXPECT_TRUE(observed_.routineClearedOnEntry.load());
  EXPECT_EQ(observed_.device, driver.fdo());
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  // This is the boost CancelRoutine passed to IoCompleteRequest.
  EXPECT_EQ(irp->PriorityBoost, IO_SERIAL_INCREMENT);
  EXPECT_FALSE(IoIsCancelSpinLockHeldByCurrentThread());
  IoFreeIrp(irp);
}

TEST_F(CancelFixture, CancelWithoutARoutineOnlySetsTheFlag) {
  TestDriver driver;
  PIRP owned = nullptr;
  driver.On(IRP_MJ_READ, [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    owned = irp;  // being worked on: no cancel routine
    return STATUS_PENDING;
  });
  KEVENT done;
  PIRP irp = StartRead(driver, &done);
  // FALSE tells the caller that no routine was called. The request stays with the driver, which
  // later completes it with its own status even though Cancel is set.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(observed_.calls.load(), 0);
  EXPECT_FALSE(IoIsCancelSpinLockHeldByCurrentThread());
  owned->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(owned, IO_NO_INCREMENT);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
}

// The driver's completion path takes the routine away with IoSetCancelRoutine under the lock;
// a cancel racing with it either gets the routine or finds none, never both.
TEST_F(CancelFixture, CancelRacingWithCompletionCompletesExactlyOnce) {
  TestDriver driver;
  for (int round = 0; round < 200; ++round) {
    std::vector<PIRP> held;
    HoldWithCancelRoutine(driver, &held);
    observed_.calls = 0;
    KEVENT done;
    PIRP irp = StartRead(driver, &done);
    ASSERT_EQ(held.size(), 1u);
    std::thread completer([&] {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      // The exchange under the lock decides who owns the request: a non-null result makes this
      // thread the one to complete it, while null means the cancel has already claimed it.
      PDRIVER_CANCEL routine = IoSetCancelRoutine(held[0], nullptr);
      IoReleaseCancelSpinLock(irql);
      if (routine != nullptr) {  // the request is ours to complete
        held[0]->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held[0], IO_SERIAL_INCREMENT);
      }
    });
    BOOLEAN cancelled = IoCancelIrp(irp);
    completer.join();
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // If the cancel wins, it returns TRUE with one call and STATUS_CANCELLED. If the completer
    // wins, the cancel finds no routine and returns FALSE, with zero calls and STATUS_SUCCESS.
    // Either order may occur in a round.
    EXPECT_EQ(observed_.calls.load(), cancelled ? 1 : 0);
    EXPECT_EQ(irp->IoStatus.Status, cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
    IoFreeIrp(irp);
  }
}

TEST_F(CancelFixture, SetCancelRoutineExchangesAndReturnsThePreviousOne) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  EXPECT_EQ(IoSetCancelRoutine(irp, CancelRoutine), nullptr);
  EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), CancelRoutine);
  EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), nullptr);
  IoFreeIrp(irp);
}

TEST_F(CancelFixture, CancelSpinLockIsOneGlobalLock) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  EXPECT_EQ(irql, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  std::atomic<bool> otherGotIt{false};
  std::atomic<pid_t> otherTid{0};
  std::thread other([&] {
    otherTid = ThisThread();
    KIRQL otherIrql;
    IoAcquireCancelSpinLock(&otherIrql);
    otherGotIt = true;
    IoReleaseCancelSpinLock(otherIrql);
  });
  while (otherTid == 0) std::this_thread::yield();
  // The other thread gets as far as waiting for the lock, and no further.
  EXPECT_TRUE(WaitUntilBlocked(otherTid));
  // Checked only after the thread is known to be blocked, so false here means the lock kept it out
  // and not that it was slow to start.
  EXPECT_FALSE(otherGotIt.load());
  IoReleaseCancelSpinLock(irql);
  other.join();
  EXPECT_TRUE(otherGotIt.load());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(CancelFixture, CancelSpinLockIsNotRecursive) {
  // The statement runs in a child process, so the lock taken there is not held in this one.
  EXPECT_DEATH(
      {
        KIRQL first;
        KIRQL second;
        IoAcquireCancelSpinLock(&first);
        IoAcquireCancelSpinLock(&second);
      },
      "cancel spin lock is already held");
  EXPECT_DEATH(IoReleaseCancelSpinLock(PASSIVE_LEVEL), "not held");
}

// IoCancelIrp from inside the lock (a cancel routine cancelling another request) would
// deadlock on the real system.
TEST_F(CancelFixture, CancellingWhileHoldingTheLockAborts) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  EXPECT_DEATH(
      {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoCancelIrp(irp);
      },
      "already held");
  IoFreeIrp(irp);
}

}  // namespace
}  // namespace vsp::kernel::testing
