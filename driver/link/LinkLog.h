// What an operator should see of a port's link (connects, refusals, losses, reconnections),
// written to the standard error as "<level>vsplink: COM5: text" with the syslog level prefix
// that journald reads. At most kLinkLogBurst lines per port in kLinkLogWindowMs; a line after a
// quiet spell says how many were held back. Called from worker threads, never from the
// provider's event thread.
#pragma once

#include "driver/platform/ntdef.h"
#include "driver/platform/tcp.h"

namespace vsplink {

struct PortExtension;

inline constexpr ULONG kLinkLogBurst = 10;
inline constexpr ULONG kLinkLogWindowMs = 60000;

// Rate limit of one port; zero-filled is a fresh window. Under the cancel spin lock.
struct LinkLogLimit {
  ULONGLONG WindowStart;  // interrupt time, 100-ns units
  ULONG Lines;            // written in this window
  ULONG HeldBack;         // not written since the last line that was
};

enum LinkLogLevel : int { kLinkError = 3, kLinkWarning = 4, kLinkInfo = 6 };

void LinkLog(PortExtension* port, LinkLogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// "10.0.0.5:950" of a channel's remote address (network byte order inside).
struct AddressText {
  char text[24];
};
AddressText RemoteText(const TA_IP_ADDRESS& address);

// A failed connect in words: "connection refused by 10.0.0.5:950", "no answer from …".
void LogConnectFailure(PortExtension* port, const TA_IP_ADDRESS& address, NTSTATUS status,
                       ULONG limitMs, LinkLogLevel level);

}  // namespace vsplink
