#include "driver/port/Write.h"

#include "driver/link/Workers.h"
#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/DpcAccounting.h"
#include "driver/port/Queue.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"
#include "driver/port/TotalTimeout.h"
#include "driver/port/WaitMask.h"

namespace vsplink {
namespace {

// The bytes a write or immediate character carries.
ULONG LengthOf(PIRP irp) {
  return IsImmediateCharRequest(irp) ? 1
                                     : IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
}

SERIAL_TIMEOUTS CopyTimeouts(PortExtension* port) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  const SERIAL_TIMEOUTS timeouts = port->Timeouts;
  KeReleaseSpinLock(&port->ControlLock, irql);
  return timeouts;
}

// The current request, a write or immediate character, is taken up: it completes at once
// (returns false, status in the request) or now waits for the link (returns true, pending).
// Cancel lock held.
bool TakeUpWrite(PortExtension* port, PIRP irp, const SERIAL_TIMEOUTS& timeouts) {
  const bool immediate = IsImmediateCharRequest(irp);
  const ULONG length = LengthOf(irp);
  port->TotalCharsQueued -= length;
  port->WriteLength = length;
  port->WriteCurrentChar = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  irp->IoStatus.Information = 0;

  NTSTATUS refused = STATUS_SUCCESS;
  if (irp->Cancel) {
    refused = STATUS_CANCELLED;
  } else if (!ChannelConnected(port->DataChannel) && port->ReturnError != 0) {
    refused = STATUS_NETWORK_UNREACHABLE;
  }
  if (refused != STATUS_SUCCESS) {
    port->WriteLength = 0;
    if (immediate) port->ImmediateCharCount--;
    irp->IoStatus.Status = refused;
    return false;
  }

  const ULONG moved = MoveWriteBytesToRing(port);
  if (moved != 0) port->WriteBytesInRing = moved;

  if (port->WriteLength != 0 || (port->TransmissionMode & TRANSMISSION_CLASSICAL) != 0) {
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    port->WriteCancelled = 0;
    port->WriteTimedOut = 0;
    port->WriteLinkReported = 0;
    IoSetCancelRoutine(irp, CancelCurrentWrite);
    ULONGLONG milliseconds = 0;
    const bool timed =
        (timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0) &&
        TotalTimeoutMs(length, timeouts.WriteTotalTimeoutMultiplier,
                       timeouts.WriteTotalTimeoutConstant, &milliseconds);
    port->WriteTimerDeadline = timed ? ArmTotalTimer(port, &port->WriteRequestTotalTimer,
                                                     &port->TotalWriteTimeoutDpc, milliseconds)
                                     : 0;
    port->WritePending = 1;
    return true;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = immediate ? 0 : length;
  if (immediate) port->ImmediateCharCount--;
  port->WritePending = 0;
  port->WriteBytesInRing = 0;
  return false;
}

// Common part of the two write DPCs: finishes the current write when the link has reported on
// it, or (timer) when its total timeout has been reached. A DPC left over from an earlier write
// finds neither and does nothing.
void FinishWriteFromDpc(PortExtension* port, bool timer) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  NTSTATUS status = STATUS_PENDING;
  if (port->CurrentWriteIrp != nullptr) {
    if (port->WriteLinkReported) {
      status = port->WriteLinkStatus;
    } else if (timer && TotalTimeoutReached(port->WriteTimerDeadline)) {
      status = STATUS_TIMEOUT;
    }
  }
  if (status == STATUS_PENDING) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  if (status == STATUS_TIMEOUT) port->WriteTimedOut = 1;
  port->WriteBytesInRing = 0;
  FinishCurrentWrite(port, status, irql);
}

}  // namespace

NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length == 0) {
    CompleteRequest(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_SUCCESS;
  }
  if (IoIsIrpCancelled(irp)) {
    CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_CANCELLED;
  }
  return EnqueueOrStart(port, irp, &port->TransmitWorker.Requests, &port->CurrentWriteIrp,
                        StartWrite);
}

NTSTATUS DispatchFlush(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  if (IoIsIrpCancelled(irp)) {
    CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return STATUS_CANCELLED;
  }
  // A flush does nothing itself: it completes when it reaches the head of the write queue.
  return EnqueueOrStart(port, irp, &port->TransmitWorker.Requests, &port->CurrentWriteIrp,
                        StartWrite);
}

