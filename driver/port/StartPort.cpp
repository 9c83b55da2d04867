// Starting a port once the lower driver has started its device.
#include "driver/link/TcpProvider.h"
#include "driver/link/Workers.h"
#include "driver/port/Admission.h"
#include "driver/port/Driver.h"
#include "driver/port/Power.h"
#include "driver/port/Wmi.h"

namespace vsplink {
namespace {

struct WorkerSlot {
  LinkWorker PortExtension::*Worker;
  WorkerRoutine Routine;
};

// In order of creation; stopped in the same order.
constexpr WorkerSlot kWorkers[] = {
    {&PortExtension::SessionWorker, SessionWorkerRoutine},
    {&PortExtension::TransmitWorker, TransmitWorkerRoutine},
    {&PortExtension::ReadWorker, ReadWorkerRoutine},
    {&PortExtension::ReceiveWorker, ReceiveWorkerRoutine},
    {&PortExtension::MonitorWorker, MonitorWorkerRoutine},
};

bool StartWorkers(PortExtension* port) {
  for (size_t i = 0; i < std::size(kWorkers); ++i) {
    LinkWorker& worker = port->*kWorkers[i].Worker;
    worker.Port = port;
    if (!StartWorker(&worker, kWorkers[i].Routine)) {
      for (size_t j = 0; j < i; ++j) StopWorker(&(port->*kWorkers[j].Worker));
      return false;
    }
  }
  return true;
}

}  // namespace

void StopWorkers(PortExtension* port) {
  for (const WorkerSlot& slot : kWorkers) StopWorker(&(port->*slot.Worker));
}

NTSTATUS StartPort(PortExtension* port) {
  OpenTcpProvider();

  if (port->DevicePowerState != PowerDeviceD0) {
    const NTSTATUS status = RequestDevicePower(port, PowerDeviceD0);
    if (!NT_SUCCESS(status)) return status;
  }

  const bool firstStart = port->PnpState == PNP_STATE_ADDED;
  if (firstStart) {
    if (!StartWorkers(port)) return STATUS_INSUFFICIENT_RESOURCES;
    CreatePortNames(port);  // logs its own failures; the port works without its names
  }

  FillWmiCommData(port);
  port->WmiPerfData = SERIAL_WMI_PERF_DATA{};

  if (firstStart) {
    IoGetConfigurationInformation()->SerialCount++;
    RegisterWmi(port);
  }

  port->PnpState = PNP_STATE_STARTED;
  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  port->PnpAcceptFlags = 0;
  port->DeviceFlags |= DEVICE_FLAG_STARTED;
  KeReleaseSpinLock(&port->FlagsLock, irql);
  // Requests held while a stop was pending go on now that the port runs again.
  RedispatchHeldRequests(port);
  return STATUS_SUCCESS;
}

}  // namespace vsplink
