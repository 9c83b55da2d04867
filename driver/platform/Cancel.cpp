// The system-wide cancel spin lock and request cancellation.
#include "driver/platform/Internal.h"
#include "driver/platform/io.h"

namespace vsp::kernel {
namespace {
// Serialises request cancellation behind one lock shared by all devices. IoCancelIrp takes the
// lock, marks the request, detaches its cancel routine and calls it with the lock still held; the
// routine must release it, using the level saved in CancelIrql. Taking the lock twice on one
// thread, or releasing it without holding it, ends in a bug check.
KSPIN_LOCK cancelSpinLock{};
}  // namespace
}  // namespace vsp::kernel

void IoAcquireCancelSpinLock(PKIRQL irql) {
  if (KeIsSpinLockHeldByCurrentThread(&vsp::kernel::cancelSpinLock)) {
    vsp::kernel::BugCheck(
        "IoAcquireCancelSpinLock: the cancel spin lock is already held by this thread");
  }
  KeAcquireSpinLock(&vsp::kernel::cancelSpinLock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
  if (!KeIsSpinLockHeldByCurrentThread(&vsp::kernel::cancelSpinLock)) {
    vsp::kernel::BugCheck(
        "IoReleaseCancelSpinLock: the cancel spin lock is not held by this thread");
  }
  KeReleaseSpinLock(&vsp::kernel::cancelSpinLock, irql);
}

bool IoIsCancelSpinLockHeldByCurrentThread() {
  return KeIsSpinLockHeldByCurrentThread(&vsp::kernel::cancelSpinLock);
}

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Marked before the routine is looked up, so a request without one still shows that it was
  // cancelled, although the call returns FALSE.
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  // A location past StackCount means no stack location is current, so there is no device to read
  // and the routine gets null.
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                              ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                              : nullptr;
  routine(device, irp);  // releases the cancel spin lock
  return TRUE;
}
