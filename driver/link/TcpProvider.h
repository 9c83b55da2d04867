// The driver's one reference to the TCP provider device ("\Device\Tcp").
#pragma once

#include "driver/platform/ntdef.h"

namespace vsplink {

// 2 when the reference was already held, 1 when it was taken now, 0 when the provider cannot
// be opened. Called at load, at each start of a port and at each open.
ULONG OpenTcpProvider();
// Drops the reference when it is held (at unload).
void CloseTcpProvider();

}  // namespace vsplink
