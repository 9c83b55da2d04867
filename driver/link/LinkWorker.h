// The worker threads of a port. Each port owns five, created at its first start and stopped when
// its resources are released; between these they sleep on their wake semaphore.
#pragma once

#include <atomic>

#include "driver/platform/ke.h"
#include "driver/platform/ps.h"

namespace vsplink {

struct PortExtension;

struct LinkWorker {
  std::atomic<UCHAR> StopRequested;  // 1: terminate at the next check; set by StopWorker
  KSEMAPHORE WakeSemaphore;          // count 0, limit 0x7FFFFFFF; released to give the thread work
  KSEMAPHORE DoneSemaphore;          // released by the session worker when a request is finished
  PKTHREAD Thread;                   // referenced thread object; null when none runs
  PortExtension* Port;               // set before the thread starts
  LIST_ENTRY Requests;               // requests handed to the thread, under the cancel spin lock
};

// A worker's thread routine; its context is the LinkWorker.
using WorkerRoutine = PKSTART_ROUTINE;

// Empties `Requests`, resets both semaphores and starts a system thread running `routine` with
// the worker as its context. False (and `Thread` null) when the thread cannot be created.
bool StartWorker(LinkWorker* worker, WorkerRoutine routine);

// Starts a new thread for a worker whose thread was stopped, keeping its request list and
// semaphores: requests that reached it meanwhile wait there. False as for StartWorker.
bool StartWorkerThread(LinkWorker* worker, WorkerRoutine routine);

// Asks the thread to end, wakes it and waits until it has ended. Harmless without a thread.
void StopWorker(LinkWorker* worker);

// The first thing every worker routine does: raise its own priority as a worker of a port.
void EnterWorkerThread();

// Sleeps until the worker is given work. False when the thread is asked to end instead.
bool WaitForWork(LinkWorker* worker);

}  // namespace vsplink
