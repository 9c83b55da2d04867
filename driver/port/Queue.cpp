/*
 * Feeds a request queue into its current slot, changing both under the cancel spin lock. A request
 * that finds the two empty runs its starter in the calling thread; others wait until a starter,
 * such as StartPurge, fetches them through TakeNextRequest. While the slot is filled newcomers
 * queue, so no second starter begins.
 */
#include "driver/port/Queue.h"

#include "driver/port/Admission.h"
#include "driver/port/Cancel.h"

namespace vsplink {

NTSTATUS EnqueueOrStart(PortExtension* port, PIRP irp, PLIST_ENTRY queue, PIRP* currentSlot,
                        StartRoutine starter) {
  const ULONG chars = QueuedCharsOf(irp);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  port->TotalCharsQueued += chars;

  if (IsListEmpty(queue) && *currentSlot == nullptr) {
    *currentSlot = irp;
    IoReleaseCancelSpinLock(irql);
    return starter(port);
  }
  if (irp->Cancel) {
    // Never queued: its share of the queued characters goes back at once.
    port->TotalCharsQueued -= chars;
    if (IsImmediateCharRequest(irp)) port->ImmediateCharCount--;
    IoReleaseCancelSpinLock(irql);
    CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_CANCELLED;
  }
  // Once the lock is released another thread may complete the request, so it is marked pending
  // before that and not touched after.
  irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(irp);
  InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, CancelQueuedRequest);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

PIRP TakeNextRequest(PIRP* currentSlot, PLIST_ENTRY queue, bool completePrevious,
                     PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP previous = *currentSlot;
  PIRP next = TakeNextRequestLocked(currentSlot, queue);
  IoReleaseCancelSpinLock(irql);

  // IoCompleteRequest must not be called with a spin lock held, so this waits until the lock is
  // released.
  if (completePrevious && previous != nullptr) {
    IoCompleteRequest(previous, IO_SERIAL_INCREMENT);
    ReleaseRequest(port);
  }
  return next;
}

PIRP TakeNextRequestLocked(PIRP* currentSlot, PLIST_ENTRY queue) {
  PIRP next = nullptr;
  if (!IsListEmpty(queue)) {
    PLIST_ENTRY entry = RemoveHeadList(queue);
    next = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    // From here on a cancel only sets the request's Cancel flag.
    IoSetCancelRoutine(next, nullptr);
  }
  *currentSlot = next;
  return next;
}

}  // namespace vsplink
