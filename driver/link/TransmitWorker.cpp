// The transmit worker: sends what TxRing holds on the data channel, all of it in one send, tops
// the ring up from the current write and reports the write done. While the data channel is down
// the ring keeps its bytes; they go out once the link is back (or a purge or the close drops
// them).
#include <algorithm>

#include "driver/link/Channels.h"
#include "driver/link/CommandChannel.h"
#include "driver/link/Session.h"
#include "driver/link/Workers.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Delay.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"
#include "driver/port/Write.h"

namespace vsplink {
namespace {

constexpr ULONG kRetryMs = 20;
constexpr ULONG kDrainQueryWaitMs = 10000;

// Wake-ups that came while the worker was busy are spent: it has just found nothing to do.
void SpendWakeups(LinkWorker* worker) {
  LARGE_INTEGER now{};
  while (KeReadStateSemaphore(&worker->WakeSemaphore) > 0 &&
         KeWaitForSingleObject(&worker->WakeSemaphore, Executive, KernelMode, FALSE, &now) ==
             STATUS_SUCCESS) {
  }
}

// Sends the `count` bytes staged in TxChunkBuffer. A failed send is retried while the channel
// stays up; once it is down the rest of this chunk is lost. False when the worker must stop.
bool SendChunk(LinkWorker* worker, PortExtension* port, ULONG count) {
  ULONG done = 0;
  while (done < count) {
    ULONG sent = 0;
    const bool complete = SendDataBytes(port, port->TxChunkBuffer + done, count - done, &sent);
    done += std::min(sent, count - done);
    if (complete || done == count) continue;
    if (!ChannelConnected(port->DataChannel)) break;
    DelayMs(kRetryMs);
    if (worker->StopRequested) return false;
  }
  return true;
}

// Classical mode: the write counts as sent once the device's transmit buffer is empty.
void WaitForDeviceDrained(LinkWorker* worker, PortExtension* port) {
  while (QueryTxDrain(port, kDrainQueryWaitMs, false) != 0) {
    const bool over = UnderCancelLock([&] {
      return port->CurrentWriteIrp == nullptr || (port->OpenCloseFlags & CLOSE_IN_PROGRESS) != 0;
    });
    if (over || !ChannelConnected(port->DataChannel) || worker->StopRequested) return;
    DelayMs(kRetryMs);
  }
}

// The data channel is up, the port open and no reconnection is greeting the secure service
// (cancel lock held).
bool CanSend(PortExtension* port) {
  return ChannelConnected(port->DataChannel) && port->TxChunkBuffer != nullptr &&
         (port->OpenCloseFlags & LINK_RECONNECTING) == 0;
}

// Works until TxRing is empty and the current write needs nothing more. False when the worker
// must stop.
bool TransmitUntilIdle(LinkWorker* worker, PortExtension* port) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (port->TransmitInFlight != 0) {
      // A requester is sending: it hands over what it leaves.
      IoReleaseCancelSpinLock(irql);
      return true;
    }
    ULONG count = 0;
    if (CanSend(port)) {
      if (port->TxChunkHeld != 0) {
        // What a requester's send left goes first; it is in TxChunkBuffer already.
        count = port->TxChunkHeld;
        port->TxChunkHeld = 0;
      } else {
        count = std::min(RingCount(&port->TxRing), kTxChunkBytes);
        RingTake(&port->TxRing, port->TxChunkBuffer, count);
      }
    }
    if (count > 0) {
      port->TransmitInFlight = 1;
      IoReleaseCancelSpinLock(irql);
      const bool go_on = SendChunk(worker, port, count);
      port->TransmitInFlight = 0;
      if (!go_on) return false;
      continue;
    }

    if (port->CurrentWriteIrp == nullptr) {
      SpendWakeups(worker);
      IoReleaseCancelSpinLock(irql);
      return true;
    }
    if (!port->WritePending) {
      IoReleaseCancelSpinLock(irql);
      return true;
    }
    if (port->WriteLength > 0 && CanSend(port)) {
      MoveWriteBytesToRing(port);
      IoReleaseCancelSpinLock(irql);
      continue;
    }

    // All of the write has been sent, or the data channel is down.
    if ((port->TransmissionMode & TRANSMISSION_CLASSICAL) != 0 &&
        ChannelConnected(port->CommandChannel)) {
      IoReleaseCancelSpinLock(irql);
      WaitForDeviceDrained(worker, port);
      IoAcquireCancelSpinLock(&irql);
    }
    QueueWriteCompletion(port);
    IoReleaseCancelSpinLock(irql);
  }
}

}  // namespace

void TransmitFromRequester(PortExtension* port) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    UCHAR chunk[kTxChunkBytes];
    for (;;) {
      // Bytes taken from TxRing for this thread to send; none when it is not this thread's turn.
      const ULONG count = UnderCancelLock([&]() -> ULONG {
        const bool mine = CanSend(port) && port->TransmitInFlight == 0 && port->TxChunkHeld == 0 &&
                          RingCount(&port->TxRing) != 0;
        if (!mine) return 0;
        const ULONG taken = std::min(RingCount(&port->TxRing), kTxChunkBytes);
        RingTake(&port->TxRing, chunk, taken);
        port->TransmitInFlight = 1;
        return taken;
      });
      if (count == 0) break;

      ULONG sent = 0;
      const NTSTATUS status = SendDataBytesNow(port, chunk, count, &sent);
      {
        CancelLock lock;
        // The rest goes before anything else, from the worker; a channel that went down loses
        // it, as it loses the rest of a chunk of the worker's.
        if (sent < count && (status == STATUS_SUCCESS || status == STATUS_DEVICE_BUSY ||
                             ChannelConnected(port->DataChannel))) {
          RtlCopyMemory(port->TxChunkBuffer, chunk + sent, count - sent);
          port->TxChunkHeld = count - sent;
        }
        port->TransmitInFlight = 0;
      }
      if (sent < count) break;
    }
  }
  const bool left = UnderCancelLock([&] {
    return RingCount(&port->TxRing) != 0 || port->TxChunkHeld != 0 ||
           (port->CurrentWriteIrp != nullptr && port->WritePending);
  });
  if (left) WakeWorker(&port->TransmitWorker);
}

void TransmitWorkerRoutine(PVOID context) {
  auto* worker = static_cast<LinkWorker*>(context);
  PortExtension* port = worker->Port;
  EnterWorkerThread();
  for (;;) {
    KeWaitForSingleObject(&worker->WakeSemaphore, Executive, KernelMode, FALSE, nullptr);
    const bool ready = UnderCancelLock([&] { return CanSend(port); });
    if (!ready) {
      DelayMs(kRetryMs);
      if (worker->StopRequested) return;
      continue;
    }
    if (worker->StopRequested || !TransmitUntilIdle(worker, port)) return;
  }
}

}  // namespace vsplink
