/*
 * Runs a worker as a system thread steered by a flag and a semaphore. Stopping sets StopRequested
 * before releasing WakeSemaphore, so a thread woken by it in WaitForWork finds the flag set; the
 * referenced thread object then lets StopWorker wait for the end.
 */
#include "driver/link/LinkWorker.h"

namespace vsplink {
namespace {

constexpr LONG kSemaphoreLimit = 0x7FFFFFFF;
constexpr KPRIORITY kWorkerPriority = LOW_REALTIME_PRIORITY;

}  // namespace

bool StartWorker(LinkWorker* worker, WorkerRoutine routine) {
  InitializeListHead(&worker->Requests);
  KeInitializeSemaphore(&worker->WakeSemaphore, 0, kSemaphoreLimit);
  KeInitializeSemaphore(&worker->DoneSemaphore, 0, kSemaphoreLimit);
  worker->Thread = nullptr;
  return StartWorkerThread(worker, routine);
}

bool StartWorkerThread(LinkWorker* worker, WorkerRoutine routine) {
  // StopWorker leaves this at 1; without the reset a new thread would end at its first check.
  worker->StopRequested = 0;
  HANDLE handle = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, worker);
  if (!NT_SUCCESS(status)) return false;
  PVOID thread = nullptr;
  status =
      ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // The thread runs but cannot be waited for: ask it to end at once.
    worker->StopRequested = 1;
    KeReleaseSemaphore(&worker->WakeSemaphore, 0, 1, FALSE);
    return false;
  }
  worker->Thread = static_cast<PKTHREAD>(thread);
  return true;
}

void StopWorker(LinkWorker* worker) {
  worker->StopRequested = 1;
  if (worker->Thread == nullptr) return;
  KeReleaseSemaphore(&worker->WakeSemaphore, 0, 1, FALSE);
  // Must not be reached on the worker's own thread, which would wait for itself forever.
  KeWaitForSingleObject(worker->Thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(worker->Thread);
  worker->Thread = nullptr;
}

void EnterWorkerThread() {
  KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
}

bool WaitForWork(LinkWorker* worker) {
  KeWaitForSingleObject(&worker->WakeSemaphore, Executive, KernelMode, FALSE, nullptr);
  // A stop wins over work already queued: entries in Requests are left there.
  return worker->StopRequested == 0;
}

}  // namespace vsplink
