// Writes, immediate characters and flushes: one queue (TransmitWorker.Requests), served strictly
// in order. The port side moves the current write's bytes into TxRing; the transmit worker sends
// them and reports back; the write completes in the dispatch call (high-performance mode, all
// bytes in the ring) or through CompleteWriteDpc, TotalWriteTimeoutDpc, its cancel routine or a
// purge.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchFlush(PDEVICE_OBJECT deviceObject, PIRP irp);

// Starter of the write queue: serves CurrentWriteIrp and the requests after it that finish at
// once. Returns the status of the first request it handled.
NTSTATUS StartWrite(PortExtension* port);

// Completes the current write request (status and Information set by the caller), completes the
// flushes behind it and returns the next write or immediate character, now current (or none;
// then the transmit-empty event is checked).
PIRP TakeNextWrite(PortExtension* port);

// With the cancel spin lock held (taken at `irql`, released here): ends the current write with
// `status` and starts the next one.
void FinishCurrentWrite(PortExtension* port, NTSTATUS status, KIRQL irql);

// Cancel routine of the current write; entered with the cancel spin lock held.
void CancelCurrentWrite(PDEVICE_OBJECT deviceObject, PIRP irp);

void CompleteWriteDpcRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
void TotalWriteTimeoutDpcRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

// For the transmit worker, with the cancel spin lock held:
// Moves as much of the current write as fits from WriteCurrentChar into TxRing (counted as
// transmitted); returns the bytes moved. Who put them there sees that they are sent.
ULONG MoveWriteBytesToRing(PortExtension* port);
// Reports on the pending current write once it has left the port: all of it in the ring and
// sent (success, Information = its length), or lost with bytes still outside the ring
// (STATUS_TIMEOUT, Information = the bytes that reached the ring). Queues CompleteWriteDpc or
// TotalWriteTimeoutDpc accordingly. Nothing happens without a pending current write.
void QueueWriteCompletion(PortExtension* port);

}  // namespace vsplink
