// The thread routines of a port's five workers, in their order of creation.
#pragma once

#include "driver/platform/ntdef.h"

namespace vsplink {

void SessionWorkerRoutine(PVOID context);
void TransmitWorkerRoutine(PVOID context);
void ReadWorkerRoutine(PVOID context);  // driver/port/ReadWorker.cpp
void ReceiveWorkerRoutine(PVOID context);
void MonitorWorkerRoutine(PVOID context);

}  // namespace vsplink
