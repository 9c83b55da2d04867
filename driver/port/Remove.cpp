// Releasing a port's resources on stop and removal, and the final teardown.
#include "driver/platform/pool.h"
#include "driver/port/DpcAccounting.h"
#include "driver/port/Driver.h"
#include "driver/port/Wmi.h"

namespace vsplink {

// Ends the port's timers, DPCs and workers, in that order. An expiring kernel timer queues its
// DPC, so a DPC taken out before its timer was cancelled could be queued again. With
// keepSessionWorker set, StopWorkers skips SessionWorker, which must then be stopped separately,
// as RemovePort does.
void ReleasePortResources(PortExtension* port, bool keepSessionWorker) {
  CancelTimerCounted(port, &port->ReadRequestTotalTimer);
  CancelTimerCounted(port, &port->WriteRequestTotalTimer);
  RemoveQueuedDpcCounted(port, &port->CompleteWriteDpc);
  RemoveQueuedDpcCounted(port, &port->TotalWriteTimeoutDpc);
  RemoveQueuedDpcCounted(port, &port->TotalReadTimeoutDpc);
  RemoveQueuedDpcCounted(port, &port->CommWaitDpc);
  StopWorkers(port, keepSessionWorker);
}

void RemovePort(PortExtension* port) {
  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  const bool surpriseRemoved = (port->PnpAcceptFlags & PNP_ACCEPT_SURPRISE_REMOVED) != 0;
  const bool stopped = (port->DeviceFlags & DEVICE_FLAG_STOPPED) != 0;
  KeReleaseSpinLock(&port->FlagsLock, irql);

  if (!surpriseRemoved) {
    // A stop has already ended the workers, so a stopped port skips this, but its names and WMI
    // registration still have to go.
    if (!stopped) ReleasePortResources(port);
    DeregisterWmi(port);
    RemovePortNames(port);
  } else {
    // The surprise removal kept it for the close of a handle that was still open.
    StopWorker(&port->SessionWorker);
  }
  IoDetachDevice(port->LowerDeviceObject);
  if (port->DeviceName.Buffer != nullptr) ExFreePoolWithTag(port->DeviceName.Buffer, kPoolTag);
  if (port->SymbolicLinkName.Buffer != nullptr) {
    ExFreePoolWithTag(port->SymbolicLinkName.Buffer, kPoolTag);
  }
  port->DeviceName = UNICODE_STRING{};
  port->SymbolicLinkName = UNICODE_STRING{};
  // Last, because a device extension is freed along with its device object.
  IoDeleteDevice(port->DeviceObject);
}

}  // namespace vsplink
