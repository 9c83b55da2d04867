// The driver's polling waits: the calling thread sleeps for whole milliseconds.
#pragma once

#include "driver/platform/ke.h"

namespace vsplink {

inline void DelayMs(ULONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, 100 ns units
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace vsplink
