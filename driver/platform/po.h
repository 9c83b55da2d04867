// Power manager: power requests to device stacks and the device's recorded power state.
#pragma once

#include "driver/platform/io.h"

using PREQUEST_POWER_COMPLETE = void (*)(PDEVICE_OBJECT deviceObject, UCHAR minorFunction,
                                         POWER_STATE powerState, PVOID context,
                                         PIO_STATUS_BLOCK ioStatus);

// Sends a new power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER for a device power state,
// IRP_MN_WAIT_WAKE for a system state) to the top of the stack of the physical device object
// `deviceObject`. `completionFunction` (may be null) runs when the request completes, possibly
// before this call returns; the request is freed after it. `irp` (may be null) receives the
// request, e.g. to cancel a wait-wake with IoCancelIrp. Returns STATUS_PENDING once sent;
// STATUS_INVALID_PARAMETER_2 for another minor, STATUS_INVALID_PARAMETER for a device that is
// not a physical device object, STATUS_INSUFFICIENT_RESOURCES when no request can be allocated.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp);

// Passes a power request down (same as IoCallDriver).
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Lets the next power request through (counted for tests, nothing else to do here).
void PoStartNextPowerIrp(PIRP irp);
// Records the device's new power state and returns the one recorded before
// (PowerSystemWorking / PowerDeviceD0 when nothing was recorded yet).
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);

// Ours, for tests and the host's power manager.
POWER_STATE PoGetRecordedPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type);
ULONG PoStartNextPowerIrpCount();
// Builds a power request (SET_POWER or QUERY_POWER; `type` says whether `state` is a system or a
// device state), sends it to the top of the stack of `physicalDeviceObject` and waits for its
// completion; returns the final status.
NTSTATUS PoSendPowerRequestAndWait(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                                   POWER_STATE_TYPE type, POWER_STATE state,
                                   POWER_ACTION shutdownType = PowerActionNone);
