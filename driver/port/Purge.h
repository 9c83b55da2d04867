// IOCTL_SERIAL_PURGE: aborting queued and current writes or reads and clearing the rings (and the
// device server's buffers), served one purge at a time from PurgeQueue in the requester's thread.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Starter of the purge queue: runs the current purge and every one queued behind it, completing
// each with success. Waits (the receive clear drains for at least 10 ms): passive level only.
NTSTATUS StartPurge(PortExtension* port);

}  // namespace vsplink
