#include "driver/port/WaitMask.h"

#include <utility>

#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/DpcAccounting.h"
#include "driver/port/Queue.h"

namespace vsplink {
namespace {

// The pending wait takes `mask` as its result and is completed by CommWaitDpc. Cancel lock held.
void FinishWait(PortExtension* port, ULONG mask) {
  *port->IrpMaskLocation = mask;
  port->IrpMaskLocation = nullptr;
  IoSetCancelRoutine(port->CurrentWaitIrp, nullptr);
  QueueDpcCounted(port, &port->CommWaitDpc);
}

// SET_WAIT_MASK: a pending wait ends with mask 0; events outside the new mask are forgotten.
void SetWaitMask(PortExtension* port, PIRP irp) {
  const ULONG mask = *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  {
    CancelLock lock;
    if (port->IrpMaskLocation != nullptr) FinishWait(port, 0);
    port->HistoryMask &= mask;
    port->IsrWaitMask = mask;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
}

// WAIT_ON_MASK: becomes the pending wait (true) or fails. When events are waiting already the
// wait is completed at once through CommWaitDpc. A wait that waits leaves the mask queue in the
// same hold of the lock: *next receives the request that is current after it. Were the slot
// empty for a moment, another dispatch could start the queue while this starter still serves it.
bool WaitOnMask(PortExtension* port, PIRP irp, bool first, PIRP* next) {
  const NTSTATUS status = UnderCancelLock([&] {
    if (port->IsrWaitMask == 0 || port->CurrentWaitIrp != nullptr) return STATUS_INVALID_PARAMETER;
    if (irp->Cancel) return STATUS_CANCELLED;
    // Marked before anything can complete it: the dispatch routine returns STATUS_PENDING.
    if (first) IoMarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_PENDING;
    port->CurrentWaitIrp = irp;
    IoSetCancelRoutine(irp, CancelWait);
    port->IrpMaskLocation = static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
    if (port->HistoryMask != 0) {
      FinishWait(port, port->HistoryMask);
      port->HistoryMask = 0;
    }
    *next = TakeNextRequestLocked(&port->CurrentMaskIrp, &port->MaskQueue);
    return STATUS_PENDING;
  });
  if (status == STATUS_PENDING) return true;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  return false;
}

}  // namespace

NTSTATUS StartMask(PortExtension* port) {
  NTSTATUS firstStatus = STATUS_SUCCESS;
  bool first = true;
  PIRP irp = UnderCancelLock([&] { return port->CurrentMaskIrp; });

  while (irp != nullptr) {
    bool waiting = false;
    PIRP next = nullptr;
    if (ControlCodeOf(irp) == IOCTL_SERIAL_SET_WAIT_MASK) {
      SetWaitMask(port, irp);
    } else {
      waiting = WaitOnMask(port, irp, first, &next);
    }
    // A waiting wait may be completed by CommWaitDpc any moment now: not touched again.
    if (first) firstStatus = waiting ? STATUS_PENDING : irp->IoStatus.Status;
    first = false;
    // A wait that now waits belongs to the wait state and has handed the queue on already.
    irp = waiting ? next : TakeNextRequest(&port->CurrentMaskIrp, &port->MaskQueue, true, port);
  }
  return firstStatus;
}

void SignalWaitEvents(PortExtension* port) {
  if (port->IrpMaskLocation == nullptr) return;
  const ULONG mask = port->HistoryMask;
  port->HistoryMask = 0;
  FinishWait(port, mask);
}

void RecordWaitEvents(PortExtension* port, ULONG events) {
  events &= port->IsrWaitMask;
  if (events == 0) return;
  port->HistoryMask |= events;
  SignalWaitEvents(port);
}

void CommWaitDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  PIRP irp = UnderCancelLock([&] { return std::exchange(port->CurrentWaitIrp, nullptr); });
  if (irp != nullptr) {
    CompleteRequest(irp, STATUS_SUCCESS, sizeof(ULONG), IO_SERIAL_INCREMENT);
    ReleaseRequest(port);
  }
  DpcDone(port);
}

void CancelWait(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  port->IrpMaskLocation = nullptr;
  port->CurrentWaitIrp = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteRequest(irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

}  // namespace vsplink
