// IOCTL_PORT_READ_WAITING: a read that returns as soon as any byte is there and has no time
// limit, served in the caller's thread. With RxRing empty the caller receives on the data
// channel itself and waits there, so a byte from the device server reaches the reader with no
// other thread woken; from its first use until one ends cancelled, the receive worker leaves
// the channel to it. The serial timeouts do not apply. One at a time, and only while no read of
// the read queue is there (STATUS_DEVICE_BUSY otherwise).
#include <algorithm>

#include "driver/link/Channels.h"
#include "driver/link/Workers.h"
#include "driver/port/CancelLock.h"
#include "driver/port/ControlHandlers.h"
#include "driver/port/Read.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"

namespace vsplink {
namespace {

// While the channel cannot be received on (link down or busy, the worker's receive still
// posted), the reader looks again this often, or as soon as bytes are stored.
constexpr LONGLONG kRetryUnits = -static_cast<LONGLONG>(kReadPollMs) * 10000;

// Ends the reader's wait; the reader itself sees the request cancelled and completes it.
void WakeWaitingReader(PortExtension* port) {
  InterruptDataReceive(port);
  KeSetEvent(&port->RxDataEvent, IO_NO_INCREMENT, FALSE);
}

// Cancel routine of the waiting read; entered with the cancel spin lock held.
void CancelWaitingReadRoutine(PDEVICE_OBJECT deviceObject, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  WakeWaitingReader(PortOf(deviceObject));
}

// Takes what RxRing holds into `buffer` (at most `room` bytes, counted in *taken); true when
// the ring came back as full as a receive fills it, so more may be waiting behind it. Cancel lock
// held.
bool Take(PortExtension* port, PUCHAR buffer, ULONG room, ULONG* taken) {
  const ULONG held = RingCount(&port->RxRing);
  const ULONG count = std::min(held, room);
  RingTake(&port->RxRing, buffer, count);
  port->PerfStats.ReceivedCount += count;
  *taken += count;
  return count == held && held > kRingCapacity - kReceiveUnit;
}

// The request stops being the waiting read; a cancelled one hands the channel back to the
// receive worker. Cancel lock held.
void EndWaiting(PortExtension* port, PIRP irp) {
  // A cancel routine running now only wakes this thread, which no longer waits.
  IoSetCancelRoutine(irp, nullptr);
  port->WaitingReadIrp = nullptr;
  if (irp->Cancel) port->ReaderReceives = 0;
}

}  // namespace

NTSTATUS ReadWaiting(ControlRequest& request) {
  PortExtension* port = request.port;
  PIRP irp = request.irp;
  const auto buffer = static_cast<PUCHAR>(request.buffer);
  const ULONG length = request.outputLength;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_REQUEST;

  const NTSTATUS admitted = UnderCancelLock([&] {
    if (port->WaitingReadIrp != nullptr || port->CurrentReadIrp != nullptr ||
        !IsListEmpty(&port->ReadWorker.Requests)) {
      return STATUS_DEVICE_BUSY;
    }
    if (irp->Cancel) return STATUS_CANCELLED;
    port->WaitingReadIrp = irp;
    port->ReaderReceives = 1;
    IoSetCancelRoutine(irp, CancelWaitingReadRoutine);
    return STATUS_SUCCESS;
  });
  if (admitted != STATUS_SUCCESS) return admitted;

  ULONG taken = 0;
  NTSTATUS result = STATUS_PENDING;
  while (result == STATUS_PENDING) {
    bool more = false;
    {
      CancelLock lock;
      if (RingCount(&port->RxRing) != 0) {
        more = Take(port, buffer + taken, length - taken, &taken) && taken < length;
        if (!more) result = STATUS_SUCCESS;
      } else if (taken != 0) {
        result = STATUS_SUCCESS;
      } else if (irp->Cancel) {
        result = STATUS_CANCELLED;
      }
      if (result != STATUS_PENDING) EndWaiting(port, irp);
    }
    if (result != STATUS_PENDING) break;
    if (more) {
      // Whatever has arrived behind a full ring, without waiting; the next look takes it.
      ReceiveFromRequester(port);
      continue;
    }
    // The ring is empty and nothing is taken yet: what comes is the reader's straight away, and
    // the next look ends the request with it.
    const NTSTATUS received = ReceiveForWaitingReader(port, buffer, length, &taken);
    if (taken != 0) continue;
    // A wake-up, or bytes stored meanwhile: look again. Anything else (the channel cannot be
    // claimed, the connection failed and the link is about to notice): wait a little first.
    if (received != STATUS_SUCCESS && received != STATUS_CANCELLED) {
      LARGE_INTEGER retry;
      retry.QuadPart = kRetryUnits;
      KeWaitForSingleObject(&port->RxDataEvent, Executive, KernelMode, FALSE, &retry);
    }
  }
  // The worker has the channel back: it receives again.
  if (port->ReaderReceives == 0) WakeReceiver(port);
  request.information = taken;
  return result;
}

void CancelWaitingRead(PortExtension* port) {
  const bool waiting = UnderCancelLock([&] {
    PIRP irp = port->WaitingReadIrp;
    if (irp == nullptr) return false;
    const bool cancellable = IoSetCancelRoutine(irp, nullptr) != nullptr;
    irp->Cancel = TRUE;
    return cancellable;
  });
  if (waiting) WakeWaitingReader(port);
}

}  // namespace vsplink
