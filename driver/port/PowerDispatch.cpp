// Power requests to the port: device power changes (a port open at power-down loses its link
// and gets it back at D0), system power changes turned into device requests, power queries,
// and the wait-wake request the port arms for itself.
#include <atomic>
#include <cstring>
#include <utility>

#include "driver/link/Session.h"
#include "driver/platform/po.h"
#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Driver.h"
#include "driver/port/Power.h"

namespace vsplink {
namespace {

// The state a request carries, as a number: a request may carry a value outside the enumeration.
ULONG StateValue(const POWER_STATE& state) {
  static_assert(sizeof(POWER_STATE) == sizeof(ULONG));
  ULONG value;
  std::memcpy(&value, &state, sizeof value);
  return value;
}

ULONG CurrentDevicePower(PortExtension* port) {
  return std::atomic_ref<ULONG>(port->DevicePowerState).load();
}

void SetDevicePowerField(PortExtension* port, DEVICE_POWER_STATE state) {
  std::atomic_ref<ULONG>(port->DevicePowerState).store(state);
}

bool WakeArmed(PortExtension* port) {
  return UnderCancelLock([&] { return port->PendingWakeIrp != nullptr; });
}

// A wake is armed, or the port is to arm one at its next power-down.
bool WakeArmedOrEnabled(PortExtension* port) {
  return WakeArmed(port) || port->WaitWakeEnabled != 0;
}

NTSTATUS PassPowerDown(PortExtension* port, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = PoCallDriver(port->LowerDeviceObject, irp);
  ReleaseRequest(port);
  return status;
}

NTSTATUS CompletePower(PortExtension* port, PIRP irp, NTSTATUS status) {
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

NTSTATUS SignalPowerIrpEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(&static_cast<PortExtension*>(context)->PowerIrpEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Back to D0: the lower driver powers up first, then an open port that a power-down closed is
// connected again.
NTSTATUS PowerUp(PortExtension* port, PIRP irp, POWER_STATE state) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalPowerIrpEvent, port, TRUE, TRUE, TRUE);
  PoCallDriver(port->LowerDeviceObject, irp);
  // The completion routine runs in every case, also when the lower driver finished at once:
  // waiting here always consumes its signal.
  KeWaitForSingleObject(&port->PowerIrpEvent, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  if (NT_SUCCESS(status)) {
    SetDevicePowerField(port, PowerDeviceD0);
    if (port->PnpState == PNP_STATE_STARTED) ResumeSession(port);
    PoSetPowerState(port->DeviceObject, DevicePowerState, state);
  }
  return CompletePower(port, irp, status);
}

// D1, D2 or D3: the port counts as D3 whatever was asked, and an open port's link goes down
// (the channels stay open for the return to D0).
NTSTATUS PowerDown(PortExtension* port, PIRP irp, POWER_STATE state) {
  if (port->WaitWakeEnabled != 0) ArmWaitWake(port);
  PoSetPowerState(port->DeviceObject, DevicePowerState, state);
  // Powered down before the link goes, so that the monitor does not rebuild it.
  SetDevicePowerField(port, PowerDeviceD3);
  if (port->PortOpen == 1) {
    std::atomic_ref<UCHAR>(port->ClosedByPowerDown).store(1);
    DisconnectLink(port);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassPowerDown(port, irp);
}

NTSTATUS SetDevicePower(PortExtension* port, PIRP irp, POWER_STATE state) {
  const ULONG value = StateValue(state);
  if (value != CurrentDevicePower(port)) {
    switch (value) {
      case PowerDeviceD0:
        return PowerUp(port, irp, state);
      case PowerDeviceD1:
      case PowerDeviceD2:
      case PowerDeviceD3:
        return PowerDown(port, irp, state);
      default:
        break;
    }
  }
  return PassPowerDown(port, irp);
}

DEVICE_POWER_STATE DeviceStateFor(ULONG systemState) {
  switch (systemState) {
    case PowerSystemUnspecified:
      return PowerDeviceUnspecified;
    case PowerSystemWorking:
      return PowerDeviceD0;
    default:  // sleeping, hibernate, shutdown
      return PowerDeviceD3;
  }
}

// As the power policy owner the port follows the system into its power states with a device
// request of its own, unless an armed wake needs more power than the new state gives.
NTSTATUS SetSystemPower(PortExtension* port, PIRP irp, POWER_STATE state) {
  const ULONG value = StateValue(state);
  if (port->OwnsPowerPolicy == 1 && value <= POWER_SYSTEM_MAXIMUM) {
    const DEVICE_POWER_STATE mapped = DeviceStateFor(value);
    PoSetPowerState(port->DeviceObject, SystemPowerState, state);
    const bool wanted = mapped < CurrentDevicePower(port) || !WakeArmedOrEnabled(port) ||
                        port->DeviceWake >= static_cast<ULONG>(mapped);
    // An unspecified state names no device state to go to.
    if (mapped != PowerDeviceUnspecified && wanted) {
      POWER_STATE device;
      device.DeviceState = mapped;
      PoRequestPowerIrp(port->PhysicalDeviceObject, IRP_MN_SET_POWER, device, nullptr, nullptr,
                        nullptr);
    }
  }
  return PassPowerDown(port, irp);
}

// A device state too low for an armed wake is refused.
NTSTATUS QueryPower(PortExtension* port, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.Power.Type == DevicePowerState && WakeArmedOrEnabled(port) &&
      port->DeviceWake < StateValue(stack->Parameters.Power.State)) {
    return CompletePower(port, irp, STATUS_INVALID_DEVICE_STATE);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassPowerDown(port, irp);
}

// One wait-wake request, shared by ArmWaitWake and the request's completion, which may run
// before PoRequestPowerIrp has returned; the last of the two frees it.
struct WakeArming {
  PortExtension* Port;
  PIRP Irp;           // the request, as PoRequestPowerIrp hands it out
  LONG References;    // the arming call and the completion
  BOOLEAN Completed;  // under the cancel spin lock
};

void DropArming(WakeArming* arming) {
  if (InterlockedDecrement(&arming->References) == 0) ExFreePoolWithTag(arming, kPoolTag);
}

void WaitWakeCompleted(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                       PIO_STATUS_BLOCK ioStatus) {
  auto* arming = static_cast<WakeArming*>(context);
  PortExtension* port = arming->Port;
  {
    CancelLock lock;
    arming->Completed = TRUE;
    if (port->PendingWakeIrp == arming->Irp) port->PendingWakeIrp = nullptr;
  }
  if (NT_SUCCESS(ioStatus->Status)) {
    // The wake has come: back to the working state.
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoRequestPowerIrp(port->PhysicalDeviceObject, IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr);
  }
  ReleaseRequest(port);
  DropArming(arming);
}

}  // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  const NTSTATUS admitted = AdmitRequest(port, irp);
  if (admitted == STATUS_PENDING) return admitted;  // held until the pending stop ends
  if (admitted != STATUS_SUCCESS) {
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return admitted;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState) {
        return SetDevicePower(port, irp, stack->Parameters.Power.State);
      }
      return SetSystemPower(port, irp, stack->Parameters.Power.State);
    case IRP_MN_QUERY_POWER:
      return QueryPower(port, irp);
    default:
      return PassPowerDown(port, irp);
  }
}

NTSTATUS ArmWaitWake(PortExtension* port) {
  if (WakeArmed(port) || port->SystemWake <= PowerSystemWorking ||
      port->DeviceWake == PowerDeviceUnspecified) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  auto* arming =
      static_cast<WakeArming*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WakeArming), kPoolTag));
  if (arming == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *arming = WakeArming{port, nullptr, 2, FALSE};

  InterlockedIncrement(&port->PendingIrpCount);
  POWER_STATE wake;
  wake.SystemState = static_cast<SYSTEM_POWER_STATE>(port->SystemWake);
  const NTSTATUS status = PoRequestPowerIrp(port->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, wake,
                                            WaitWakeCompleted, arming, &arming->Irp);
  if (status != STATUS_PENDING) {
    // Never sent: no completion comes.
    ReleaseRequest(port);
    ExFreePoolWithTag(arming, kPoolTag);
    return status;
  }
  // A request the bus refused at once has completed already and must not be kept.
  UnderCancelLock([&] {
    if (!arming->Completed) port->PendingWakeIrp = arming->Irp;
  });
  DropArming(arming);
  return status;
}

void CancelWaitWake(PortExtension* port) {
  // IoCancelIrp takes the cancel spin lock itself.
  PIRP wake = UnderCancelLock([&] { return std::exchange(port->PendingWakeIrp, nullptr); });
  if (wake != nullptr) IoCancelIrp(wake);
}

}  // namespace vsplink
