#include "driver/link/Workers.h"
#include "driver/port/Admission.h"
#include "driver/port/Cancel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Delay.h"
#include "driver/port/OpenClose.h"
#include "driver/port/Read.h"
#include "driver/port/Ring.h"

namespace vsplink {
namespace {

// Consecutive 20 ms waits without progress after which the close stops waiting for TxRing.
constexpr int kTxDrainPatience = 152;

void SetCloseInProgress(PortExtension* port, bool on) {
  CancelLock lock;
  if (on) {
    port->OpenCloseFlags |= CLOSE_IN_PROGRESS;
  } else {
    port->OpenCloseFlags &= ~CLOSE_IN_PROGRESS;
  }
}

ULONG TxRingCount(PortExtension* port) {
  return UnderCancelLock([&] { return RingCount(&port->TxRing); });
}

// Waits while the transmit worker empties TxRing, for as long as the count keeps falling and
// about three seconds after it last fell.
void LetTxRingDrain(PortExtension* port) {
  ULONG held = TxRingCount(port);
  int idle = 0;
  while (held != 0) {
    const ULONG now = TxRingCount(port);
    if (now < held) {
      held = now;
      idle = 0;
      continue;
    }
    DelayMs(20);
    if (++idle >= kTxDrainPatience) break;
  }
}

}  // namespace

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  SetCloseInProgress(port, true);
  ExAcquireFastMutex(&port->CloseMutex);
  // A close during removal still runs: only a held close waits.
  if (AdmitRequest(port, irp) == STATUS_PENDING) {
    ExReleaseFastMutex(&port->CloseMutex);
    return STATUS_PENDING;
  }
  if (ReadAcquire(&port->OpenCount) != 1) {
    ExReleaseFastMutex(&port->CloseMutex);
    CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
    ReleaseRequest(port);
    SetCloseInProgress(port, false);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  LetTxRingDrain(port);
  RunInSessionWorker(port, irp, 0);
  InterlockedDecrement(&port->OpenCount);

  ExReleaseFastMutex(&port->CloseMutex);
  CompleteRequest(irp, STATUS_SUCCESS, 0, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
  SetCloseInProgress(port, false);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  if (port->PortOpen != 1) {
    CompleteRequest(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  NTSTATUS status = AdmitRequest(port, irp);
  if (status == STATUS_PENDING) return status;
  if (status == STATUS_SUCCESS) {
    // Mask and purge requests are left alone: they end on their own.
    CancelQueueAndCurrent(port, &port->TransmitWorker.Requests, &port->CurrentWriteIrp);
    CancelQueueAndCurrent(port, &port->ReadWorker.Requests, &port->CurrentReadIrp);
    CancelWaitingRead(port);
    CancelPendingWait(port);
  } else if (status == STATUS_DELETE_PENDING) {
    status = STATUS_SUCCESS;  // removal cancels everything itself
  }
  CompleteRequest(irp, status, 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

}  // namespace vsplink
