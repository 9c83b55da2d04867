#include "driver/port/Receive.h"

#include <algorithm>
#include <cstring>

#include "driver/link/Workers.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Ring.h"
#include "driver/port/WaitMask.h"

namespace vsplink {

namespace {

// The wait events of `count` received bytes, before NUL stripping. Cancel lock held.
ULONG EventsOfReceived(const PortExtension* port, const UCHAR* bytes, ULONG count) {
  ULONG events = SERIAL_EV_RXCHAR;
  if ((port->IsrWaitMask & SERIAL_EV_RXFLAG) != 0 &&
      std::memchr(bytes, port->SpecialChars.EventChar, count) != nullptr) {
    events |= SERIAL_EV_RXFLAG;
  }
  return events;
}

bool StripsNulls(const PortExtension* port) {
  return (port->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
}

}  // namespace

void StoreReceivedBytes(PortExtension* port, const UCHAR* bytes, ULONG count) {
  if (count == 0) return;
  {
    CancelLock lock;
    ByteRing* ring = &port->RxRing;
    ULONG events = EventsOfReceived(port, bytes, count);
    ULONG dropped = 0;
    if (!StripsNulls(port)) {
      const ULONG stored = std::min(count, RingFree(ring));
      RingPut(ring, bytes, stored);
      dropped = count - stored;
    } else {
      for (ULONG i = 0; i < count; ++i) {
        const UCHAR b = bytes[i];
        if (b == 0) continue;
        if (RingFree(ring) == 0) {
          ++dropped;
          continue;
        }
        RingPut(ring, &b, 1);
      }
    }
    if (dropped != 0) {
      port->PerfStats.BufferOverrunErrorCount += dropped;
      port->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
    }
    if (RingCount(ring) >= kRx80FullLevel) events |= SERIAL_EV_RX80FULL;
    RecordWaitEvents(port, events);
  }
  KeSetEvent(&port->RxDataEvent, IO_NO_INCREMENT, FALSE);
}

void DeliverReceivedBytes(PortExtension* port, UCHAR* bytes, ULONG* count) {
  if (*count == 0) return;
  {
    CancelLock lock;
    ULONG events = EventsOfReceived(port, bytes, *count);
    if (StripsNulls(port)) {
      const UCHAR* end = std::remove(bytes, bytes + *count, UCHAR{0});
      *count = static_cast<ULONG>(end - bytes);
    }
    // Stored, these bytes would have filled RxRing this far (one receive never asks for more
    // than the ring's room).
    if (std::min(*count, kRingCapacity) >= kRx80FullLevel) events |= SERIAL_EV_RX80FULL;
    port->PerfStats.ReceivedCount += *count;
    RecordWaitEvents(port, events);
  }
  KeSetEvent(&port->RxDataEvent, IO_NO_INCREMENT, FALSE);
}

void WakeReceiver(PortExtension* port) {
  // A requester's thread takes what has arrived itself, with no hand-off to the worker.
  if (ReceiveFromRequester(port)) return;
  // A waiting reader receives for the port: the worker would find nothing to do.
  if (port->ReaderReceives != 0) return;
  if (UnderCancelLock([&] { return RingFree(&port->RxRing) >= kReceiveUnit; })) {
    WakeWorker(&port->ReceiveWorker);
  }
}

void WakeWorker(LinkWorker* worker) {
  if (KeReadStateSemaphore(&worker->WakeSemaphore) == 0) {
    KeReleaseSemaphore(&worker->WakeSemaphore, IO_NO_INCREMENT, 1, FALSE);
  }
}

}  // namespace vsplink
