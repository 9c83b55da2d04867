// Dispatcher: interrupt levels, spin locks, events, semaphores, timers, DPCs, fast mutexes, time
// and interlocked operations.
//
// Every object here is a plain structure that may live in zero-filled memory (a device
// extension) and needs no destruction; it must be initialised with its Ke*/Ex* call before use.
// Waiting happens on the object itself (its own futex word), so waking one port's thread never
// disturbs the others.
//
// Contracts the driver relies on:
// - DPCs run one at a time on the one DPC thread, in the order they were queued, at
//   DISPATCH_LEVEL. KeInsertQueueDpc returns FALSE when the DPC is already queued;
//   KeRemoveQueueDpc returns TRUE when it took a queued DPC out.
// - A timer's expiry signals it and queues its DPC. KeSetTimer returns TRUE when the timer was
//   armed already (it is re-armed); KeCancelTimer returns TRUE when it was armed.
// - Waits that time out return STATUS_TIMEOUT. Waiting (with a non-zero timeout) at
//   DISPATCH_LEVEL, i.e. holding a spin lock or inside a DPC, aborts with a message.
// - Acquiring a spin lock or fast mutex that the same thread already holds aborts with a message
//   (it would deadlock on the real system).
#pragma once

#include "driver/platform/ntdef.h"

// ---------------------------------------------------------------------------------------------
// Interrupt request levels. Each thread has its own level; spin locks raise it to DISPATCH_LEVEL.

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);

// ---------------------------------------------------------------------------------------------
// Spin locks. Zero-filled memory is an unlocked lock.

struct KSPIN_LOCK {
  ULONG State;  // 0 free, 1 held, 2 held with sleepers (futex word)
  ULONG Owner;  // kernel thread number of the holder, 0 when free
};
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK spinLock);
void KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql);
// For callers already at DISPATCH_LEVEL (DPC routines, cancel routines).
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock);
// Our own checks for tests and assertions.
bool KeIsSpinLockHeldByCurrentThread(const KSPIN_LOCK* spinLock);
ULONG KeSpinLocksHeldByCurrentThread();

// ---------------------------------------------------------------------------------------------
// Dispatcher objects. KeWaitForSingleObject accepts a KEVENT, KSEMAPHORE, KTIMER or thread
// object (ps.h) and tells them apart by Header.Type.

enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  GateObject = 7,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
  UCHAR Type;  // KOBJECTS
  UCHAR Reserved[3];
  LONG SignalState;    // event: 0/1; semaphore: count; timer and thread: 0/1
  ULONG WaitSequence;  // futex word, bumped on every signal
  ULONG WaiterCount;   // threads sleeping on WaitSequence
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

// A notification event stays signalled until cleared and releases every waiter; a
// synchronization event releases one waiter and resets itself.
struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state. `wait` is accepted and ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);  // returns the previous state
LONG KeReadStateEvent(PRKEVENT event);

// Counting semaphore with a limit.
struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// Adds `adjustment` to the count and returns the previous count. `increment` is the priority
// boost (ignored). Exceeding the limit, or an adjustment below 1, is a driver error: it aborts
// with a message, as the real system raises an exception.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

enum KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive
};
enum KPROCESSOR_MODE_VALUES { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = CCHAR;

// Timeout: null waits forever; 0 tests and returns; negative values are relative, in 100-ns
// units; positive values are absolute system times (KeQuerySystemTime). Returns STATUS_SUCCESS
// (the object was signalled and, for synchronization objects, acquired) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);

// Sleeps for `interval` (negative: relative, 100-ns units; positive: absolute system time).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                                PLARGE_INTEGER interval);

// ---------------------------------------------------------------------------------------------
// Deferred procedure calls.

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                    PVOID systemArgument2);

struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;  // link in the DPC queue (owned by the queue while Inserted)
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  BOOLEAN Inserted;    // guarded by the DPC queue's lock
  ULONGLONG Sequence;  // queue order; guarded by the DPC queue's lock
};
using PRKDPC = KDPC*;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// FALSE when the DPC is queued already (its arguments are then left unchanged).
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// TRUE when the DPC was queued and has been taken out; FALSE when it was not queued (it may be
// running right now).
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits until every DPC queued before the call has run. Must not be called from a DPC.
void KeFlushQueuedDpcs();

// ---------------------------------------------------------------------------------------------
// Timers. Due times as for KeWaitForSingleObject (negative = relative, 100-ns units).

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
  DISPATCHER_HEADER Header;
  LONGLONG DueTime;  // monotonic expiry in 100-ns units; guarded by the timer queue's lock
  PKDPC Dpc;         // guarded by the timer queue's lock
  LONG Period;       // milliseconds, 0 for a one-shot timer
  BOOLEAN Inserted;  // armed; guarded by the timer queue's lock
};
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER timer);  // a notification timer
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Arms (or re-arms) the timer and clears its signal; returns TRUE when it was armed already.
// On expiry the timer is signalled and `dpc` (if any) is queued with the expiry time (low and
// high part) as its system arguments.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// TRUE when the timer was armed. A DPC already queued by an expiry stays queued.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---------------------------------------------------------------------------------------------
// Time.

// Wall-clock time in 100-ns units since 1601-01-01 UTC.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// Monotonic time in 100-ns units since the kernel started (not affected by clock changes).
ULONGLONG KeQueryInterruptTime();
// Clock ticks since the kernel started; one tick is KeQueryTimeIncrement() 100-ns units.
void KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();

// ---------------------------------------------------------------------------------------------
// Fast mutexes: not recursive, held at APC_LEVEL; the holder may wait on other objects.

struct FAST_MUTEX {
  ULONG State;  // 0 free, 1 held, 2 held with sleepers (futex word)
  ULONG Owner;  // kernel thread number of the holder
  KIRQL OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void ExInitializeFastMutex(PFAST_MUTEX fastMutex);
void ExAcquireFastMutex(PFAST_MUTEX fastMutex);
void ExReleaseFastMutex(PFAST_MUTEX fastMutex);  // by another thread than the holder: aborts
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX fastMutex);

// ---------------------------------------------------------------------------------------------
// Interlocked operations on 32-bit values and pointers (sequentially consistent). Plain reads of
// a variable that others change with these must use ReadNoFence/ReadAcquire.

inline LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Returns the previous value.
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(LONG volatile* destination, LONG value) {
  return __atomic_fetch_or(destination, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* destination, LONG value) {
  return __atomic_fetch_and(destination, value, __ATOMIC_SEQ_CST);
}
inline LONG ReadAcquire(LONG const volatile* source) {
  return __atomic_load_n(source, __ATOMIC_ACQUIRE);
}
