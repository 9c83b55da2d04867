// The session worker: runs the open and close sequences for the open and close requests.
#include "driver/link/Workers.h"

#include "driver/link/LinkWorker.h"
#include "driver/link/Session.h"
#include "driver/port/CancelLock.h"
#include "driver/port/PortExtension.h"

namespace vsplink {
namespace {

// The next request handed to the worker, or null.
PIRP TakeHandedRequest(LinkWorker* worker) {
  CancelLock lock;
  if (IsListEmpty(&worker->Requests)) return nullptr;
  return CONTAINING_RECORD(RemoveHeadList(&worker->Requests), IRP, Tail.Overlay.ListEntry);
}

}  // namespace

void RunInSessionWorker(PortExtension* port, PIRP irp, ULONG progressFlag) {
  LinkWorker* worker = &port->SessionWorker;
  {
    CancelLock lock;
    InsertTailList(&worker->Requests, &irp->Tail.Overlay.ListEntry);
    port->OpenCloseFlags |= progressFlag;
  }
  KeReleaseSemaphore(&worker->WakeSemaphore, 0, 1, FALSE);
  KeWaitForSingleObject(&worker->DoneSemaphore, Executive, KernelMode, FALSE, nullptr);
}

// Runs the open and close sequences for the open and close requests, one at a time. The
// requester waits on DoneSemaphore and completes its request itself.
void SessionWorkerRoutine(PVOID context) {
  auto* worker = static_cast<LinkWorker*>(context);
  PortExtension* port = worker->Port;
  EnterWorkerThread();
  while (WaitForWork(worker)) {
    while (PIRP irp = TakeHandedRequest(worker)) {
      switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_CREATE:
          if (!OpenSession(port)) CloseSession(port);
          break;
        case IRP_MJ_CLOSE:
          CloseSession(port);
          break;
        default:
          continue;  // not the worker's to serve; nobody waits for it
      }
      KeReleaseSemaphore(&worker->DoneSemaphore, 0, 1, FALSE);
    }
  }
}
}  // namespace vsplink
