// Serial control requests (IRP_MJ_DEVICE_CONTROL) and the internal serial requests of other
// kernel components (IRP_MJ_INTERNAL_DEVICE_CONTROL).
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace vsplink
