/*
 * Turns registry values into driver-wide globals and per-port settings. The driver-wide read fills
 * Globals directly and falls back to defaults for whatever it cannot get. The per-port read walks
 * two tables that pair a value name with a PortConfig member: a failed query of a required value
 * ends the read, while one of an optional value selects its default. That read touches only the
 * caller's PortConfig, and CopyPortConfig moves the result into the port as a separate step, so a
 * failed read leaves the port's settings as they were.
 */
#include "driver/port/Configuration.h"

#include <cstring>
#include <iterator>

#include "driver/platform/pool.h"
#include "driver/platform/registry.h"
#include "driver/port/DriverGlobals.h"
#include "driver/port/EventLog.h"
#include "driver/port/MessageTable.h"

namespace vsplink {
namespace {

// A value counts as read unless the query failed outright: data longer than the destination
// only draws an overflow warning, and then nothing is copied.
bool ValueRead(NTSTATUS status) {
  // NT_SUCCESS would be too strict here, because it is false for warnings as well as errors.
  return !NT_ERROR(status);
}

// One optional setting. Field is a pointer to member, so a single loop can fill different members
// of whichever PortConfig it is given.
struct OptionalValue {
  PCWSTR Name;
  ULONG PortConfig::*Field;
  ULONG Default;
};

constexpr OptionalValue kOptionalValues[] = {
    {u"TransmissionMode", &PortConfig::TransmissionMode, 0},
    {u"FIFO", &PortConfig::FIFO, 0},
    {u"FastFlush", &PortConfig::FastFlush, 1},
    {u"SessionRecovery", &PortConfig::SessionRecovery, 1},
    {u"ReturnError", &PortConfig::ReturnError, 0},
    {u"NetTimeOut", &PortConfig::NetTimeOut, 5000},
    {u"EnableSecure", &PortConfig::EnableSecure, 0},
    {u"KeepSecureConn", &PortConfig::KeepSecureConn, 1},
};

struct RequiredValue {
  PCWSTR Name;
  ULONG PortConfig::*Field;
};

// These have no default: if a query fails for one of them, ReadPortConfig returns that status and
// the port gets no configuration.
constexpr RequiredValue kRequiredValues[] = {
    {u"IPAddress", &PortConfig::IPAddress},
    {u"COMNO", &PortConfig::COMNO},
    {u"DataPort", &PortConfig::DataPort},
    {u"CommandPort", &PortConfig::CommandPort},
};

// Appends the decimal number to "COM" and ends the string by hand, since a counted string need not
// carry a terminator. For 12, Length is 10 bytes, so the zero goes to index 5. Even a ten-digit
// number gives 13 characters, which leaves room for it in the 16.
void BuildPortName(ULONG comNumber, WCHAR (&portName)[kConfigPortNameChars]) {
  UNICODE_STRING name{0, sizeof(portName), portName};
  RtlAppendUnicodeToString(&name, u"COM");
  WCHAR digits[12];
  UNICODE_STRING number{0, sizeof(digits), digits};
  RtlIntegerToUnicodeString(comNumber, 10, &number);
  RtlAppendUnicodeStringToString(&name, &number);
  portName[name.Length / sizeof(WCHAR)] = 0;
}

}  // namespace

NTSTATUS ReadDriverParameters(PDRIVER_OBJECT driverObject, PUNICODE_STRING serviceKeyPath) {
  Globals.ComputerName.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, kComputerNameBufferBytes, kPoolTag));
  if (Globals.ComputerName.Buffer == nullptr) {
    WriteEventLogEntry(nullptr, driverObject, VSP_EVENT_INSUFFICIENT_RESOURCES, nullptr, nullptr);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Globals.ComputerName.Length = 0;
  Globals.ComputerName.MaximumLength = kComputerNameBufferBytes;
  RtlZeroMemory(Globals.ComputerName.Buffer, kComputerNameBufferBytes);

  // The second, zeroed entry ends the table. With the DIRECT flag the name is written into the
  // buffer already set up in Globals.ComputerName, which is why MaximumLength must be set before
  // the query.
  RTL_QUERY_REGISTRY_TABLE nameQuery[2] = {};
  nameQuery[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  nameQuery[0].Name = const_cast<PWSTR>(u"ComputerName");
  nameQuery[0].EntryContext = &Globals.ComputerName;
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"ComputerName\\ActiveComputerName",
                                         nameQuery, nullptr, nullptr))) {
    // A failed query leaves an empty name and is not treated as an error.
    Globals.ComputerName.Length = 0;
  }

  // Set before the path is allocated, so that the early return below still leaves usable ports.
  Globals.FQDNPort = kDefaultFQDNPort;
  Globals.SecureTCPPort = kDefaultSecureTCPPort;
  // "<service key>\Parameters" in a buffer of the path's length plus 26 bytes.
  const USHORT pathBytes = static_cast<USHORT>(serviceKeyPath->Length + 26);
  UNICODE_STRING parametersPath{
      0, pathBytes, static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, pathBytes, kPoolTag))};
  if (parametersPath.Buffer == nullptr) {
    // Nothing to query without the path: the defaults stand.
    WriteEventLogEntry(nullptr, driverObject, VSP_EVENT_INSUFFICIENT_RESOURCES, nullptr, nullptr);
    return STATUS_SUCCESS;
  }
  // RtlQueryRegistryValues takes the path as a zero-terminated string. The suffix uses 22 of the
  // 26 extra bytes, and the zeroed rest supplies the terminator.
  RtlZeroMemory(parametersPath.Buffer, pathBytes);
  RtlCopyUnicodeString(&parametersPath, serviceKeyPath);
  RtlAppendUnicodeToString(&parametersPath, u"\\Parameters");

  ULONG defaultFqdn = kDefaultFQDNPort;
  ULONG defaultSecure = kDefaultSecureTCPPort;
  // Two values and a zeroed end entry. The Default fields make the query itself store the default
  // when a value is absent.
  RTL_QUERY_REGISTRY_TABLE portQuery[3] = {};
  portQuery[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  portQuery[0].Name = const_cast<PWSTR>(u"FQDNPort");
  portQuery[0].EntryContext = &Globals.FQDNPort;
  portQuery[0].DefaultType = REG_DWORD;
  portQuery[0].DefaultData = &defaultFqdn;
  portQuery[0].DefaultLength = sizeof(ULONG);
  portQuery[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
  portQuery[1].Name = const_cast<PWSTR>(u"SecureTCPPort");
  portQuery[1].EntryContext = &Globals.SecureTCPPort;
  portQuery[1].DefaultType = REG_DWORD;
  portQuery[1].DefaultData = &defaultSecure;
  portQuery[1].DefaultLength = sizeof(ULONG);
  // RTL_REGISTRY_OPTIONAL allows for a missing Parameters key, and the status is ignored because
  // the globals already hold their defaults.
  RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, parametersPath.Buffer,
                         portQuery, nullptr, nullptr);
  ExFreePoolWithTag(parametersPath.Buffer, kPoolTag);
  return STATUS_SUCCESS;
}

