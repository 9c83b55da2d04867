// System threads and thread objects.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "driver/platform/Internal.h"
#include "driver/platform/ps.h"

// The thread object. The dispatcher header comes first so that KeWaitForSingleObject can wait
// on it; it is signalled when the thread has ended.
struct KTHREAD {
  // KeSetPriorityThread and RunThread both take priorityMutex, so a priority set before the thread
  // has a tid is stored and applied by RunThread, and a later one is applied at once.
  DISPATCHER_HEADER Header;
  PKSTART_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  // True for objects made by PsCreateSystemThread, false for those KeGetCurrentThread makes for a
  // thread it did not start.
  bool system = false;
  KPRIORITY priority = NORMAL_PRIORITY;  // guarded by priorityMutex
  pid_t tid = 0;                         // guarded by priorityMutex, 0 until the thread runs
  std::mutex priorityMutex;
};

namespace vsp::kernel {
namespace {

// Thrown by PsTerminateSystemThread and caught in RunThread, so the stack of the start routine
// unwinds and its destructors run before the thread ends.
struct ThreadTermination {
  NTSTATUS status;
};

struct ThreadCounter {
  std::mutex mutex;
  std::condition_variable ended;
  // Raised before the host thread is started and lowered as the last step of RunThread.
  ULONG running = 0;
  ULONG failCountdown = 0;  // PsFailNthThreadCreation
};

ThreadCounter& Counter() {
  static ThreadCounter counter;
  return counter;
}

void ApplyNice(pid_t tid, KPRIORITY priority) {
  // Lowering the nice value needs a privilege the process may not have; then it stays as is.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), PsNiceLevelForPriority(priority));
}

void DeleteThread(PVOID object) {
  delete static_cast<KTHREAD*>(object);
}

// Body of each system thread. It binds the thread object to the thread's state, runs the start
// routine until it returns or throws ThreadTermination, then signals the object and gives up its
// reference.
void RunThread(KTHREAD* thread) {
  ThreadState& self = CurrentThreadState();
  self.thread = thread;
  self.irql = PASSIVE_LEVEL;
  {
    std::lock_guard lock(thread->priorityMutex);
    thread->tid = static_cast<pid_t>(syscall(SYS_gettid));
    // A priority set between creation and this point found no tid to act on, so it is applied
    // here.
    if (thread->priority != NORMAL_PRIORITY) ApplyNice(thread->tid, thread->priority);
  }
  try {
    thread->routine(thread->context);
  } catch (const ThreadTermination&) {
  }
  if (self.spinLocksHeld != 0) BugCheck("a system thread ended with a spin lock held");
  // Cleared before the reference is dropped, because the object may be deleted by then.
  self.thread = nullptr;
  SetSignalState(&thread->Header, 1);
  ObDereferenceObject(thread);  // the reference the running thread held

  // The count drops only after the object has been signalled and released, so a zero seen by
  // WaitForSystemThreads means that no system thread still has that work to do.
  ThreadCounter& counter = Counter();
  std::lock_guard lock(counter.mutex);
  --counter.running;
  counter.ended.notify_all();
}

KTHREAD* NewThreadObject(bool system) {
  auto* thread = new KTHREAD;
  InitializeDispatcherHeader(&thread->Header, ThreadObject, 0);
  thread->system = system;
  return thread;
}

}  // namespace

// Returns how many system threads are still running when the wait ends: 0 if all ended within
// waitMs, otherwise the number left at the timeout. It also disarms a pending
// PsFailNthThreadCreation.
ULONG WaitForSystemThreads(ULONG waitMs) {
  ThreadCounter& counter = Counter();
  std::unique_lock lock(counter.mutex);
  counter.ended.wait_for(lock, std::chrono::milliseconds(waitMs),
                         [&] { return counter.running == 0; });
  counter.failCountdown = 0;
  return counter.running;
}

}  // namespace vsp::kernel

