// Starting a port once the lower driver has started its device.
#include "driver/link/TcpProvider.h"
#include "driver/link/Workers.h"
#include "driver/port/Admission.h"
#include "driver/port/Driver.h"
#include "driver/port/Power.h"
#include "driver/port/Read.h"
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

// Starts the five workers in order with `start`; when one fails, those started are stopped.
bool StartWorkers(PortExtension* port, bool (*start)(LinkWorker*, WorkerRoutine)) {
  for (size_t i = 0; i < std::size(kWorkers); ++i) {
    LinkWorker& worker = port->*kWorkers[i].Worker;
    worker.Port = port;
    if (!start(&worker, kWorkers[i].Routine)) {
      for (size_t j = 0; j < i; ++j) StopWorker(&(port->*kWorkers[j].Worker));
      return false;
    }
  }
  return true;
}

}  // namespace

void StopWorkers(PortExtension* port, bool keepSessionWorker) {
  for (const WorkerSlot& slot : kWorkers) {
    if (keepSessionWorker && slot.Worker == &PortExtension::SessionWorker) continue;
    StopWorker(&(port->*slot.Worker));
  }
}

NTSTATUS StartPort(PortExtension* port) {
  OpenTcpProvider();

  if (port->DevicePowerState != PowerDeviceD0) {
    const NTSTATUS status = RequestDevicePower(port, PowerDeviceD0);
    if (!NT_SUCCESS(status)) return status;
  }

  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  const ULONG deviceFlags = port->DeviceFlags;
  KeReleaseSpinLock(&port->FlagsLock, irql);
  // Whether the port has started before, the device flags tell in every Plug and Play state.
  const bool firstStart = (deviceFlags & DEVICE_FLAG_STARTED) == 0;
  if (firstStart) {
    if (!StartWorkers(port, StartWorker)) return STATUS_INSUFFICIENT_RESOURCES;
    CreatePortNames(port);  // logs its own failures; the port works without its names
  } else if ((deviceFlags & DEVICE_FLAG_STOPPED) != 0) {
    // A stop ended the workers; names and WMI registration stayed.
    if (!StartWorkers(port, StartWorkerThread)) return STATUS_INSUFFICIENT_RESOURCES;
  }

  FillWmiCommData(port);
  port->WmiPerfData = SERIAL_WMI_PERF_DATA{};

  if (firstStart) {
    IoGetConfigurationInformation()->SerialCount++;
    RegisterWmi(port);
  }

  port->PnpState = PNP_STATE_STARTED;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  port->PnpAcceptFlags = 0;
  port->DeviceFlags = (port->DeviceFlags | DEVICE_FLAG_STARTED) & ~DEVICE_FLAG_STOPPED;
  KeReleaseSpinLock(&port->FlagsLock, irql);
  // Requests held while a stop was pending go on now that the port runs again.
  RedispatchHeldRequests(port);
  return STATUS_SUCCESS;
}

}  // namespace vsplink
