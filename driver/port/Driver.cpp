/*
 * Sets up and takes down what all ports share: the Globals record, the TCP provider reference and
 * the dispatch table. Loading creates no device; the system calls AddDevice for that later. The
 * parameters are read before the table is filled, so a failed load leaves with no handler
 * installed.
 */
#include "driver/port/Driver.h"

#include "driver/link/TcpProvider.h"
#include "driver/platform/pool.h"
#include "driver/port/Configuration.h"
#include "driver/port/DeviceControl.h"
#include "driver/port/DriverGlobals.h"
#include "driver/port/OpenClose.h"
#include "driver/port/Read.h"
#include "driver/port/Write.h"

namespace vsplink {

DriverGlobals Globals;

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING serviceKeyPath) {
  // The clearing has to come before OpenTcpProvider: done afterwards it would wipe TcpDeviceObject
  // and lose the reference just taken.
  Globals = DriverGlobals{};
  OpenTcpProvider();  // a missing provider fails the opens, not the load

  const NTSTATUS status = ReadDriverParameters(driverObject, serviceKeyPath);
  if (!NT_SUCCESS(status)) {
    // A driver whose load fails is never unloaded: give the provider reference back now.
    CloseTcpProvider();
    return status;
  }

  // Requests the port does not serve keep the system's handler, which refuses them.
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInformation;
  driverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = DispatchSetInformation;
  driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driverObject->DriverExtension->AddDevice = AddDevice;
  driverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) {
  CloseTcpProvider();
  // The buffer is null when no name was stored, and there is then nothing to free. It must have
  // been allocated from pool with kPoolTag, as the free names that tag. Emptying the string
  // afterwards leaves no pointer to freed memory in Globals.
  if (Globals.ComputerName.Buffer != nullptr) {
    ExFreePoolWithTag(Globals.ComputerName.Buffer, kPoolTag);
    Globals.ComputerName = UNICODE_STRING{};
  }
}

}  // namespace vsplink
