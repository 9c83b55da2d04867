// Cancellation of a port's queued, current and held requests.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Cancels every request waiting in `queue`, then the current one (a current request without a
// cancel routine is in a worker's hands and is only marked cancelled).
void CancelQueueAndCurrent(PortExtension* port, PLIST_ENTRY queue, PIRP* currentSlot);

// Cancel routine of requests held while a stop is pending; entered with the cancel spin lock
// held, releases it.
void CancelHeldRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

// Cancel routine of requests waiting in the write, mask and purge queues: gives back a write's
// (or immediate character's) share of TotalCharsQueued. Entered with the cancel spin lock held,
// releases it.
void CancelQueuedRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

// Completes every request waiting on the read queue with STATUS_CANCELLED (not the current one).
void CancelQueuedReads(PortExtension* port);

// Cancels the pending wait-on-mask, if there is one.
void CancelPendingWait(PortExtension* port);
// Cancels everything the port holds: the four queues with their current requests, the pending
// wait-on-mask, the wait-wake request and the held requests.
void CancelEverything(PortExtension* port);

}  // namespace vsplink
