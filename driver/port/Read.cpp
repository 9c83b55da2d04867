/*
 * Decides under the cancel spin lock whether a read is answered from RxRing in the caller's thread
 * or handed to ReadWorker, and ends reads that are cancelled. The same lock covers the ring, the
 * read queue and CurrentReadIrp, so whoever takes a request out of the queue or slot completes it.
 * The timeout DPC only raises ReadTimedOut, which ServeRead picks up at a later poll.
 */
#include "driver/port/Read.h"

#include <algorithm>

#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/DpcAccounting.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"
#include "driver/port/TotalTimeout.h"

namespace vsplink {
namespace {

// Appends a request to the read queue and wakes ReadWorker. Cancel lock held (taken at `irql`,
// released here).
NTSTATUS QueueForWorker(PortExtension* port, PIRP irp, KIRQL irql) {
  irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(irp);
  InsertTailList(&port->ReadWorker.Requests, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, CancelQueuedRead);
  IoReleaseCancelSpinLock(irql);
  // The request may already be completed by now, so only the worker is touched.
  WakeWorker(&port->ReadWorker);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  if (length == 0) {
    CompleteRequest(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_SUCCESS;
  }

  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  const bool immediate = port->Timeouts.ReadIntervalTimeout == MAXULONG &&
                         port->Timeouts.ReadTotalTimeoutMultiplier == 0 &&
                         port->Timeouts.ReadTotalTimeoutConstant == 0;
  KeReleaseSpinLock(&port->ControlLock, irql);

  IoAcquireCancelSpinLock(&irql);
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_CANCELLED;
  }
  // The fast path is closed while ReadWorker has reads, so that reads complete in order.
  const bool fastPath = port->ImmediateReadRun < kImmediateReadRunLimit &&
                        IsListEmpty(&port->ReadWorker.Requests) && port->CurrentReadIrp == nullptr;
  const ULONG held = RingCount(&port->RxRing);
  // With 30 bytes held and 100 asked, an immediate read ends with 30 and any other read queues;
  // with none held, the immediate read ends at once with 0.
  if (fastPath && (held >= length || immediate)) {
    const ULONG taken = std::min(held, length);
    RingTake(&port->RxRing, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), taken);
    port->PerfStats.ReceivedCount += taken;
    // Thirteen full 80-byte reads bring the run to 1040, past the limit of 1024, so the next read
    // queues and resets it to 0.
    port->ImmediateReadRun = length == kImmediateReadRunLength ? port->ImmediateReadRun + taken : 0;
    IoReleaseCancelSpinLock(irql);
    CompleteRequest(irp, STATUS_SUCCESS, taken, IO_SERIAL_INCREMENT);
    ReleaseRequest(port);
    WakeReceiver(port);
    return STATUS_SUCCESS;
  }
  port->ImmediateReadRun = 0;
  return QueueForWorker(port, irp, irql);
}

// Even when data are held these requests go through the worker, behind earlier reads, and while
// one waits the fast path stays closed.
NTSTATUS QueueReadRequest(PortExtension* port, PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_CANCELLED;
  }
  return QueueForWorker(port, irp, irql);
}

void CancelQueuedRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  // The request is still linked here: ServeNextRequest clears this routine under the same lock
  // when it unlinks one.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
}

void CancelCurrentRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  CancelTimerCounted(port, &port->ReadRequestTotalTimer);
  port->ReadTimerDeadline = 0;
  // With the slot emptied under the lock, ServeRead finds at its next look that the read is no
  // longer its own and leaves without completing it.
  port->CurrentReadIrp = nullptr;
  // Bytes already copied into the request are dropped with it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
}

void TotalReadTimeoutDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  {
    CancelLock lock;
    // An expiry can run late, when its read has ended or another is current, so the deadline is
    // checked again.
    if (port->CurrentReadIrp != nullptr && TotalTimeoutReached(port->ReadTimerDeadline)) {
      port->ReadTimedOut = 1;
    }
  }
  DpcDone(port);
}

}  // namespace vsplink
