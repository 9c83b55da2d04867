// Power requests the port makes of the power manager.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Requests a device power state for the port's physical device object and waits until the
// request has completed.
NTSTATUS RequestDevicePower(PortExtension* port, DEVICE_POWER_STATE state);

}  // namespace vsplink
