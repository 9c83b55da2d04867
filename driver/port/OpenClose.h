// The requests that open and close a port, and the small file requests an open handle gets.
#pragma once

#include "driver/platform/io.h"

namespace vsplink {

// Open: the link to the device server is connected and the remote port configured before it
// succeeds. The port is exclusive.
NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp);
// Close: lets TxRing drain (bounded), then takes the link down.
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp);
// Cleanup: cancels the handle's reads, writes and pending wait-on-mask.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
// Shutdown: drops the link of an open port.
NTSTATUS DispatchShutdown(PDEVICE_OBJECT deviceObject, PIRP irp);
// Query and set information: a serial port is a file without size or position.
NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchSetInformation(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace vsplink
