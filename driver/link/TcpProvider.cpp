#include "driver/link/TcpProvider.h"

#include "driver/platform/io.h"
#include "driver/port/DriverGlobals.h"

namespace vsplink {

ULONG OpenTcpProvider() {
  if (Globals.TcpDeviceOpen) return 2;
  // The lookup hands back a referenced device object: that reference is the driver's own.
  PDEVICE_OBJECT device = IoGetDeviceByName(u"\\Device\\Tcp");
  if (device == nullptr) return 0;
  Globals.TcpDeviceObject = device;
  Globals.TcpDeviceOpen = TRUE;
  return 1;
}

void CloseTcpProvider() {
  if (!Globals.TcpDeviceOpen) return;
  ObDereferenceObject(Globals.TcpDeviceObject);
  Globals.TcpDeviceObject = nullptr;
  Globals.TcpDeviceOpen = FALSE;
}

}  // namespace vsplink
