// The driver-wide record, zero-filled at load.
#pragma once

#include "driver/platform/io.h"

namespace vsplink {

inline constexpr USHORT kComputerNameBufferBytes = 64;
inline constexpr ULONG kDefaultFQDNPort = 39999;
inline constexpr ULONG kDefaultSecureTCPPort = 40001;

struct DriverGlobals {
  UNICODE_STRING ComputerName;  // sent to device servers; length 0 when unreadable
  ULONG FQDNPort;               // local name service
  ULONG SecureTCPPort;          // local secure-connection service
  BOOLEAN TcpDeviceOpen;        // 1 while TcpDeviceObject is referenced
  PDEVICE_OBJECT TcpDeviceObject;
  LARGE_INTEGER CommandPollInterval;  // one command-reply poll step
  ULONG CommandPollCount;             // poll steps in one command timeout
};

extern DriverGlobals Globals;

}  // namespace vsplink
