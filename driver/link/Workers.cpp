// The worker loops. Each sleeps until it is given work or asked to end; the work itself (open
// and close sequences, transmit, receive, link monitoring) lands in these loops as the link
// grows. ReadWorkerRoutine serves reads and lives with them in the port side (ReadWorker.cpp).
#include "driver/link/Workers.h"

#include "driver/link/LinkWorker.h"

namespace vsplink {
namespace {

void IdleUntilStopped(PVOID context) {
  auto* worker = static_cast<LinkWorker*>(context);
  EnterWorkerThread();
  while (WaitForWork(worker)) {
  }
}

}  // namespace

void SessionWorkerRoutine(PVOID context) { IdleUntilStopped(context); }
void TransmitWorkerRoutine(PVOID context) { IdleUntilStopped(context); }
void ReceiveWorkerRoutine(PVOID context) { IdleUntilStopped(context); }
void MonitorWorkerRoutine(PVOID context) { IdleUntilStopped(context); }

}  // namespace vsplink
