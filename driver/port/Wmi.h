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

NTSTATUS RegisterWmi(PortExtension* port);
void DeregisterWmi(PortExtension* port);

}  // namespace vsplink
