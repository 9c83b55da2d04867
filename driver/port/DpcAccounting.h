// Counting of armed timers and queued DPCs in PendingDpcCount (1 when idle), so that removal
// can tell when no deferred work of the port is left.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Arms the timer; an already armed timer stays counted once.
void SetTimerCounted(PortExtension* port, PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// Cancels the timer; TRUE when it was armed (its count is given back).
BOOLEAN CancelTimerCounted(PortExtension* port, PKTIMER timer);
// Queues the DPC; an already queued DPC stays counted once.
void QueueDpcCounted(PortExtension* port, PKDPC dpc);
// Takes a DPC out of the queue; TRUE when it was queued (its count is given back).
BOOLEAN RemoveQueuedDpcCounted(PortExtension* port, PKDPC dpc);
// The last step of every DPC routine of the port.
void DpcDone(PortExtension* port);

}  // namespace vsplink
