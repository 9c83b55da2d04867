// The command-channel operations the purge sends to the device server. Each returns a signed
// result: 0 or more is success, a negative value names the failing step (−2: the channel could
// not be reserved).
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// FlushRemote `which`, and the `side` of PurgeWithReport.
inline constexpr ULONG kRemoteReceive = 0;
inline constexpr ULONG kRemoteTransmit = 1;
inline constexpr ULONG kRemoteBoth = 2;

// Flushes the device's receive (0), transmit (1) or both (2) buffers.
LONG FlushRemote(PortExtension* port, ULONG which);
// Asks the device to purge one side and report its remaining transmit and receive counts,
// waiting up to `waitMs` for the report.
LONG PurgeWithReport(PortExtension* port, ULONG side, PULONG receiveCount, PULONG transmitCount,
                     ULONG waitMs);
// Ends a purge begun with PurgeWithReport.
LONG EndPurge(PortExtension* port);

}  // namespace vsplink
