// Kernel lifetime: start and stop of the substitute as a whole.
#include <sys/prctl.h>

#include <mutex>

#include "driver/platform/Internal.h"
#include "driver/platform/TcpInternal.h"
#include "driver/platform/kernel.h"

namespace vsp::kernel {
namespace {

std::mutex lifetimeMutex;
bool running = false;

void ResetAll() {
  ResetNamespace();
  ResetInterfaces();
  ResetIoCounters();
  ResetErrorLog();
  PoolResetAccounting();
  PsFailNthThreadCreation(0);
}

}  // namespace
}  // namespace vsp::kernel

namespace {

// Linux 6.16 and later give a process its own futex hash, sized for the threads it has when it
// is first used; a host with hundreds of ports has thousands of threads sleeping on the
// kernel's objects, and its wake-ups then walk long hash chains. prctl(PR_FUTEX_HASH,
// PR_FUTEX_HASH_SET_SLOTS, 0) moves the process to the system's hash. Older kernels refuse the
// call, which changes nothing.
constexpr int kPrFutexHash = 78;
constexpr int kPrFutexHashSetSlots = 1;

void UseSystemFutexHash() {
  prctl(kPrFutexHash, kPrFutexHashSetSlots, 0, 0, 0);
}

}  // namespace

NTSTATUS KernelStart(vsp::registry::Hive* hive) {
  std::lock_guard lock(vsp::kernel::lifetimeMutex);
  if (vsp::kernel::running) return STATUS_DEVICE_BUSY;
  UseSystemFutexHash();
  vsp::kernel::ResetAll();
  vsp::kernel::SetKernelHive(hive);
  NTSTATUS status = vsp::kernel::RootBusStart();
  if (!NT_SUCCESS(status)) return status;
  vsp::kernel::DpcStart();
  vsp::kernel::TimerStart();
  // Without a TCP provider the kernel still runs; "\Device\Tcp" is then absent.
  vsp::kernel::tcp::ProviderStart();
  // The kernel's own objects are not counted as the driver's allocations.
  PoolResetAccounting();
  vsp::kernel::running = true;
  return STATUS_SUCCESS;
}

ULONG KernelStop(ULONG threadWaitMs) {
  std::lock_guard lock(vsp::kernel::lifetimeMutex);
  if (!vsp::kernel::running) return 0;
  // Threads first: while they end they may still arm timers and queue DPCs.
  ULONG leftOver = vsp::kernel::WaitForSystemThreads(threadWaitMs);
  // Before the DPC thread ends: TCP event handlers may queue DPCs.
  vsp::kernel::tcp::ProviderStop();
  vsp::kernel::TimerStop();
  vsp::kernel::DpcStop();
  vsp::kernel::CloseAllHandles();
  vsp::kernel::RootBusStop();
  vsp::kernel::SetKernelHive(nullptr);
  vsp::kernel::ResetAll();
  vsp::kernel::ClearErrorLogSink();
  vsp::kernel::ClearSymbolicLinkObserver();
  vsp::kernel::running = false;
  return leftOver;
}
