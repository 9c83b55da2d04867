// The names that make a port visible: its symbolic link, its device-map value and its
// device interface.
#include "driver/platform/pool.h"
#include "driver/platform/registry.h"
#include "driver/port/Driver.h"
#include "driver/port/EventLog.h"
#include "driver/port/MessageTable.h"

namespace vsplink {
namespace {

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Room for 128 characters and a NUL; the longest link name, "\DosDevices\COM256", needs 18
// characters, 36 bytes, plus the NUL.
constexpr USHORT kLinkBufferBytes = 256 + sizeof(WCHAR);

// Takes only strings whose buffer came from pool under kPoolTag. Emptying the string makes a
// second call harmless and leaves it ready to be appended to again.
void FreeString(UNICODE_STRING* string) {
  if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, kPoolTag);
  *string = UNICODE_STRING{};
}

void LogNoResources(PortExtension* port) {
  WriteEventLogEntry(port->DeviceObject, port->DriverObject, VSP_EVENT_INSUFFICIENT_RESOURCES,
                     nullptr, nullptr);
}

}  // namespace

// Either every name exists on return or those made so far are taken back. DeviceName and PortName
// must be filled in beforehand, and the paged allocations and registry calls need PASSIVE_LEVEL.
NTSTATUS CreatePortNames(PortExtension* port) {
  UNICODE_STRING portName;
  RtlInitUnicodeString(&portName, port->PortName);
  // Length leaves out the NUL: "COM3" gives 8 bytes, so the string buffer and the registry value
  // below each take 10.
  const USHORT portNameBytes = portName.Length;
  port->PortNameString.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, portNameBytes + sizeof(WCHAR), kPoolTag));
  if (port->PortNameString.Buffer == nullptr) {
    LogNoResources(port);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  port->PortNameString.MaximumLength = portNameBytes + sizeof(WCHAR);
  // RtlAppendUnicodeToString writes at Length, so PortNameString must arrive with Length 0; the
  // zeroed buffer ensures a terminating NUL.
  RtlZeroMemory(port->PortNameString.Buffer, port->PortNameString.MaximumLength);
  RtlAppendUnicodeToString(&port->PortNameString, port->PortName);

  port->SymbolicLinkName.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kLinkBufferBytes, kPoolTag));
  if (port->SymbolicLinkName.Buffer == nullptr) {
    LogNoResources(port);
    FreeString(&port->PortNameString);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  port->SymbolicLinkName.MaximumLength = kLinkBufferBytes;
  port->SymbolicLinkName.Length = 0;
  RtlZeroMemory(port->SymbolicLinkName.Buffer, kLinkBufferBytes);
  RtlAppendUnicodeToString(&port->SymbolicLinkName, u"\\");
  RtlAppendUnicodeToString(&port->SymbolicLinkName, u"DosDevices");
  RtlAppendUnicodeToString(&port->SymbolicLinkName, u"\\");
  RtlAppendUnicodeToString(&port->SymbolicLinkName, port->PortName);

  NTSTATUS status = IoCreateSymbolicLink(&port->SymbolicLinkName, &port->DeviceName);
  if (NT_SUCCESS(status)) port->CreatedSymbolicLink = TRUE;

  NTSTATUS mapStatus = STATUS_SUCCESS;
  if (NT_SUCCESS(status)) {
    // The value is named after the device and holds the port name, for example "\Device\VSPlink0"
    // = "COM3". The device name is passed as a bare pointer, so its buffer must end in a NUL.
    mapStatus = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM",
                                      port->DeviceName.Buffer, REG_SZ, port->PortName,
                                      static_cast<ULONG>(portNameBytes + sizeof(WCHAR)));
    status = mapStatus;
  }

  // By now status holds the first failure of the link or the device-map value, so the interface is
  // registered only when both exist.
  if (NT_SUCCESS(status)) {
    port->CreatedSerialCommEntry = TRUE;
    // Registration allocates InterfaceLinkName's buffer. If only the enabling fails, that non-null
    // buffer tells the undo below that there is an interface name to free.
    status = IoRegisterDeviceInterface(port->LowerDeviceObject, &GUID_DEVINTERFACE_COMPORT, nullptr,
                                       &port->InterfaceLinkName);
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&port->InterfaceLinkName, TRUE);
  } else {
    WriteEventLogEntry(port->DeviceObject, port->DriverObject, VSP_EVENT_SYMBOLIC_LINK_FAILED,
                       &port->DeviceName, nullptr);
  }
  if (NT_SUCCESS(status)) return STATUS_SUCCESS;

  // Undo in reverse order.
  if (port->InterfaceLinkName.Buffer != nullptr) {
    IoSetDeviceInterfaceState(&port->InterfaceLinkName, FALSE);
    RtlFreeUnicodeString(&port->InterfaceLinkName);
  }
  if (port->CreatedSerialCommEntry) {
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->DeviceName.Buffer);
    port->CreatedSerialCommEntry = FALSE;
  }
  if (port->CreatedSymbolicLink) {
    IoDeleteSymbolicLink(&port->SymbolicLinkName);
    port->CreatedSymbolicLink = FALSE;
  }
  // The link's string is freed only now because IoDeleteSymbolicLink above still needs it.
  FreeString(&port->SymbolicLinkName);
  FreeString(&port->PortNameString);
  if (status == STATUS_INSUFFICIENT_RESOURCES) LogNoResources(port);
  return status;
}

// Can be called again: each step is guarded by a flag or buffer that it clears, so a second call
// finds nothing to do.
void RemovePortNames(PortExtension* port) {
  if (port->CreatedSymbolicLink) {
    if (port->InterfaceLinkName.Buffer != nullptr) {
      IoSetDeviceInterfaceState(&port->InterfaceLinkName, FALSE);
      RtlFreeUnicodeString(&port->InterfaceLinkName);
    }
    IoDeleteSymbolicLink(&port->SymbolicLinkName);
    port->CreatedSymbolicLink = FALSE;
  }
  FreeString(&port->PortNameString);
  if (port->CreatedSerialCommEntry) {
    const NTSTATUS status =
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->DeviceName.Buffer);
    if (!NT_SUCCESS(status)) {
      WriteEventLogEntry(port->DeviceObject, port->DriverObject, VSP_EVENT_DEVICE_MAP_DELETE_FAILED,
                         &port->DeviceName, nullptr);
    }
    // Cleared even when the delete failed, so a failure is logged once and not retried.
    port->CreatedSerialCommEntry = FALSE;
  }
}

}  // namespace vsplink
