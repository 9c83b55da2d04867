// Events, semaphores and waiting on dispatcher objects.
//
// Every read or change of an object's state happens under a small lock chosen by the object's
// address (a stripe), and waiters sleep on the object's own WaitSequence word. A signaller
// touches the object only while it holds the stripe, and a waiter returns only after taking the
// stripe: so a waiter that frees the object at once (an event on its stack) never races with the
// end of the signal. The wake-up itself is a futex call on the address, which does not read the
// object.
#include <cstdint>

#include "driver/platform/Internal.h"
#include "driver/platform/ke.h"

namespace vsp::kernel {
namespace {

constexpr size_t kStripes = 256;
ULONG stripes[kStripes];

class ObjectLock {
 public:
  explicit ObjectLock(const void* object) {
    auto address = reinterpret_cast<uintptr_t>(object);
    word_ = &stripes[((address >> 4) ^ (address >> 12)) % kStripes];
    LockWord(word_);
  }
  ~ObjectLock() { UnlockWord(word_); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  ULONG* word_;
};

LONG LoadSignal(const DISPATCHER_HEADER* header) {
  return __atomic_load_n(&header->SignalState, __ATOMIC_RELAXED);
}

void StoreSignal(DISPATCHER_HEADER* header, LONG value) {
  __atomic_store_n(&header->SignalState, value, __ATOMIC_RELAXED);
}

// Tries to satisfy a wait (stripe held): true when the object is signalled and, for
// synchronization objects, has been acquired.
bool TryAcquire(DISPATCHER_HEADER* header) {
  switch (header->Type) {
    case EventNotificationObject:
    case TimerNotificationObject:
    case ThreadObject:
      return LoadSignal(header) != 0;
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      if (LoadSignal(header) == 0) return false;
      StoreSignal(header, 0);
      return true;
    case SemaphoreObject: {
      LONG count = LoadSignal(header);
      if (count <= 0) return false;
      StoreSignal(header, count - 1);
      return true;
    }
    default:
      BugCheck("KeWaitForSingleObject: object %p is not a dispatcher object (type %u)",
               static_cast<void*>(header), header->Type);
  }
}

// Bumps the sequence (stripe held) and says whether anybody sleeps on it.
bool BumpSequence(DISPATCHER_HEADER* header) {
  __atomic_store_n(&header->WaitSequence, header->WaitSequence + 1, __ATOMIC_RELAXED);
  return header->WaiterCount != 0;
}

NTSTATUS WaitOn(DISPATCHER_HEADER* header, int64_t deadline, const char* caller) {
  ULONG sequence;
  {
    ObjectLock lock(header);
    if (TryAcquire(header)) return STATUS_SUCCESS;
    if (deadline != kForever && deadline <= MonotonicNs()) return STATUS_TIMEOUT;
    if (CurrentThreadState().irql >= DISPATCH_LEVEL) {
      BugCheck("%s: waiting at DISPATCH_LEVEL (a spin lock is held or inside a DPC)", caller);
    }
    ++header->WaiterCount;
    sequence = header->WaitSequence;
  }
  for (;;) {
    bool woken = FutexWait(&header->WaitSequence, sequence, deadline);
    ObjectLock lock(header);
    if (TryAcquire(header)) {
      --header->WaiterCount;
      return STATUS_SUCCESS;
    }
    if (!woken || (deadline != kForever && deadline <= MonotonicNs())) {
      --header->WaiterCount;
      return STATUS_TIMEOUT;
    }
    sequence = header->WaitSequence;
  }
}

void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState) {
  ObjectLock lock(header);
  header->Type = type;
  header->Reserved[0] = header->Reserved[1] = header->Reserved[2] = 0;
  StoreSignal(header, signalState);
  header->WaitSequence = 0;
  header->WaiterCount = 0;
}

}  // namespace

void InitializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState) {
  InitializeHeader(header, type, signalState);
}

