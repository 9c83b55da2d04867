// ReadWorker: the port's thread that serves every read the fast path could not finish, one at a
// time in arrival order, polling RxRing every 10 ms (sooner when bytes arrive) under the serial
// timeout rules, and the two private read codes.
#include <algorithm>

#include "driver/link/LinkWorker.h"
#include "driver/link/Workers.h"
#include "driver/port/Admission.h"
#include "driver/port/DpcAccounting.h"
#include "driver/port/Queue.h"
#include "driver/port/Read.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"
#include "driver/port/TotalTimeout.h"

namespace vsplink {
namespace {

// How a read ends, decided from its timeouts when ReadWorker takes it up.
struct ReadPlan {
  bool immediate = false;   // finish as soon as some data were taken
  bool anyData = false;     // the same, with a total timeout
  ULONG intervalLimit = 0;  // idle polls after data that end the read; 0: no interval timing
  bool timed = false;       // a total timeout of `milliseconds`
  ULONGLONG milliseconds = 0;
};

ReadPlan PlanRead(const SERIAL_TIMEOUTS& t, ULONG length) {
  ReadPlan plan;
  const ULONG interval = t.ReadIntervalTimeout;
  const ULONG multiplier = t.ReadTotalTimeoutMultiplier;
  const ULONG constant = t.ReadTotalTimeoutConstant;
  if (interval == MAXULONG) {
    if (multiplier == 0 && constant == 0) {
      plan.immediate = true;
    } else if (constant != MAXULONG) {
      plan.anyData = true;
      plan.timed = TotalTimeoutMs(length, multiplier == MAXULONG ? 0 : multiplier, constant,
                                  &plan.milliseconds);
    }
    // Constant MAXULONG: neither; the read waits for all its bytes.
    return plan;
  }
  if (interval != 0) plan.intervalLimit = interval / kReadPollMs + 1;
  if (multiplier != 0 || constant != 0) {
    plan.timed = TotalTimeoutMs(length, multiplier, constant, &plan.milliseconds);
  }
  return plan;
}

// One poll step: 10 ms, or until the link stores bytes.
NTSTATUS WaitForReceivedBytes(PortExtension* port) {
  LARGE_INTEGER step;
  step.QuadPart = -static_cast<LONGLONG>(kReadPollMs) * 10000;
  return KeWaitForSingleObject(&port->RxDataEvent, Executive, KernelMode, FALSE, &step);
}

// Serves a read made current (cancel lock held, taken at `irql`).
void ServeRead(LinkWorker* worker, PortExtension* port, PIRP irp, const SERIAL_TIMEOUTS& timeouts,
               KIRQL irql) {
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  const auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  const ReadPlan plan = PlanRead(timeouts, length);
  port->ReadTimerDeadline = plan.timed
                                ? ArmTotalTimer(port, &port->ReadRequestTotalTimer,
                                                &port->TotalReadTimeoutDpc, plan.milliseconds)
                                : 0;
  port->ReadTimedOut = 0;
  if (irp->Cancel) {
    port->CurrentReadIrp = nullptr;
    port->ReadTimerDeadline = 0;
    if (plan.timed) CancelTimerCounted(port, &port->ReadRequestTotalTimer);
    IoReleaseCancelSpinLock(irql);
    CompleteRequest(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return;
  }
  IoSetCancelRoutine(irp, CancelCurrentRead);
  IoReleaseCancelSpinLock(irql);

  bool intervalStarted = false;
  bool fullPoll = false;  // the last wait lasted the whole poll step
  ULONG idlePolls = 0;
  NTSTATUS result = STATUS_PENDING;
  ULONG done = 0;
  for (;;) {
    IoAcquireCancelSpinLock(&irql);
    if (port->CurrentReadIrp != irp) {
      // Cancelled or taken by a purge: it is no longer ours.
      IoReleaseCancelSpinLock(irql);
      break;
    }
    const ULONG held = RingCount(&port->RxRing);
    bool took = false;
    if (held > 0) {
      const ULONG take = std::min(held, length - port->ReadBytesDone);
      RingTake(&port->RxRing, buffer + port->ReadBytesDone, take);
      port->ReadBytesDone += take;
      port->PerfStats.ReceivedCount += take;
      took = true;
      intervalStarted = plan.intervalLimit != 0;
      idlePolls = 0;
      if (plan.immediate || plan.anyData) result = STATUS_SUCCESS;
    } else if (intervalStarted && fullPoll && ++idlePolls >= plan.intervalLimit) {
      result = STATUS_TIMEOUT;
    }
    if (result == STATUS_PENDING) {
      if (port->ReadBytesDone == length) {
        result = STATUS_SUCCESS;
      } else if (plan.timed && port->ReadTimedOut) {
        result = STATUS_TIMEOUT;
      } else if (worker->StopRequested) {
        // Nobody will serve it once this thread has ended.
        result = STATUS_CANCELLED;
      }
    }
    if (result != STATUS_PENDING) {
      IoSetCancelRoutine(irp, nullptr);
      port->CurrentReadIrp = nullptr;
      port->ReadTimerDeadline = 0;
      done = result == STATUS_CANCELLED ? 0 : port->ReadBytesDone;
    }
    IoReleaseCancelSpinLock(irql);
    if (took) WakeReceiver(port);
    if (result != STATUS_PENDING) break;
    fullPoll = WaitForReceivedBytes(port) == STATUS_TIMEOUT;
  }
  if (plan.timed) CancelTimerCounted(port, &port->ReadRequestTotalTimer);
  if (result == STATUS_PENDING) return;
  CompleteRequest(irp, result, done, IO_NO_INCREMENT);
  ReleaseRequest(port);
}

// IOCTL_PORT_READ_TO_CHAR: takes the held bytes up to and including the terminator (at most the
// output length); without a terminator, the output length when that many are held, else nothing.
// Never waits. Cancel lock held, released here.
void ServeReadToChar(PortExtension* port, PIRP irp, KIRQL irql) {
  const auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  const UCHAR terminator = buffer[0];
  ULONG wanted = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG position = RingFind(&port->RxRing, terminator);
  if (position != 0) {
    wanted = std::min(wanted, position);
  } else if (RingCount(&port->RxRing) < wanted) {
    wanted = 0;
  }
  RingTake(&port->RxRing, buffer, wanted);
  port->PerfStats.ReceivedCount += wanted;
  port->CurrentReadIrp = nullptr;
  IoReleaseCancelSpinLock(irql);
  CompleteRequest(irp, STATUS_SUCCESS, wanted, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
  if (wanted != 0) WakeReceiver(port);
}

// IOCTL_PORT_PEEK: copies held bytes without taking them. Cancel lock held, released here.
void ServePeek(PortExtension* port, PIRP irp, KIRQL irql) {
  const ULONG wanted =
      std::min(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength,
               RingCount(&port->RxRing));
  RingPeek(&port->RxRing, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), wanted);
  port->CurrentReadIrp = nullptr;
  IoReleaseCancelSpinLock(irql);
  CompleteRequest(irp, STATUS_SUCCESS, wanted, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

// Takes the head of the read queue and serves it; false when the queue is empty.
bool ServeNextRequest(LinkWorker* worker, PortExtension* port) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  const SERIAL_TIMEOUTS timeouts = port->Timeouts;
  KeReleaseSpinLock(&port->ControlLock, irql);

  IoAcquireCancelSpinLock(&irql);
  PLIST_ENTRY queue = &worker->Requests;
  if (IsListEmpty(queue)) {
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  PIRP irp = CONTAINING_RECORD(RemoveHeadList(queue), IRP, Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, nullptr);
  port->CurrentReadIrp = irp;
  port->ReadBytesDone = 0;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_READ) {
    port->ReadLengthWanted = stack->Parameters.Read.Length;
    ServeRead(worker, port, irp, timeouts, irql);
    return true;
  }
  port->ReadLengthWanted = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    if (ControlCodeOf(irp) == IOCTL_PORT_READ_TO_CHAR) {
      ServeReadToChar(port, irp, irql);
      return true;
    }
    if (ControlCodeOf(irp) == IOCTL_PORT_PEEK) {
      ServePeek(port, irp, irql);
      return true;
    }
  }
  port->CurrentReadIrp = nullptr;
  IoReleaseCancelSpinLock(irql);
  CompleteRequest(irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
  return true;
}

}  // namespace

void ReadWorkerRoutine(PVOID context) {
  auto* worker = static_cast<LinkWorker*>(context);
  EnterWorkerThread();
  while (WaitForWork(worker)) {
    while (worker->StopRequested == 0 && ServeNextRequest(worker, worker->Port)) {
    }
  }
}

}  // namespace vsplink
