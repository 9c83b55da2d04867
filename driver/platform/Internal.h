// Shared internals of the kernel substitute (not for the driver).
#pragma once

#include <functional>

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/platform/io.h"
#include "driver/platform/ke.h"
#include "driver/platform/ntdef.h"

namespace vsp::registry {
class Hive;
}

namespace vsp::kernel {

// Prints "kernel: <message>" and aborts: the equivalent of a bug check for driver errors that
// would corrupt memory or deadlock on the real system.
[[noreturn]] void BugCheck(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Monotonic clock in nanoseconds.
int64_t MonotonicNs();
inline constexpr int64_t kForever = INT64_MAX;

// Futex on a 32-bit word: sleeps while *word == expected, until woken or the monotonic
// deadline (kForever: none). Returns false when the deadline passed.
bool FutexWait(ULONG* word, ULONG expected, int64_t deadlineNs);
void FutexWakeOne(ULONG* word);
void FutexWakeAll(ULONG* word);

// Deadline in monotonic nanoseconds for a kernel timeout (null: kForever; 0: now; negative:
// relative 100-ns units; positive: absolute system time).
int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout);

// Per-thread state.
struct ThreadState {
  ULONG number = 0;  // kernel thread number, from 1
  KIRQL irql = PASSIVE_LEVEL;
  ULONG spinLocksHeld = 0;
  KTHREAD* thread = nullptr;  // set for system threads
  // A DPC was queued while this thread was at DISPATCH_LEVEL: it runs them when its level drops.
  bool dpcQueued = false;
};
ThreadState& CurrentThreadState();

// Plain lock on a futex word (0 free, 1 held, 2 held with sleepers).
void LockWord(ULONG* state);
bool TryLockWord(ULONG* state);
void UnlockWord(ULONG* state);

// Dispatcher object state, changed and read under the object's stripe lock. Setting a non-zero
// state wakes the object's waiters; the previous state is returned.
void InitializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState);
LONG SetSignalState(DISPATCHER_HEADER* header, LONG value);
LONG ReadSignalState(const DISPATCHER_HEADER* header);

// Case folding of ASCII letters, for names.
std::u16string FoldCase(std::u16string_view text);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix);
// Text of a counted string; false when it is malformed (odd length, null buffer with a length).
bool UnicodeText(const UNICODE_STRING* string, std::u16string* text);
// Allocates a counted string (pool tag POOL_TAG_STRING) holding `text` with a NUL.
NTSTATUS AllocateUnicodeString(std::u16string_view text, PUNICODE_STRING string);
std::u16string Utf16FromAscii(std::string_view text);

// Module lifetimes, driven by KernelStart/KernelStop.
void DpcStart();
void DpcStop();
// Lowers the calling thread's level to `irql`. Below DISPATCH_LEVEL, DPCs it queued meanwhile
// run here and now, as a processor runs its DPCs when its level drops: in order, one at a time
// (when another thread is running DPCs, that thread runs them).
void LowerIrql(ThreadState& self, KIRQL irql);
void TimerStart();
void TimerStop();
void ResetNamespace();  // devices, drivers, links
void ResetInterfaces();
void ResetIoCounters();  // configuration counts, WMI registrations, power records
void ResetErrorLog();
// The host's sink and link observer are set before KernelStart and end with KernelStop.
void ClearErrorLogSink();
void ClearSymbolicLinkObserver();
void CloseAllHandles();

// Requests the kernel sends itself (Irp.cpp).
// Sends a request of `major`/`minor` to the top of the stack of `deviceObject` and waits
// for it (its status starts as STATUS_NOT_SUPPORTED, as the bus driver's requests do);
// `fill` sets the top driver's parameters, `read` sees the completed request.
NTSTATUS SendStackRequest(PDEVICE_OBJECT deviceObject, UCHAR major, UCHAR minor,
                          const std::function<void(PIO_STACK_LOCATION)>& fill,
                          const std::function<void(PIRP)>& read = {});
void SetKernelHive(vsp::registry::Hive* hive);
NTSTATUS RootBusStart();
void RootBusStop();
ULONG WaitForSystemThreads(ULONG waitMs);

// Names (Names.cpp).
NTSTATUS NamespaceInsertDevice(std::u16string_view name, PDEVICE_OBJECT device);
void NamespaceRemoveDevice(std::u16string_view name);
NTSTATUS NamespaceInsertDriver(std::u16string_view name, PDRIVER_OBJECT driver);
void NamespaceRemoveDriver(std::u16string_view name);

// Interfaces of a device going away (Interfaces.cpp).
void RemoveDeviceInterfaces(PDEVICE_OBJECT physicalDeviceObject);

// Device object internals (DeviceObjects.cpp).
struct DeviceInternals {
  std::u16string name;
  PDEVICE_OBJECT attachedTo = nullptr;  // the device below, guarded by the stack lock
  bool deletePending = false;
};

// The "invalid device request" dispatch routine every driver object starts with.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace vsp::kernel

struct DEVOBJ_EXTENSION : vsp::kernel::DeviceInternals {};
