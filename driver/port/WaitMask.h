// Wait-on-mask: SET_WAIT_MASK and WAIT_ON_MASK served from the mask queue, the events the
// receive path, the write path and the device's status reports record, and the completion of the
// pending wait (always by CommWaitDpc or the wait's cancel routine).
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Starter of the mask queue: serves the current SET_WAIT_MASK or WAIT_ON_MASK and every request
// queued behind it. Returns the status of the first one (STATUS_PENDING for a wait that now
// waits for an event, marked pending).
NTSTATUS StartMask(PortExtension* port);

// With the cancel spin lock held: when a wait is pending, hands it HistoryMask (which is then
// cleared) and queues CommWaitDpc to complete it. Without a pending wait the events stay in
// HistoryMask for the next WAIT_ON_MASK.
void SignalWaitEvents(PortExtension* port);

// With the cancel spin lock held: records those of `events` that IsrWaitMask contains and
// signals the wait when any was recorded. The entry point for event sources outside the port
// side (the command channel's status reports: CTS, DSR, RLSD, RING, BREAK, ERR).
void RecordWaitEvents(PortExtension* port, ULONG events);

// DPC routine: completes CurrentWaitIrp with Information 4 (the mask is in its buffer already).
void CommWaitDpcRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

// Cancel routine of the pending wait; entered with the cancel spin lock held, releases it.
void CancelWait(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace vsplink
