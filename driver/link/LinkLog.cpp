/*
 * Turns link events into single lines on the standard error. A line first passes Admit, which
 * keeps the port's counters under the cancel spin lock; only an admitted line is formatted and
 * written, after that lock is released. LogConnectFailure picks the wording by status and goes
 * through the same limit.
 */
#include "driver/link/LinkLog.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>

#include "driver/port/CancelLock.h"
#include "driver/port/PortExtension.h"

namespace vsplink {
namespace {

// 60000 ms x 10000 = 600,000,000 units of 100 ns, the unit of KeQueryInterruptTime; the cast makes
// the product 64-bit.
constexpr ULONGLONG kWindow = static_cast<ULONGLONG>(kLinkLogWindowMs) * 10000;

// Whether the line may go out now, and how many were held back before it.
bool Admit(PortExtension* port, ULONG* heldBack) {
  const ULONGLONG now = KeQueryInterruptTime();
  CancelLock lock;
  LinkLogLimit& limit = port->LogLimit;
  // A window opens with its first line and does not slide: if ten lines between 0 and 5 s use up
  // the burst, an eleventh at 30 s is only counted, and one at 60 s opens the next window.
  // HeldBack survives the change, so that line reports 1.
  if (limit.Lines == 0 || now - limit.WindowStart >= kWindow) {
    limit.WindowStart = now;
    limit.Lines = 0;
  }
  const bool admitted = limit.Lines < kLinkLogBurst;
  if (admitted) {
    ++limit.Lines;
    *heldBack = limit.HeldBack;
    limit.HeldBack = 0;
  } else {
    ++limit.HeldBack;
  }
  return admitted;
}

}  // namespace

void LinkLog(PortExtension* port, LinkLogLevel level, const char* format, ...) {
  ULONG heldBack = 0;
  if (!Admit(port, &heldBack)) return;
  char name[kPortNameChars] = {};
  // Stops one short of the array, whose zero fill then ends the name.
  for (size_t i = 0; i + 1 < kPortNameChars && port->PortName[i] != 0; ++i) {
    name[i] = static_cast<char>(port->PortName[i] & 0x7F);
  }
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (heldBack != 0) {
    std::fprintf(stderr, "<%d>vsplink: %s: %s (%u earlier line(s) held back)\n", level, name, text,
                 static_cast<unsigned>(heldBack));
  } else {
    std::fprintf(stderr, "<%d>vsplink: %s: %s\n", level, name, text);
  }
}

AddressText RemoteText(const TA_IP_ADDRESS& address) {
  TA_IP_ADDRESS copy;
  RtlCopyMemory(&copy, &address, sizeof copy);
  AddressText out{};
  const ULONG host = ntohl(copy.Address);
  std::snprintf(out.text, sizeof out.text, "%u.%u.%u.%u:%u", (host >> 24) & 0xFF,
                (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF,
                static_cast<unsigned>(ntohs(copy.Port)));
  return out;
}

void LogConnectFailure(PortExtension* port, const TA_IP_ADDRESS& address, NTSTATUS status,
                       ULONG limitMs, LinkLogLevel level) {
  const AddressText where = RemoteText(address);
  const char* to = where.text;
  switch (status) {
    case STATUS_CONNECTION_REFUSED:
      LinkLog(port, level, "connection refused by %s", to);
      return;
    case STATUS_IO_TIMEOUT:
      LinkLog(port, level, "no answer from %s within %u ms", to, static_cast<unsigned>(limitMs));
      return;
    case STATUS_HOST_UNREACHABLE:
      LinkLog(port, level, "host unreachable: %s", to);
      return;
    case STATUS_NETWORK_UNREACHABLE:
      LinkLog(port, level, "network unreachable: %s", to);
      return;
    case STATUS_CONNECTION_RESET:
      LinkLog(port, level, "connection reset by %s", to);
      return;
    case STATUS_ACCESS_DENIED:
      LinkLog(port, level, "connection to %s not permitted on this host", to);
      return;
    case STATUS_INSUFFICIENT_RESOURCES:
      LinkLog(port, level, "no socket left for a connection to %s", to);
      return;
    default:
      LinkLog(port, level, "cannot connect to %s", to);
      return;
  }
}

}  // namespace vsplink
