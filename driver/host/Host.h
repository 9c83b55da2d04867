// vsplinkd: boots the kernel substitute on the root's hive, loads the driver, serves the
// installed port devices until asked to stop, and takes everything down again.
#pragma once

#include "driver/host/Options.h"

namespace vsplink::host {

// Runs the host; returns the process exit status.
int RunHost(const Options& options);

}  // namespace vsplink::host