using vsp::kernel::BugCheck;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES /*objectAttributes*/, HANDLE /*processHandle*/,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext) {
  if (threadHandle == nullptr || startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  auto& counter = vsp::kernel::Counter();
  {
    std::lock_guard lock(counter.mutex);
    // With a countdown of 2, the first call lowers it to 1 and goes on, the second reaches 0 and
    // fails, and later calls succeed because 0 means disarmed.
    if (counter.failCountdown != 0 && --counter.failCountdown == 0) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  KTHREAD* thread = vsp::kernel::NewThreadObject(true);
  thread->routine = startRoutine;
  thread->context = startContext;
  // One reference for the running thread, one for the handle.
  NTSTATUS status = ObRegisterObject(thread, *PsThreadType, vsp::kernel::DeleteThread);
  if (!NT_SUCCESS(status)) {
    delete thread;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  HANDLE handle = nullptr;
  ObOpenObjectHandle(thread, desiredAccess, &handle);
  {
    // Counted before the thread starts: a short thread could otherwise lower the unsigned count
    // below zero.
    std::lock_guard lock(counter.mutex);
    ++counter.running;
  }
  try {
    std::thread(vsp::kernel::RunThread, thread).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(counter.mutex);
      --counter.running;
    }
    // No thread runs to drop its own reference, so both the handle's and the thread's are given
    // back here.
    ZwClose(handle);
    ObDereferenceObject(thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (clientId != nullptr) {
    clientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(getpid()));
    clientId->UniqueThread = handle;
  }
  *threadHandle = handle;
  return STATUS_SUCCESS;
}

// Does not return: the exception carries control back to RunThread. A catch-all handler in the
// start routine that does not rethrow would keep the thread alive.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  if (vsp::kernel::CurrentThreadState().thread == nullptr) {
    BugCheck("PsTerminateSystemThread: called outside a system thread");
  }
  throw vsp::kernel::ThreadTermination{exitStatus};
}

PKTHREAD KeGetCurrentThread() {
  auto& self = vsp::kernel::CurrentThreadState();
  if (self.thread != nullptr) return self.thread;
  // Threads of the host and of tests get an object that lives as long as they do.
  thread_local std::unique_ptr<KTHREAD> adopted;
  if (!adopted) {
    adopted.reset(vsp::kernel::NewThreadObject(false));
    adopted->tid = static_cast<pid_t>(syscall(SYS_gettid));
  }
  return adopted.get();
}

PETHREAD PsGetCurrentThread() {
  return KeGetCurrentThread();
}

BOOLEAN PsIsSystemThread(PETHREAD thread) {
  return thread != nullptr && thread->system;
}

// Clamps the priority, then scales its distance from normal: 3 below gives nice 6, 5 above gives
// -2, and 1 above still gives 0 because the division truncates. Results stay within -10 and 19.
int PsNiceLevelForPriority(KPRIORITY priority) {
  priority = std::clamp<KPRIORITY>(priority, LOW_PRIORITY, HIGH_PRIORITY);
  if (priority <= NORMAL_PRIORITY) return std::min(19, (NORMAL_PRIORITY - priority) * 2);
  return -std::min(10, (priority - NORMAL_PRIORITY) / 2);
}

// Stores the value as given; only the nice level derived from it is clamped.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  std::lock_guard lock(thread->priorityMutex);
  KPRIORITY previous = thread->priority;
  thread->priority = priority;
  if (thread->tid != 0) vsp::kernel::ApplyNice(thread->tid, priority);
  return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  std::lock_guard lock(thread->priorityMutex);
  return thread->priority;
}

void PsFailNthThreadCreation(ULONG n) {
  auto& counter = vsp::kernel::Counter();
  std::lock_guard lock(counter.mutex);
  counter.failCountdown = n;
}

ULONG PsRunningSystemThreads() {
  auto& counter = vsp::kernel::Counter();
  std::lock_guard lock(counter.mutex);
  return counter.running;
}
