// The driver's entry points and the routines that create, start, name and tear down its ports.
#pragma once

#include "driver/platform/io.h"
#include "driver/port/PortExtension.h"

namespace vsplink {

// Loads the driver: driver-wide values, the TCP provider, the dispatch table.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING serviceKeyPath);
void DriverUnload(PDRIVER_OBJECT driverObject);

// Creates the port object of a port device and attaches it to the device's stack.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
// Creates and initialises one port object named `deviceName`.
NTSTATUS CreatePortDevice(PDRIVER_OBJECT driverObject, PUNICODE_STRING deviceName,
                          PDEVICE_OBJECT* deviceObject);

// Runs after the lower driver has started the device: workers, names, WMI.
NTSTATUS StartPort(PortExtension* port);
// Symbolic link, device-map value and device interface of a port.
NTSTATUS CreatePortNames(PortExtension* port);
void RemovePortNames(PortExtension* port);
// Cancels the port's timers and queued DPCs and stops its worker threads; with
// `keepSessionWorker` (a surprise removal) the session worker runs on until the removal.
void ReleasePortResources(PortExtension* port, bool keepSessionWorker = false);
// Stops the five worker threads in the order they were started; with `keepSessionWorker` all
// but the session worker.
void StopWorkers(PortExtension* port, bool keepSessionWorker = false);
// Final teardown on removal; the device object is gone afterwards.
void RemovePort(PortExtension* port);

// Plug and Play dispatch.
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
// Power dispatch (PowerDispatch.cpp): device and system power changes, power queries; every
// path lets the next power request through before the request leaves the port.
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
// WMI dispatch (WmiDispatch.cpp): hands the request to the WMI library with the port's context;
// requests for other providers go down the stack. Not admitted: it runs in every state.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace vsplink
