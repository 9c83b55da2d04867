// Registry configuration: the driver-wide values read at load and the per-port values read from
// the port's device key at creation and at every open.
#pragma once

#include "driver/platform/io.h"
#include "driver/port/PortExtension.h"

namespace vsplink {

inline constexpr size_t kConfigPortNameChars = 16;

// Per-port values of one read, in this order; copied into the port afterwards.
struct PortConfig {
  ULONG IPAddress;  // first octet most significant; 0 = ask the local name service
  ULONG TransmissionMode;
  ULONG FIFO;
  ULONG DataPort;
  ULONG CommandPort;
  ULONG COMNO;
  ULONG FastFlush;
  ULONG NetTimeOut;
  ULONG SessionRecovery;
  ULONG ReturnError;
  ULONG EnableSecure;
  ULONG KeepSecureConn;
  WCHAR PortName[kConfigPortNameChars];  // "COM<n>", built from COMNO
};

inline constexpr ULONG kHighestComNumber = 256;

// Fills the driver-wide values (computer name, FQDNPort, SecureTCPPort). Fails only when the
// computer-name buffer cannot be allocated.
NTSTATUS ReadDriverParameters(PDRIVER_OBJECT driverObject, PUNICODE_STRING serviceKeyPath);

// Reads the port's values from its device key into `config` (zero-filled by the caller).
NTSTATUS ReadPortConfig(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                        PortConfig* config);

// Reads one value of at most `destinationSize` bytes into `destination`; longer data is not
// copied. Returns the query's status.
NTSTATUS ReadRegistryDword(HANDLE key, PCWSTR valueName, PVOID destination, ULONG destinationSize);

// Copies the values every open takes over into the port.
void CopyPortConfig(PortExtension* port, const PortConfig& config);

}  // namespace vsplink
