// The thread routines of a port's five workers, in their order of creation.
#pragma once

#include "driver/platform/io.h"

namespace vsplink {

struct PortExtension;

void SessionWorkerRoutine(PVOID context);
void TransmitWorkerRoutine(PVOID context);
void ReadWorkerRoutine(PVOID context);  // driver/port/ReadWorker.cpp
void ReceiveWorkerRoutine(PVOID context);
void MonitorWorkerRoutine(PVOID context);

// Hands an open or close request to the session worker, setting `progressFlag` in
// OpenCloseFlags with it, and waits until the worker has run the open or close sequence. The
// request stays the caller's to complete.
void RunInSessionWorker(PortExtension* port, PIRP irp, ULONG progressFlag);

}  // namespace vsplink
