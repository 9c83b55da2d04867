/*
 * Turns the power manager's asynchronous device power request into a blocking call: the completion
 * callback signals an event on which the requesting thread waits.
 */
#include "driver/port/Power.h"

#include "driver/platform/po.h"

namespace vsplink {
namespace {

struct PowerWait {
  KEVENT Done;
  NTSTATUS Status;
};

void PowerRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                          PIO_STATUS_BLOCK ioStatus) {
  auto* wait = static_cast<PowerWait*>(context);
  wait->Status = ioStatus->Status;
  KeSetEvent(&wait->Done, IO_NO_INCREMENT, FALSE);
}

}  // namespace

NTSTATUS RequestDevicePower(PortExtension* port, DEVICE_POWER_STATE state) {
  PowerWait wait{};
  KeInitializeEvent(&wait.Done, NotificationEvent, FALSE);
  POWER_STATE powerState;
  powerState.DeviceState = state;
  const NTSTATUS status = PoRequestPowerIrp(port->PhysicalDeviceObject, IRP_MN_SET_POWER,
                                            powerState, PowerRequestComplete, &wait, nullptr);
  // Any other status means no request was sent and the callback will not run, so waiting would
  // never end. Once pending, the wait also keeps the stack-held PowerWait alive for the callback.
  if (status != STATUS_PENDING) return status;
  KeWaitForSingleObject(&wait.Done, Executive, KernelMode, FALSE, nullptr);
  return STATUS_SUCCESS;
}

}  // namespace vsplink