NTSTATUS StartWrite(PortExtension* port) {
  NTSTATUS firstStatus = STATUS_SUCCESS;
  bool first = true;
  // Whatever the writes taken up put into TxRing goes out now: sent by this thread when it may,
  // else by the transmit worker.
  struct Transmit {
    PortExtension* port;
    ~Transmit() { TransmitFromRequester(port); }
  } transmit{port};
  for (;;) {
    const SERIAL_TIMEOUTS timeouts = CopyTimeouts(port);
    NTSTATUS status;
    {
      CancelLock lock;
      PIRP irp = port->CurrentWriteIrp;
      if (irp == nullptr) break;
      if (IsFlushRequest(irp)) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
      } else if (TakeUpWrite(port, irp, timeouts)) {
        // Finished later by the link, a timeout, a cancel or a purge.
        return first ? STATUS_PENDING : firstStatus;
      }
      status = irp->IoStatus.Status;
    }
    if (first) firstStatus = status;
    first = false;
    if (TakeNextWrite(port) == nullptr) break;
  }
  return firstStatus;
}

PIRP TakeNextWrite(PortExtension* port) {
  PLIST_ENTRY queue = &port->TransmitWorker.Requests;
  PIRP next = TakeNextRequest(&port->CurrentWriteIrp, queue, true, port);
  // Flushes that reach the head have nothing left to wait for: consecutive ones finish together.
  while (next != nullptr && IsFlushRequest(next)) {
    next->IoStatus.Status = STATUS_SUCCESS;
    next->IoStatus.Information = 0;
    next = TakeNextRequest(&port->CurrentWriteIrp, queue, true, port);
  }
  if (next == nullptr) {
    CancelLock lock;
    if (port->TotalCharsQueued == 0 && port->WriteLength == 0) {
      RecordWaitEvents(port, SERIAL_EV_TXEMPTY);
    }
  }
  return next;
}

void FinishCurrentWrite(PortExtension* port, NTSTATUS status, KIRQL irql) {
  PIRP irp = port->CurrentWriteIrp;
  if (irp == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  IoSetCancelRoutine(irp, nullptr);
  CancelTimerCounted(port, &port->WriteRequestTotalTimer);
  port->WriteTimerDeadline = 0;
  if (port->WriteLength != 0) {
    irp->IoStatus.Information = IsWriteRequest(irp) ? LengthOf(irp) - port->WriteLength : 0;
    port->WriteLength = 0;
  }
  irp->IoStatus.Status = status;
  if (status == STATUS_CANCELLED) irp->IoStatus.Information = 0;
  if (IsImmediateCharRequest(irp)) port->ImmediateCharCount--;
  // Nothing of this write is left for the link or the DPCs.
  port->WritePending = 0;
  port->WriteLinkReported = 0;
  port->WriteBytesInRing = 0;
  IoReleaseCancelSpinLock(irql);

  if (TakeNextWrite(port) != nullptr) StartWrite(port);
}

void CancelCurrentWrite(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  port->WriteCancelled = 1;
  FinishCurrentWrite(port, STATUS_CANCELLED, irp->CancelIrql);
}

void CompleteWriteDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  FinishWriteFromDpc(port, false);
  DpcDone(port);
}

void TotalWriteTimeoutDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  FinishWriteFromDpc(port, true);
  DpcDone(port);
}

ULONG MoveWriteBytesToRing(PortExtension* port) {
  const ULONG moved = std::min(RingFree(&port->TxRing), port->WriteLength);
  if (moved == 0) return 0;
  RingPut(&port->TxRing, port->WriteCurrentChar, moved);
  port->WriteCurrentChar += moved;
  port->WriteLength -= moved;
  port->PerfStats.TransmittedCount += moved;
  return moved;
}

void QueueWriteCompletion(PortExtension* port) {
  PIRP irp = port->CurrentWriteIrp;
  if (irp == nullptr || !port->WritePending) return;
  port->WritePending = 0;
  irp->IoStatus.Information = IsWriteRequest(irp) ? LengthOf(irp) - port->WriteLength : 0;
  port->WriteLinkReported = 1;
  if (port->WriteLength == 0) {
    port->WriteLinkStatus = STATUS_SUCCESS;
    QueueDpcCounted(port, &port->CompleteWriteDpc);
  } else {
    port->WriteLinkStatus = STATUS_TIMEOUT;
    QueueDpcCounted(port, &port->TotalWriteTimeoutDpc);
  }
}

}  // namespace vsplink