LONG SetSignalState(DISPATCHER_HEADER* header, LONG value) {
  LONG previous;
  bool sleepers;
  {
    ObjectLock lock(header);
    previous = LoadSignal(header);
    StoreSignal(header, value);
    sleepers = value != 0 && BumpSequence(header);
  }
  // Only the address is used: the object may be gone by now.
  if (sleepers) FutexWakeAll(&header->WaitSequence);
  return previous;
}

LONG ReadSignalState(const DISPATCHER_HEADER* header) {
  ObjectLock lock(header);
  return LoadSignal(header);
}

}  // namespace vsp::kernel

using vsp::kernel::BugCheck;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  UCHAR objectType =
      type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject;
  vsp::kernel::InitializeHeader(&event->Header, objectType, state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY /*increment*/, BOOLEAN /*wait*/) {
  return vsp::kernel::SetSignalState(&event->Header, 1);
}

void KeClearEvent(PRKEVENT event) {
  vsp::kernel::SetSignalState(&event->Header, 0);
}

LONG KeResetEvent(PRKEVENT event) {
  return vsp::kernel::SetSignalState(&event->Header, 0);
}

LONG KeReadStateEvent(PRKEVENT event) {
  return vsp::kernel::ReadSignalState(&event->Header);
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  if (count < 0 || limit <= 0 || count > limit) {
    BugCheck("KeInitializeSemaphore: count %d and limit %d are not valid", count, limit);
  }
  semaphore->Limit = limit;
  vsp::kernel::InitializeHeader(&semaphore->Header, SemaphoreObject, count);
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY /*increment*/, LONG adjustment,
                        BOOLEAN /*wait*/) {
  LONG count;
  bool sleepers;
  {
    vsp::kernel::ObjectLock lock(&semaphore->Header);
    if (semaphore->Header.Type != SemaphoreObject) {
      BugCheck("KeReleaseSemaphore: %p is not an initialised semaphore",
               static_cast<void*>(semaphore));
    }
    count = vsp::kernel::LoadSignal(&semaphore->Header);
    if (adjustment < 1 || count > semaphore->Limit - adjustment) {
      BugCheck("KeReleaseSemaphore: releasing %d would take the count %d past the limit %d",
               adjustment, count, semaphore->Limit);
    }
    vsp::kernel::StoreSignal(&semaphore->Header, count + adjustment);
    sleepers = vsp::kernel::BumpSequence(&semaphore->Header);
  }
  if (sleepers) vsp::kernel::FutexWakeAll(&semaphore->Header.WaitSequence);
  return count;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  return vsp::kernel::ReadSignalState(&semaphore->Header);
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON /*waitReason*/,
                               KPROCESSOR_MODE /*waitMode*/, BOOLEAN /*alertable*/,
                               PLARGE_INTEGER timeout) {
  if (object == nullptr) BugCheck("KeWaitForSingleObject: null object");
  return vsp::kernel::WaitOn(static_cast<DISPATCHER_HEADER*>(object),
                             vsp::kernel::DeadlineFromTimeout(timeout), "KeWaitForSingleObject");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE /*waitMode*/, BOOLEAN /*alertable*/,
                                PLARGE_INTEGER interval) {
  int64_t deadline = vsp::kernel::DeadlineFromTimeout(interval);
  if (deadline == vsp::kernel::kForever) {
    BugCheck("KeDelayExecutionThread: an interval without end never returns");
  }
  if (vsp::kernel::CurrentThreadState().irql >= DISPATCH_LEVEL &&
      deadline > vsp::kernel::MonotonicNs()) {
    BugCheck(
        "KeDelayExecutionThread: waiting at DISPATCH_LEVEL (a spin lock is held or inside a "
        "DPC)");
  }
  // Sleep on a private word nobody wakes: only the deadline ends the wait.
  ULONG word = 0;
  while (vsp::kernel::FutexWait(&word, 0, deadline)) {
  }
  return STATUS_SUCCESS;
}
