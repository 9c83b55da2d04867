// Total timeouts of reads and writes: length × multiplier + constant milliseconds, armed on the
// request's counted timer. The timer's DPC acts only when the request it finds current has
// reached its deadline, so that an expiry left over from an earlier request is harmless.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// length × multiplier + constant in ms (64-bit). False when the result is too large for any
// timer: the request then waits without one.
bool TotalTimeoutMs(ULONG length, ULONG multiplier, ULONG constant, ULONGLONG* milliseconds);

// Arms `timer` (counted) to expire after `milliseconds` and returns the interrupt time of that
// expiry, never 0. A DPC of an earlier expiry still queued is taken out first.
ULONGLONG ArmTotalTimer(PortExtension* port, PKTIMER timer, PKDPC dpc, ULONGLONG milliseconds);

// True when `deadline` (from ArmTotalTimer; 0 = none) has been reached.
bool TotalTimeoutReached(ULONGLONG deadline);

}  // namespace vsplink
