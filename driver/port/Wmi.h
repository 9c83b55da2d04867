// The port's WMI registration and its serial data blocks.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

inline constexpr ULONG kWmiGuidCount = 6;

// The data-block GUIDs in index order: port name, comm data, hardware data, performance data,
// properties, and the DTR/RTS and handshake state.
const GUID& WmiGuid(ULONG index);

// WmiCommData from the port's current settings.
void FillWmiCommData(PortExtension* port);

// Fills the port's WMI library context (the six blocks and the callbacks below) and registers
// the port with WMI.
NTSTATUS RegisterWmi(PortExtension* port);
void DeregisterWmi(PortExtension* port);

// The WMI library's callbacks (WmiDispatch.cpp).
// - Registration, answered to the library: instances belong to the physical device object; the
//   registry path is the driver's service key; the MOF resource is named "MofResource".
// The data-block callbacks complete the request (WmiCompleteRequest) and return its status:
NTSTATUS QueryWmiRegInfo(PDEVICE_OBJECT deviceObject, PULONG regFlags, PUNICODE_STRING instanceName,
                         PUNICODE_STRING* registryPath, PUNICODE_STRING mofResourceName,
                         PDEVICE_OBJECT* pdo);
// - A copy of block `guidIndex` (0 to 5); a buffer too small gives STATUS_BUFFER_TOO_SMALL and
//   the size needed, block 0 without a port name STATUS_INSUFFICIENT_RESOURCES, another index
//   STATUS_WMI_GUID_NOT_FOUND.
NTSTATUS QueryWmiDataBlock(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex,
                           ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray,
                           ULONG bufferAvail, PUCHAR buffer);
// - Every block is read-only: STATUS_INVALID_DEVICE_REQUEST (STATUS_WMI_GUID_NOT_FOUND for an
//   index outside 0 to 5).
NTSTATUS SetWmiDataBlock(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex,
                         ULONG instanceIndex, ULONG bufferSize, PUCHAR buffer);
NTSTATUS SetWmiDataItem(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                        ULONG dataItemId, ULONG bufferSize, PUCHAR buffer);

}  // namespace vsplink
