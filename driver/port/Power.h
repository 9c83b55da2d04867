// Power requests the port makes of the power manager (its power dispatch is in Driver.h).
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Requests a device power state for the port's physical device object and waits until the
// request has completed.
NTSTATUS RequestDevicePower(PortExtension* port, DEVICE_POWER_STATE state);

// Asks the bus to wake the system from SystemWake: requests a wait-wake and keeps it in
// PendingWakeIrp while it waits; a wake that comes brings the port back to D0. The armed wake
// holds an admission count until it completes. STATUS_INVALID_DEVICE_STATE when one is armed
// already or the device cannot wake the system (SystemWake at most working, DeviceWake
// unspecified); otherwise the status of the request.
NTSTATUS ArmWaitWake(PortExtension* port);

// Cancels an armed wait-wake, if there is one.
void CancelWaitWake(PortExtension* port);

}  // namespace vsplink
