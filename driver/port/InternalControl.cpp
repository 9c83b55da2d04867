// Internal serial requests of other kernel components (IRP_MJ_INTERNAL_DEVICE_CONTROL): wait-wake
// switching, and the basic settings a component puts the port into and restores afterwards.
// Completed with boost 2.
#include <cstring>
#include <utility>

#include "driver/link/CommandChannel.h"
#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/DeviceControl.h"
#include "driver/port/SerialControl.h"

namespace vsplink {
namespace {

SERIAL_BASIC_SETTINGS CurrentBasicSettings(PortExtension* port) {
  SERIAL_BASIC_SETTINGS settings{};
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  settings.Timeouts = port->Timeouts;
  settings.RxFifo = settings.TxFifo = port->FIFO;
  KeReleaseSpinLock(&port->ControlLock, irql);
  settings.HandFlow = UnderCancelLock([&] { return port->HandFlow; });
  return settings;
}

// Takes the timeouts, the handshake and the FIFO mode (low byte of TxFifo) and sends the flow
// control. HandFlow changes under the cancel spin lock, where admission and the receive path
// read it.
void ApplyBasicSettings(PortExtension* port, const SERIAL_BASIC_SETTINGS& settings) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  port->Timeouts = settings.Timeouts;
  port->FIFO = settings.TxFifo & 0xFF;
  KeReleaseSpinLock(&port->ControlLock, irql);
  UnderCancelLock([&] { port->HandFlow = settings.HandFlow; });
  SendFlowControl(port);
}

// Switches wait-wake off and cancels the wake request the port holds, if any (IoCancelIrp takes
// the cancel spin lock itself).
void CancelWaitWake(PortExtension* port) {
  PIRP wake = UnderCancelLock([&] {
    port->WaitWakeEnabled = 0;
    return std::exchange(port->PendingWakeIrp, nullptr);
  });
  if (wake != nullptr) IoCancelIrp(wake);
}

}  // namespace

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  ULONG_PTR information = 0;
  status = STATUS_SUCCESS;
  switch (parameters.IoControlCode) {
    case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
      UnderCancelLock([&] { port->WaitWakeEnabled = 1; });
      break;
    case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
      CancelWaitWake(port);
      break;
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS: {
      if (parameters.OutputBufferLength < sizeof(SERIAL_BASIC_SETTINGS)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      // The caller gets what to restore later; the port then runs without timeouts or handshake.
      const SERIAL_BASIC_SETTINGS current = CurrentBasicSettings(port);
      std::memcpy(buffer, &current, sizeof current);
      information = sizeof current;
      SERIAL_BASIC_SETTINGS basic{};
      basic.RxFifo = basic.TxFifo = 1;
      ApplyBasicSettings(port, basic);
      break;
    }
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS: {
      if (parameters.InputBufferLength < sizeof(SERIAL_BASIC_SETTINGS)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      SERIAL_BASIC_SETTINGS given;
      std::memcpy(&given, buffer, sizeof given);
      ApplyBasicSettings(port, given);
      break;
    }
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  CompleteRequest(irp, status, information, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
  return status;
}

}  // namespace vsplink
