// Reads and the two private read codes: served from RxRing at once when the data are there (the
// fast path), otherwise queued on ReadWorker.Requests for ReadWorker, which applies the serial
// timeout rules.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Consecutive 80-byte fast reads close the fast path once they have taken this many bytes.
inline constexpr ULONG kImmediateReadRunLimit = 1024;
inline constexpr ULONG kImmediateReadRunLength = 80;
// ReadWorker's poll period.
inline constexpr ULONG kReadPollMs = 10;

NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp);

// Puts IOCTL_PORT_READ_TO_CHAR or IOCTL_PORT_PEEK (admitted, sizes checked) on the read queue
// for ReadWorker; returns STATUS_PENDING (or STATUS_CANCELLED for a cancelled request).
NTSTATUS QueueReadRequest(PortExtension* port, PIRP irp);

// Cancel routine of requests waiting on the read queue; entered with the cancel spin lock held.
void CancelQueuedRead(PDEVICE_OBJECT deviceObject, PIRP irp);
// Cancel routine of the read ReadWorker is serving; entered with the cancel spin lock held.
void CancelCurrentRead(PDEVICE_OBJECT deviceObject, PIRP irp);

// Cancels the IOCTL_PORT_READ_WAITING in progress, if there is one (PASSIVE_LEVEL).
void CancelWaitingRead(PortExtension* port);

// Marks the current read timed out once its total timeout has been reached.
void TotalReadTimeoutDpcRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

// The thread routine of ReadWorker (its context is the LinkWorker).
void ReadWorkerRoutine(PVOID context);

}  // namespace vsplink
