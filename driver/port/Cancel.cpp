/*
 * Ends the requests a port is holding, either singly as cancel routines or in sweeps over a queue,
 * a current slot or the whole port. The cancel spin lock ties it together: list links, cancel
 * routines and the queued-character counts change only while it is held, and whoever clears a
 * request's cancel routine under it settles how that request ends. The lock is let go before a
 * request is completed, so the sweeps take it again and look at the queue afresh for the next one.
 */
#include "driver/port/Cancel.h"

#include <utility>

#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Queue.h"
#include "driver/port/Read.h"

namespace vsplink {
namespace {

// Calls a request's cancel routine the way IoCancelIrp would; the routine releases the lock.
void CallCancelRoutine(PDEVICE_OBJECT device, PIRP irp, PDRIVER_CANCEL routine, KIRQL irql) {
  // The routine releases the lock at the level it finds in CancelIrql, so the saved level has to
  // be stored before the call.
  irp->CancelIrql = irql;
  routine(device, irp);
}

}  // namespace

void CancelQueueAndCurrent(PortExtension* port, PLIST_ENTRY queue, PIRP* currentSlot) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // The list is read anew on each pass because the lock was dropped in between and entries may
  // have come or gone. Blink takes the tail first: with A, B, C linked in that order, C ends
  // first.
  while (!IsListEmpty(queue)) {
    PIRP irp = CONTAINING_RECORD(queue->Blink, IRP, Tail.Overlay.ListEntry);
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
      // Every queued request carries a cancel routine; one that does not is completed here.
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      IoReleaseCancelSpinLock(irql);
      CompleteRequest(irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
      ReleaseRequest(port);
    } else {
      CallCancelRoutine(port->DeviceObject, irp, routine, irql);
    }
    IoAcquireCancelSpinLock(&irql);
  }
  PIRP current = *currentSlot;
  if (current != nullptr) {
    current->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(current, nullptr);
    if (routine != nullptr) {
      CallCancelRoutine(port->DeviceObject, current, routine, irql);
      // The routine has already released the lock; falling through would release it a second time.
      return;
    }
  }
  IoReleaseCancelSpinLock(irql);
}

void CancelHeldRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteRequest(irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

void CancelQueuedRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  // The request's share is worked out before completion, since the IRP may be gone afterwards.
  port->TotalCharsQueued -= QueuedCharsOf(irp);
  if (IsImmediateCharRequest(irp)) port->ImmediateCharCount--;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

void CancelQueuedReads(PortExtension* port) {
  PLIST_ENTRY queue = &port->ReadWorker.Requests;
  for (;;) {
    PIRP irp = UnderCancelLock([&]() -> PIRP {
      if (IsListEmpty(queue)) return nullptr;
      PIRP head = CONTAINING_RECORD(RemoveHeadList(queue), IRP, Tail.Overlay.ListEntry);
      // Unlinking the request and clearing its routine in one hold of the lock keeps IoCancelIrp
      // from running a cancel routine on a request that is completed below.
      IoSetCancelRoutine(head, nullptr);
      return head;
    });
    if (irp == nullptr) return;
    CompleteRequest(irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
    ReleaseRequest(port);
  }
}

void CancelPendingWait(PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP wait = port->CurrentWaitIrp;
  PDRIVER_CANCEL waitRoutine = nullptr;
  if (wait != nullptr) {
    wait->Cancel = TRUE;
    waitRoutine = IoSetCancelRoutine(wait, nullptr);
  }
  if (waitRoutine != nullptr) {
    CallCancelRoutine(port->DeviceObject, wait, waitRoutine, irql);
  } else {
    IoReleaseCancelSpinLock(irql);
  }
}

void CancelEverything(PortExtension* port) {
  CancelQueueAndCurrent(port, &port->TransmitWorker.Requests, &port->CurrentWriteIrp);
  CancelQueueAndCurrent(port, &port->ReadWorker.Requests, &port->CurrentReadIrp);
  CancelWaitingRead(port);
  CancelQueueAndCurrent(port, &port->PurgeQueue, &port->CurrentPurgeIrp);
  CancelQueueAndCurrent(port, &port->MaskQueue, &port->CurrentMaskIrp);

  CancelPendingWait(port);

  // IoCancelIrp takes the cancel spin lock itself.
  PIRP wake = UnderCancelLock([&] { return std::exchange(port->PendingWakeIrp, nullptr); });
  if (wake != nullptr) IoCancelIrp(wake);

  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (!IsListEmpty(&port->StalledIrpQueue)) {
    PIRP held = CONTAINING_RECORD(port->StalledIrpQueue.Flink, IRP, Tail.Overlay.ListEntry);
    held->Cancel = TRUE;
    IoSetCancelRoutine(held, nullptr);
    // CancelHeldRequest is called directly here, so it needs the level that IoCancelIrp would
    // otherwise have stored.
    held->CancelIrql = irql;
    CancelHeldRequest(port->DeviceObject, held);
    IoAcquireCancelSpinLock(&irql);
  }
  IoReleaseCancelSpinLock(irql);
}

}  // namespace vsplink
