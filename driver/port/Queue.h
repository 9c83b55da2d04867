// The port's request queues: a list of waiting requests beside a current-request slot, both under
// the cancel spin lock. One starter routine per queue serves the current request and takes the
// next ones; requests waiting in a queue always carry a cancel routine.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Serves the current request of a queue (and the ones after it); returns the status of the first
// request it handled.
using StartRoutine = NTSTATUS (*)(PortExtension* port);

inline ULONG ControlCodeOf(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
}
inline bool IsWriteRequest(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE;
}
inline bool IsFlushRequest(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS;
}
inline bool IsImmediateCharRequest(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
         ControlCodeOf(irp) == IOCTL_SERIAL_IMMEDIATE_CHAR;
}
// The bytes a write or immediate character adds to TotalCharsQueued (0 for anything else).
inline ULONG QueuedCharsOf(PIRP irp) {
  if (IsWriteRequest(irp)) return IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  return IsImmediateCharRequest(irp) ? 1 : 0;
}

// Makes the request current and runs `starter` when the queue and the slot are empty; otherwise
// queues it (STATUS_PENDING) or, when it is already cancelled, completes it (STATUS_CANCELLED).
// A write's length (1 for an immediate character) is added to TotalCharsQueued either way.
// Called without the cancel spin lock.
NTSTATUS EnqueueOrStart(PortExtension* port, PIRP irp, PLIST_ENTRY queue, PIRP* currentSlot,
                        StartRoutine starter);

// Replaces the current request by the head of the queue (or none) and returns the new one. When
// `completePrevious` is set, the previous current request is completed afterwards with the
// status and Information already in it (boost 2) and released. Called without the lock.
PIRP TakeNextRequest(PIRP* currentSlot, PLIST_ENTRY queue, bool completePrevious,
                     PortExtension* port);
// The same replacement with the cancel spin lock held, for a starter that hands its current
// request on in the same hold (the slot is never seen empty while the starter goes on).
PIRP TakeNextRequestLocked(PIRP* currentSlot, PLIST_ENTRY queue);

}  // namespace vsplink
