#include "driver/port/Admission.h"

#include "driver/port/Cancel.h"

namespace vsplink {

NTSTATUS AdmitRequest(PortExtension* port, PIRP irp) {
  InterlockedIncrement(&port->PendingIrpCount);
  const bool plugAndPlay = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_PNP;

  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  const ULONG flags = port->PnpAcceptFlags;
  KeReleaseSpinLock(&port->FlagsLock, irql);

  if (flags & (PNP_ACCEPT_REMOVING | PNP_ACCEPT_SURPRISE_REMOVED)) {
    if (plugAndPlay) return STATUS_SUCCESS;
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    return STATUS_DELETE_PENDING;
  }
  if ((flags & PNP_ACCEPT_STOPPING) && !plugAndPlay) {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (irp->Cancel) {
      IoReleaseCancelSpinLock(cancelIrql);
      irp->IoStatus.Status = STATUS_CANCELLED;
      return STATUS_CANCELLED;
    }
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    InsertTailList(&port->StalledIrpQueue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelHeldRequest);
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_PENDING;
  }
  return STATUS_SUCCESS;
}

void ReleaseRequest(PortExtension* port) {
  if (InterlockedDecrement(&port->PendingIrpCount) == 0) {
    KeSetEvent(&port->PendingIrpEvent, IO_NO_INCREMENT, FALSE);
  }
}

void WaitForIdle(PortExtension* port) {
  InterlockedDecrement(&port->PendingIrpCount);
  if (InterlockedDecrement(&port->PendingIrpCount) != 0) {
    KeWaitForSingleObject(&port->PendingIrpEvent, Executive, KernelMode, FALSE, nullptr);
  }
  InterlockedIncrement(&port->PendingIrpCount);
}

void CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
}

}  // namespace vsplink
