// Plug and Play requests: start, stop and removal of the port, the queries that precede them,
// the device's capabilities; everything else goes down the stack.
#include "driver/link/Session.h"
#include "driver/port/Admission.h"
#include "driver/port/Cancel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Delay.h"
#include "driver/port/Driver.h"
#include "driver/port/Power.h"
#include "driver/port/Wmi.h"

namespace vsplink {
namespace {

NTSTATUS SignalLowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request to the lower driver and waits until it has finished with it; the request is
// the port's again afterwards. Returns the lower driver's status.
NTSTATUS CallLowerAndWait(PortExtension* port, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, SynchronizationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalLowerDone, &done, TRUE, TRUE, TRUE);
  const NTSTATUS status = IoCallDriver(port->LowerDeviceObject, irp);
  if (status != STATUS_PENDING) return status;
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Hands the request to the lower driver with the stack location as it is.
NTSTATUS SendDown(PortExtension* port, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(port->LowerDeviceObject, irp);
}

NTSTATUS PassDown(PortExtension* port, PIRP irp) {
  const NTSTATUS status = SendDown(port, irp);
  ReleaseRequest(port);
  return status;
}

// For a request the port has handled: its status is success on the way down.
NTSTATUS SucceedAndPassDown(PortExtension* port, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(port, irp);
}

// The same after WaitForIdle, which has taken the request's own admission count already.
NTSTATUS SucceedAndSendDown(PortExtension* port, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  return SendDown(port, irp);
}

NTSTATUS CompleteHere(PortExtension* port, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

// Sets and clears bits of PnpAcceptFlags under FlagsLock.
void ChangeAcceptFlags(PortExtension* port, ULONG set, ULONG clear) {
  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  port->PnpAcceptFlags = (port->PnpAcceptFlags | set) & ~clear;
  KeReleaseSpinLock(&port->FlagsLock, irql);
}

ULONG DeviceFlagsOf(PortExtension* port) {
  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  const ULONG flags = port->DeviceFlags;
  KeReleaseSpinLock(&port->FlagsLock, irql);
  return flags;
}

bool IsOpen(PortExtension* port) {
  return port->PortOpen == 1;
}

// The state a port returns to when a query for its removal is called off: the one it had
// before the query, which the device flags still tell.
ULONG StateBeforeRemoveQuery(PortExtension* port) {
  const ULONG flags = DeviceFlagsOf(port);
  if ((flags & DEVICE_FLAG_STARTED) == 0) return PNP_STATE_ADDED;
  return (flags & DEVICE_FLAG_STOPPED) != 0 ? PNP_STATE_STOPPED : PNP_STATE_STARTED;
}

LONG HeldRequestCount(PortExtension* port) {
  CancelLock lock;
  LONG held = 0;
  for (PLIST_ENTRY entry = port->StalledIrpQueue.Flink; entry != &port->StalledIrpQueue;
       entry = entry->Flink) {
    ++held;
  }
  return held;
}

// WaitForIdle for the stop: waits until no request is admitted but the caller's own and those
// held for the next start, and takes the caller's own count as WaitForIdle does. Held requests
// keep the count of their admission until they are re-dispatched or cancelled, so waiting for
// all of them would wait for the start that follows this stop.
void WaitForIdleButHeld(PortExtension* port) {
  if (HeldRequestCount(port) == 0) {
    // None can be added: a stop is no longer pending.
    WaitForIdle(port);
    return;
  }
  for (;;) {
    // The count first: a held request leaves the queue before it gives its count back, so a
    // count that matches the queue read after it has no other request in it.
    const LONG admitted = ReadAcquire(&port->PendingIrpCount) - 2;  // idle count, this request
    if (admitted <= HeldRequestCount(port)) break;
    DelayMs(10);
  }
  InterlockedDecrement(&port->PendingIrpCount);
}

// The device is going away: an open port's link is closed now, as a close would, so that no
// worker is left waiting on the network when the workers stop. The handle stays open until
// its close, which then finds the link closed already.
void CloseLinkForRemoval(PortExtension* port) {
  ExAcquireFastMutex(&port->CloseMutex);
  if (IsOpen(port)) {
    UnderCancelLock([&] { port->OpenCloseFlags |= CLOSE_IN_PROGRESS; });
    CloseSession(port);
    UnderCancelLock([&] { port->OpenCloseFlags &= ~CLOSE_IN_PROGRESS; });
  }
  ExReleaseFastMutex(&port->CloseMutex);
}

NTSTATUS StartDevice(PortExtension* port, PIRP irp) {
  NTSTATUS status = CallLowerAndWait(port, irp);
  if (NT_SUCCESS(status)) status = StartPort(port);
  return CompleteHere(port, irp, status);
}

NTSTATUS QueryRemove(PortExtension* port, PIRP irp) {
  ExAcquireFastMutex(&port->OpenMutex);
  if (IsOpen(port)) {
    ExReleaseFastMutex(&port->OpenMutex);
    return CompleteHere(port, irp, STATUS_DEVICE_BUSY);
  }
  port->PnpState = PNP_STATE_REMOVE_PENDING;
  ChangeAcceptFlags(port, PNP_ACCEPT_REMOVING, 0);
  ExReleaseFastMutex(&port->OpenMutex);
  return SucceedAndPassDown(port, irp);
}

NTSTATUS CancelRemove(PortExtension* port, PIRP irp) {
  // A refused query left the state as it was; otherwise the state before the query comes back
  // (a stopped or never started port must not take opens it has no workers for).
  if (port->PnpState == PNP_STATE_REMOVE_PENDING) port->PnpState = StateBeforeRemoveQuery(port);
  ChangeAcceptFlags(port, 0, PNP_ACCEPT_REMOVING);
  return SucceedAndPassDown(port, irp);
}

NTSTATUS RemoveDevice(PortExtension* port, PIRP irp) {
  ChangeAcceptFlags(port, PNP_ACCEPT_REMOVING, 0);
  CancelEverything(port);
  SucceedAndPassDown(port, irp);

  // Give up the idle count and wait for the requests still in the port.
  if (InterlockedDecrement(&port->PendingIrpCount) != 0) {
    KeWaitForSingleObject(&port->PendingIrpEvent, Executive, KernelMode, FALSE, nullptr);
  }
  CloseLinkForRemoval(port);
  RemovePort(port);
  return STATUS_SUCCESS;
}

NTSTATUS QueryStop(PortExtension* port, PIRP irp) {
  if (port->PnpState != PNP_STATE_STARTED) return PassDown(port, irp);
  ExAcquireFastMutex(&port->OpenMutex);
  if (IsOpen(port)) {
    ExReleaseFastMutex(&port->OpenMutex);
    return CompleteHere(port, irp, STATUS_DEVICE_BUSY);
  }
  port->PnpState = PNP_STATE_STOP_PENDING;
  ChangeAcceptFlags(port, PNP_ACCEPT_STOPPING, 0);
  ExReleaseFastMutex(&port->OpenMutex);
  return SucceedAndPassDown(port, irp);
}

// A pending stop is called off: the port runs on, and the requests held meanwhile go on.
NTSTATUS CancelStop(PortExtension* port, PIRP irp) {
  if (port->PnpState == PNP_STATE_STOP_PENDING) {
    port->PnpState = PNP_STATE_STARTED;
    ChangeAcceptFlags(port, 0, PNP_ACCEPT_STOPPING);
    RedispatchHeldRequests(port);
  }
  return SucceedAndPassDown(port, irp);
}

// The port's workers stop; requests held while the stop was pending stay held until the next
// start re-dispatches them (or a removal cancels them).
NTSTATUS StopDevice(PortExtension* port, PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  port->DeviceFlags |= DEVICE_FLAG_STOPPED;
  port->PnpAcceptFlags = (port->PnpAcceptFlags | PNP_ACCEPT_STOPPED) & ~PNP_ACCEPT_STOPPING;
  KeReleaseSpinLock(&port->FlagsLock, irql);
  port->PnpState = PNP_STATE_STOPPED;
  // An armed wake holds a count of its own; a stopped port has nothing to wake.
  CancelWaitWake(port);
  WaitForIdleButHeld(port);
  ReleasePortResources(port);
  return SucceedAndSendDown(port, irp);
}

NTSTATUS QueryCapabilities(PortExtension* port, PIRP irp) {
  const NTSTATUS status = CallLowerAndWait(port, irp);
  PDEVICE_CAPABILITIES capabilities =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  // The record is the lower driver's answer only when it succeeded.
  if (NT_SUCCESS(status) && capabilities != nullptr) {
    port->DeviceStateMap[PowerSystemUnspecified] = PowerDeviceUnspecified;
    port->DeviceStateMap[PowerSystemWorking] = PowerDeviceD0;
    for (int state = PowerSystemSleeping1; state <= PowerSystemShutdown; ++state) {
      port->DeviceStateMap[state] = capabilities->DeviceState[state];
    }
    port->SystemWake = capabilities->SystemWake;
    port->DeviceWake = capabilities->DeviceWake;
  }
  return CompleteHere(port, irp, status);
}

// The device is gone: everything the port holds is released at once, its link closed and its
// names removed. The session worker stays until the removal, so that the close of a handle
// still open runs as usual.
NTSTATUS SurpriseRemoval(PortExtension* port, PIRP irp) {
  ChangeAcceptFlags(port, PNP_ACCEPT_SURPRISE_REMOVED, 0);
  CancelEverything(port);
  WaitForIdle(port);
  CloseLinkForRemoval(port);
  if ((DeviceFlagsOf(port) & DEVICE_FLAG_STOPPED) == 0) {
    ReleasePortResources(port, /*keepSessionWorker=*/true);
  }
  DeregisterWmi(port);
  RemovePortNames(port);
  return SucceedAndSendDown(port, irp);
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
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return QueryRemove(port, irp);
    case IRP_MN_REMOVE_DEVICE:
      return RemoveDevice(port, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return CancelRemove(port, irp);
    case IRP_MN_STOP_DEVICE:
      return StopDevice(port, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      return QueryStop(port, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return CancelStop(port, irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return QueryCapabilities(port, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return SurpriseRemoval(port, irp);
    default:
      return PassDown(port, irp);
  }
}

}  // namespace vsplink
