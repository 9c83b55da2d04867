// Interrupt levels per thread, spin locks and fast mutexes.
#include "driver/platform/Internal.h"
#include "driver/platform/ke.h"

namespace vsp::kernel {
namespace {

// Numbers are handed out from 1 upward, which leaves 0 to mean that a lock has no owner.
ULONG nextThreadNumber = 0;

// A relaxed read is enough because callers only ask whether the owner is themselves. Only the
// thread itself stores its number, so a stale value from another thread still gives the right
// answer.
ULONG OwnerOf(const ULONG* owner) {
  return __atomic_load_n(owner, __ATOMIC_RELAXED);
}

void AcquireSpinLock(PKSPIN_LOCK spinLock, const char* caller) {
  ThreadState& self = CurrentThreadState();
  // This must come before LockWord, since a thread waiting for a lock it holds itself would never
  // get it.
  if (OwnerOf(&spinLock->Owner) == self.number) {
    BugCheck("%s: spin lock %p is already held by this thread (it would deadlock)", caller,
             static_cast<void*>(spinLock));
  }
  LockWord(&spinLock->State);
  // The owner is stored only once the word is locked, so just the holder writes it.
  __atomic_store_n(&spinLock->Owner, self.number, __ATOMIC_RELAXED);
  ++self.spinLocksHeld;
}

void ReleaseSpinLock(PKSPIN_LOCK spinLock, const char* caller) {
  ThreadState& self = CurrentThreadState();
  if (OwnerOf(&spinLock->Owner) != self.number) {
    BugCheck("%s: spin lock %p is not held by this thread", caller, static_cast<void*>(spinLock));
  }
  // The owner is cleared while the lock is still held. After UnlockWord, this store could erase
  // the number of the next holder.
  __atomic_store_n(&spinLock->Owner, 0, __ATOMIC_RELAXED);
  --self.spinLocksHeld;
  UnlockWord(&spinLock->State);
}

}  // namespace

// Each thread has its own state and gets its number on the first call. The reference is meant for
// the calling thread only, as the fields other than the lock words are changed without atomics.
ThreadState& CurrentThreadState() {
  thread_local ThreadState state;
  if (state.number == 0) state.number = __atomic_add_fetch(&nextThreadNumber, 1, __ATOMIC_RELAXED);
  return state;
}

}  // namespace vsp::kernel

using vsp::kernel::BugCheck;
using vsp::kernel::CurrentThreadState;

KIRQL KeGetCurrentIrql() {
  return CurrentThreadState().irql;
}

// Raising to the current level is accepted. The caller keeps the old level and hands it to
// KeLowerIrql later.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  auto& self = CurrentThreadState();
  if (newIrql < self.irql)
    BugCheck("KeRaiseIrql: %u is below the current level %u", newIrql, self.irql);
  *oldIrql = self.irql;
  self.irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  auto& self = CurrentThreadState();
  if (newIrql > self.irql)
    BugCheck("KeLowerIrql: %u is above the current level %u", newIrql, self.irql);
  vsp::kernel::LowerIrql(self, newIrql);
}

// Use this only on a lock that nobody holds: zeroing it would forget the holder, whose release
// would then fail the owner check.
void KeInitializeSpinLock(PKSPIN_LOCK spinLock) {
  __atomic_store_n(&spinLock->State, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&spinLock->Owner, 0, __ATOMIC_RELAXED);
}

// Each nested acquire needs its own oldIrql. Taking A at PASSIVE_LEVEL and then B stores
// PASSIVE_LEVEL for A and DISPATCH_LEVEL for B, so releasing B first keeps the level up until A is
// released.
void KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql) {
  vsp::kernel::AcquireSpinLock(spinLock, "KeAcquireSpinLock");
  auto& self = CurrentThreadState();
  *oldIrql = self.irql;
  self.irql = DISPATCH_LEVEL;
}

void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql) {
  vsp::kernel::ReleaseSpinLock(spinLock, "KeReleaseSpinLock");
  vsp::kernel::LowerIrql(CurrentThreadState(), newIrql);
}

// Leaves the interrupt level alone, so it pairs with KeReleaseSpinLockFromDpcLevel.
// KeReleaseSpinLock would change the level as well.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock) {
  vsp::kernel::AcquireSpinLock(spinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock) {
  vsp::kernel::ReleaseSpinLock(spinLock, "KeReleaseSpinLockFromDpcLevel");
}

bool KeIsSpinLockHeldByCurrentThread(const KSPIN_LOCK* spinLock) {
  return vsp::kernel::OwnerOf(&spinLock->Owner) == CurrentThreadState().number;
}

// Fast mutexes are not counted, only spin locks.
ULONG KeSpinLocksHeldByCurrentThread() {
  return CurrentThreadState().spinLocksHeld;
}

void ExInitializeFastMutex(PFAST_MUTEX fastMutex) {
  __atomic_store_n(&fastMutex->State, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&fastMutex->Owner, 0, __ATOMIC_RELAXED);
  fastMutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX fastMutex) {
  auto& self = CurrentThreadState();
  if (self.irql > APC_LEVEL) {
    BugCheck("ExAcquireFastMutex: called at level %u (a spin lock is held or inside a DPC)",
             self.irql);
  }
  if (vsp::kernel::OwnerOf(&fastMutex->Owner) == self.number) {
    BugCheck("ExAcquireFastMutex: fast mutex %p is already held by this thread",
             static_cast<void*>(fastMutex));
  }
  vsp::kernel::LockWord(&fastMutex->State);
  __atomic_store_n(&fastMutex->Owner, self.number, __ATOMIC_RELAXED);
  // The old level lives in the mutex itself, so it may be written only after the lock is won.
  // Earlier, it would overwrite the value the current holder needs for its release.
  fastMutex->OldIrql = self.irql;
  self.irql = APC_LEVEL;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX fastMutex) {
  auto& self = CurrentThreadState();
  if (self.irql > APC_LEVEL) {
    BugCheck("ExTryToAcquireFastMutex: called at level %u", self.irql);
  }
  // A try does not wait, so no check for self-deadlock is needed. On FALSE neither the mutex's
  // saved level nor the thread's level has changed.
  if (!vsp::kernel::TryLockWord(&fastMutex->State)) return FALSE;
  __atomic_store_n(&fastMutex->Owner, self.number, __ATOMIC_RELAXED);
  fastMutex->OldIrql = self.irql;
  self.irql = APC_LEVEL;
  return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX fastMutex) {
  auto& self = CurrentThreadState();
  if (vsp::kernel::OwnerOf(&fastMutex->Owner) != self.number) {
    BugCheck("ExReleaseFastMutex: fast mutex %p is not held by this thread",
             static_cast<void*>(fastMutex));
  }
  // Read before unlocking, because the next holder stores its own level in this field.
  KIRQL oldIrql = fastMutex->OldIrql;
  __atomic_store_n(&fastMutex->Owner, 0, __ATOMIC_RELAXED);
  vsp::kernel::UnlockWord(&fastMutex->State);
  self.irql = oldIrql;
}
