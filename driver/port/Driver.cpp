#include "driver/port/Driver.h"

#include "driver/link/TcpProvider.h"
#include "driver/platform/pool.h"
#include "driver/port/Configuration.h"
#include "driver/port/DriverGlobals.h"

namespace vsplink {

DriverGlobals Globals;

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING serviceKeyPath) {
  Globals = DriverGlobals{};
  OpenTcpProvider();  // a missing provider fails the opens, not the load

  const NTSTATUS status = ReadDriverParameters(driverObject, serviceKeyPath);
  if (!NT_SUCCESS(status)) return status;

  // Requests the port does not serve keep the system's handler, which refuses them.
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->DriverExtension->AddDevice = AddDevice;
  driverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) {
  CloseTcpProvider();
  if (Globals.ComputerName.Buffer != nullptr) {
    ExFreePoolWithTag(Globals.ComputerName.Buffer, kPoolTag);
    Globals.ComputerName = UNICODE_STRING{};
  }
}

}  // namespace vsplink
