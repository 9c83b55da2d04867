/*
 * Decides whether a port's request may run, is held or fails, and counts the requests in hand.
 * RunPreamble admits a request and then may complete it for a line error or a lost link; when it
 * returns false the caller must leave the request alone. ReleaseRequest gives back the count
 * AdmitRequest took, and WaitForIdle relies on that balance. Requests held during a stop keep
 * their count in StalledIrpQueue until RedispatchHeldRequests dispatches them again.
 */
#include "driver/port/Admission.h"

#include "driver/port/Cancel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Queue.h"

namespace vsplink {

// Counts the request whatever the outcome, so on an error status the caller must still complete
// and release it, as RunPreamble does.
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
    {
      CancelLock lock;
      // Tested under the cancel lock: a request cancelled earlier would never have its cancel
      // routine called and would stay in the queue.
      if (!irp->Cancel) {
        irp->IoStatus.Status = STATUS_PENDING;
        IoMarkIrpPending(irp);
        InsertTailList(&port->StalledIrpQueue, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, CancelHeldRequest);
        return STATUS_PENDING;
      }
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    return STATUS_CANCELLED;
  }
  return STATUS_SUCCESS;
}

void ReleaseRequest(PortExtension* port) {
  if (InterlockedDecrement(&port->PendingIrpCount) == 0) {
    KeSetEvent(&port->PendingIrpEvent, IO_NO_INCREMENT, FALSE);
  }
}

void WaitForIdle(PortExtension* port) {
  // Removes the initial count and the caller's own. With one other request the count goes 3, 2, 1,
  // and that request's release makes it 0 and sets the event; afterwards it is 1 again.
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

bool CompleteIfErrorAbort(PortExtension* port, PIRP irp) {
  const bool abort = UnderCancelLock([&] {
    return (port->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && port->ErrorWord != 0;
  });
  if (!abort) return false;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Reading the status stays possible, so an application can still learn about the error that
  // blocks its other requests.
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS) {
    return false;
  }
  CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return true;
}

bool CompleteIfLinkDown(PortExtension* port, PIRP irp) {
  const bool up = ChannelConnected(port->DataChannel) && ChannelConnected(port->CommandChannel);
  if (up || port->ReturnError == 0) return false;
  CompleteRequest(irp, STATUS_NETWORK_UNREACHABLE, 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return true;
}

bool RunPreamble(PortExtension* port, PIRP irp, NTSTATUS* status) {
  const NTSTATUS admitted = AdmitRequest(port, irp);
  if (admitted != STATUS_SUCCESS) {
    if (admitted != STATUS_PENDING) {
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      ReleaseRequest(port);
    }
    *status = admitted;
    return false;
  }
  if (CompleteIfErrorAbort(port, irp)) {
    *status = STATUS_CANCELLED;
    return false;
  }
  if (CompleteIfLinkDown(port, irp)) {
    *status = STATUS_NETWORK_UNREACHABLE;
    return false;
  }
  return true;
}

void RedispatchHeldRequests(PortExtension* port) {
  // Only the requests held now: one that is held again (a new stop is pending) stays held.
  LIST_ENTRY held;
  InitializeListHead(&held);
  {
    CancelLock lock;
    while (!IsListEmpty(&port->StalledIrpQueue)) {
      PLIST_ENTRY entry = RemoveHeadList(&port->StalledIrpQueue);
      // Done under the lock, so a cancel can no longer find a routine that would unlink the
      // request from the local list.
      IoSetCancelRoutine(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), nullptr);
      InsertTailList(&held, entry);
    }
  }

  while (!IsListEmpty(&held)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&held), IRP, Tail.Overlay.ListEntry);
    // The dispatch routine admits it once more: give back the count of its first admission.
    ReleaseRequest(port);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    port->DriverObject->MajorFunction[major](port->DeviceObject, irp);
  }
}

}  // namespace vsplink