NTSTATUS ReadRegistryDword(HANDLE key, PCWSTR valueName, PVOID destination, ULONG destinationSize) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  const ULONG nameBytes = name.Length + sizeof(WCHAR);
  // Room for the fixed header, the name and the data, as the full-information form returns all
  // three in one block. For "FIFO" and a ULONG that is 10 + 4 + 24 = 38 bytes.
  const ULONG scratchBytes = nameBytes + destinationSize + 24;
  auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(
      ExAllocatePoolWithTag(PagedPool, scratchBytes, kPoolTag));
  if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  ULONG resultLength = 0;
  const NTSTATUS status =
      ZwQueryValueKey(key, &name, KeyValueFullInformation, info, scratchBytes, &resultLength);
  // DataOffset counts from the start of the block. The length check protects the destination,
  // because the slack in the scratch buffer can let slightly longer data through with a success
  // status. Shorter data overwrites only the leading bytes.
  if (NT_SUCCESS(status) && info->DataLength <= destinationSize) {
    RtlCopyMemory(destination, reinterpret_cast<PUCHAR>(info) + info->DataOffset, info->DataLength);
  }
  ExFreePoolWithTag(info, kPoolTag);
  return status;
}

NTSTATUS ReadPortConfig(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                        PortConfig* config) {
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(physicalDeviceObject, PLUGPLAY_REGKEY_DEVICE,
                                            STANDARD_RIGHTS_READ, &key);
  if (!NT_SUCCESS(status)) return status;

  for (const RequiredValue& value : kRequiredValues) {
    status = ReadRegistryDword(key, value.Name, &(config->*value.Field), sizeof(ULONG));
    if (!ValueRead(status)) {
      ZwClose(key);
      return status;
    }
  }
  for (const OptionalValue& value : kOptionalValues) {
    status = ReadRegistryDword(key, value.Name, &(config->*value.Field), sizeof(ULONG));
    if (!ValueRead(status)) config->*value.Field = value.Default;
  }

  // Checked before the name is built, so accepted ports run from COM1 to COM256. A COMNO that was
  // too long to copy is still the caller's zero and is turned down here too.
  if (config->COMNO == 0 || config->COMNO > kHighestComNumber) {
    WriteEventLogEntry(nullptr, driverObject, VSP_EVENT_REGISTRY_ERROR, nullptr, nullptr);
    ZwClose(key);
    return STATUS_UNSUCCESSFUL;
  }
  BuildPortName(config->COMNO, config->PortName);
  ZwClose(key);
  return STATUS_SUCCESS;
}

// PortName is the one member not carried over. No lock is taken here.
void CopyPortConfig(PortExtension* port, const PortConfig& config) {
  port->IPAddress = config.IPAddress;
  port->COMNO = config.COMNO;
  port->TransmissionMode = config.TransmissionMode;
  port->FIFO = config.FIFO;
  port->DataPort = config.DataPort;
  port->CommandPort = config.CommandPort;
  port->FastFlush = config.FastFlush;
  port->NetTimeOut = config.NetTimeOut;
  port->SessionRecovery = config.SessionRecovery;
  port->ReturnError = config.ReturnError;
  port->EnableSecure = config.EnableSecure;
  port->KeepSecureConn = config.KeepSecureConn;
}

}  // namespace vsplink
