/*
 * Opens a port for one user at a time. The request takes fresh settings and the TCP provider, then
 * under OpenMutex passes admission, claims OpenCount and waits for power before the session worker
 * makes the connection. PortOpen tells afterwards whether that worked. Each failure after the
 * claim must lower OpenCount again, or the port would refuse all later opens.
 */
#include <algorithm>
#include <atomic>

#include "driver/link/CommandChannel.h"
#include "driver/link/TcpProvider.h"
#include "driver/link/Workers.h"
#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Configuration.h"
#include "driver/port/Delay.h"
#include "driver/port/DriverGlobals.h"
#include "driver/port/OpenClose.h"
#include "driver/port/Receive.h"

namespace vsplink {
namespace {

// For failures before admission, when neither OpenMutex nor an admission is held.
NTSTATUS Finish(PIRP irp, NTSTATUS status) {
  CompleteRequest(irp, status, 0, IO_NO_INCREMENT);
  return status;
}

// Ends an admitted open that did not get the port.
NTSTATUS Refuse(PortExtension* port, PIRP irp, NTSTATUS status) {
  ExReleaseFastMutex(&port->OpenMutex);
  CompleteRequest(irp, status, 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

bool PoweredUp(PortExtension* port) {
  // Read atomically, as the state can change in another thread while WaitForPowerUp polls it.
  return std::atomic_ref<ULONG>(port->DevicePowerState).load() == PowerDeviceD0;
}

// A powered-down port gets NetTimeOut to come back, in steps of 10 ms.
bool WaitForPowerUp(PortExtension* port) {
  // A NetTimeOut of 5000 gives 500 steps; one below 10 would give 0 and is raised to a single
  // step.
  const ULONG steps = std::max<ULONG>(port->NetTimeOut / 10, 1);
  for (ULONG i = 0; i < steps && !PoweredUp(port); ++i) DelayMs(10);
  return PoweredUp(port);
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  if (port->PnpState != PNP_STATE_STARTED) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);

  // Every open takes the registry's current values, even when some cannot be read.
  PortConfig config{};
  ReadPortConfig(port->DriverObject, port->PhysicalDeviceObject, &config);
  CopyPortConfig(port, config);

  switch (OpenTcpProvider()) {
    case 0:
      return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    case 1:
      deviceObject->StackSize += Globals.TcpDeviceObject->StackSize;
      deviceObject->AlignmentRequirement = Globals.TcpDeviceObject->AlignmentRequirement;
      break;
    default:
      break;
  }
  SetCommandTimeout(port);

  ExAcquireFastMutex(&port->OpenMutex);
  const NTSTATUS admitted = AdmitRequest(port, irp);
  // A pending request is no longer this routine's: it is neither completed nor released here, only
  // the mutex is.
  if (admitted == STATUS_PENDING) {
    ExReleaseFastMutex(&port->OpenMutex);
    return admitted;
  }
  if (admitted != STATUS_SUCCESS) return Refuse(port, irp, admitted);

  // A second open raises the count from 1 to 2, sees that it is not the first, restores 1 and is
  // denied.
  if (InterlockedIncrement(&port->OpenCount) != 1) {
    InterlockedDecrement(&port->OpenCount);
    return Refuse(port, irp, STATUS_ACCESS_DENIED);
  }
  if (!PoweredUp(port) && !WaitForPowerUp(port)) {
    InterlockedDecrement(&port->OpenCount);
    return Refuse(port, irp, STATUS_ACCESS_DENIED);
  }

  RunInSessionWorker(port, irp, OPEN_IN_PROGRESS);

  NTSTATUS status = STATUS_SUCCESS;
  if (port->PortOpen != 1) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    InterlockedDecrement(&port->OpenCount);
  }
  ExReleaseFastMutex(&port->OpenMutex);
  CompleteRequest(irp, status, 0, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
  // Failed opens clear the flag too. It has to be down before WakeReceiver, or the woken worker
  // would still hold back.
  UnderCancelLock([&] { port->OpenCloseFlags &= ~OPEN_IN_PROGRESS; });
  // The receive worker keeps off the data channel while an open is in progress.
  if (status == STATUS_SUCCESS) WakeReceiver(port);
  return status;
}

}  // namespace vsplink
