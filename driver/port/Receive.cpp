#include "driver/port/Receive.h"

#include <algorithm>
#include <cstring>

#include "driver/link/Workers.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Ring.h"
#include "driver/port/WaitMask.h"

namespace vsplink {

void StoreReceivedBytes(PortExtension* port, const UCHAR* bytes, ULONG count) {
  if (count == 0) return;
  {
    CancelLock lock;
    ByteRing* ring = &port->RxRing;
    const bool stripNulls = (port->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
    const bool watchEventChar = (port->IsrWaitMask & SERIAL_EV_RXFLAG) != 0;
    const UCHAR eventChar = port->SpecialChars.EventChar;
    ULONG events = 0;
    ULONG dropped = 0;
    if (!stripNulls) {
      if (watchEventChar && std::memchr(bytes, eventChar, count) != nullptr) {
        events |= SERIAL_EV_RXFLAG;
      }
      const ULONG stored = std::min(count, RingFree(ring));
      RingPut(ring, bytes, stored);
      dropped = count - stored;
    } else {
      for (ULONG i = 0; i < count; ++i) {
        const UCHAR b = bytes[i];
        if (watchEventChar && b == eventChar) events |= SERIAL_EV_RXFLAG;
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
    events |= SERIAL_EV_RXCHAR;
    if (RingCount(ring) >= kRx80FullLevel) events |= SERIAL_EV_RX80FULL;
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
