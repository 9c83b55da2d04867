// Serial control requests: size rules, then the requests that go to a queue (immediate character,
// wait mask, purge, the private read codes). Every other code is refused.
#include "driver/port/DeviceControl.h"

#include "driver/port/Admission.h"
#include "driver/port/Purge.h"
#include "driver/port/Queue.h"
#include "driver/port/Read.h"
#include "driver/port/WaitMask.h"
#include "driver/port/Write.h"

namespace vsplink {
namespace {

NTSTATUS Complete(PortExtension* port, PIRP irp, NTSTATUS status) {
  CompleteRequest(irp, status, 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

ULONG InputValue(PIRP irp) {
  return *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  const ULONG in = parameters.InputBufferLength;
  const ULONG out = parameters.OutputBufferLength;
  switch (parameters.IoControlCode) {
    case IOCTL_SERIAL_IMMEDIATE_CHAR: {
      if (in < 1) return Complete(port, irp, STATUS_BUFFER_TOO_SMALL);
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      port->ImmediateCharCount++;
      IoReleaseCancelSpinLock(irql);
      return EnqueueOrStart(port, irp, &port->TransmitWorker.Requests, &port->CurrentWriteIrp,
                            StartWrite);
    }
    case IOCTL_SERIAL_SET_WAIT_MASK:
      if (in < sizeof(ULONG)) return Complete(port, irp, STATUS_BUFFER_TOO_SMALL);
      if (InputValue(irp) >= SERIAL_EV_INVALID) {
        return Complete(port, irp, STATUS_INVALID_PARAMETER);
      }
      return EnqueueOrStart(port, irp, &port->MaskQueue, &port->CurrentMaskIrp, StartMask);
    case IOCTL_SERIAL_WAIT_ON_MASK:
      if (out < sizeof(ULONG)) return Complete(port, irp, STATUS_BUFFER_TOO_SMALL);
      return EnqueueOrStart(port, irp, &port->MaskQueue, &port->CurrentMaskIrp, StartMask);
    case IOCTL_SERIAL_PURGE: {
      if (in < sizeof(ULONG)) return Complete(port, irp, STATUS_BUFFER_TOO_SMALL);
      const ULONG flags = InputValue(irp);
      if (flags == 0 || flags >= SERIAL_PURGE_INVALID) {
        return Complete(port, irp, STATUS_INVALID_PARAMETER);
      }
      return EnqueueOrStart(port, irp, &port->PurgeQueue, &port->CurrentPurgeIrp, StartPurge);
    }
    case IOCTL_PORT_READ_TO_CHAR:
      if (in != 1) return Complete(port, irp, STATUS_BUFFER_TOO_SMALL);
      return QueueReadRequest(port, irp);
    case IOCTL_PORT_PEEK:
      return QueueReadRequest(port, irp);
    default:
      return Complete(port, irp, STATUS_INVALID_PARAMETER);
  }
}

}  // namespace vsplink
