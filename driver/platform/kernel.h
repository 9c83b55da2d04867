// The kernel substitute as a whole: every interface header, and its lifetime.
#pragma once

#include "driver/platform/io.h"
#include "driver/platform/ke.h"
#include "driver/platform/ntdef.h"
#include "driver/platform/ntstatus.h"
#include "driver/platform/ob.h"
#include "driver/platform/po.h"
#include "driver/platform/pool.h"
#include "driver/platform/ps.h"
#include "driver/platform/registry.h"
#include "driver/platform/rootbus.h"
#include "driver/platform/tcp.h"
#include "driver/platform/wmilib.h"

namespace vsp::registry {
class Hive;
}

// Starts the kernel: resets namespaces (devices, links, interfaces), the configuration counts,
// WMI registrations, the event-log records and pool accounting; creates the root bus driver;
// starts the DPC and timer threads and the TCP provider ("\Device\Tcp" and its event thread;
// absent when it cannot start). An event-log sink and a symbolic-link observer set before the
// start are kept (KernelStop removes them). `hive` (may be null) is the registry the Zw*/Rtl*
// calls work on; it must outlive KernelStop. STATUS_DEVICE_BUSY when the kernel is running already.
NTSTATUS KernelStart(vsp::registry::Hive* hive);

// Stops the kernel: waits (up to `threadWaitMs`) for system threads still running, stops the TCP
// provider (resetting the connections left and waking the calls blocked on them), disarms the
// timers still armed, runs the DPCs still queued, ends the timer and DPC threads, closes the
// handles left open, deletes the root devices nothing is attached to and the root bus, resets
// everything KernelStart resets and removes the event-log sink and the symbolic-link observer.
// Returns the number of system threads that were still running when the wait ended (0 when all
// ended).
ULONG KernelStop(ULONG threadWaitMs = 10000);
