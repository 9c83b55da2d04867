// Plug and Play requests: start and removal of the port; everything else goes down the stack.
#include "driver/port/Admission.h"
#include "driver/port/Cancel.h"
#include "driver/port/Driver.h"

namespace vsplink {
namespace {

NTSTATUS SignalStartDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassDown(PortExtension* port, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(port->LowerDeviceObject, irp);
  ReleaseRequest(port);
  return status;
}

NTSTATUS StartDevice(PortExtension* port, PIRP irp) {
  KEVENT started;
  KeInitializeEvent(&started, SynchronizationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalStartDone, &started, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(port->LowerDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  if (NT_SUCCESS(status)) status = StartPort(port);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

NTSTATUS RemoveDevice(PortExtension* port, PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  port->PnpAcceptFlags |= PNP_ACCEPT_REMOVING;
  KeReleaseSpinLock(&port->FlagsLock, irql);

  CancelEverything(port);
  irp->IoStatus.Status = STATUS_SUCCESS;
  PassDown(port, irp);

  // Give up the idle count and wait for the requests still in the port.
  if (InterlockedDecrement(&port->PendingIrpCount) != 0) {
    KeWaitForSingleObject(&port->PendingIrpEvent, Executive, KernelMode, FALSE, nullptr);
  }
  RemovePort(port);
  return STATUS_SUCCESS;
}

// A pending stop is called off: the port runs on, and the requests held meanwhile go on.
NTSTATUS CancelStop(PortExtension* port, PIRP irp) {
  if (port->PnpState == PNP_STATE_STOP_PENDING) {
    port->PnpState = PNP_STATE_STARTED;
    KIRQL irql;
    KeAcquireSpinLock(&port->FlagsLock, &irql);
    port->PnpAcceptFlags &= ~PNP_ACCEPT_STOPPING;
    KeReleaseSpinLock(&port->FlagsLock, irql);
    RedispatchHeldRequests(port);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(port, irp);
}

}  // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  const NTSTATUS admitted = AdmitRequest(port, irp);
  if (!NT_SUCCESS(admitted)) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return admitted;
  }
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return StartDevice(port, irp);
    case IRP_MN_REMOVE_DEVICE:
      return RemoveDevice(port, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return CancelStop(port, irp);
    default:
      return PassDown(port, irp);
  }
}

}  // namespace vsplink
