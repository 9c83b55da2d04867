#include "driver/port/Purge.h"

#include "driver/link/CommandChannel.h"
#include "driver/link/Workers.h"
#include "driver/port/Admission.h"
#include "driver/port/Cancel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Delay.h"
#include "driver/port/Queue.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"

namespace vsplink {
namespace {

constexpr ULONG kDrainStepMs = 10;
constexpr ULONG kPurgeReportWaitMs = 1000;

// Empties RxRing; true when it held anything.
bool DiscardReceived(PortExtension* port) {
  const bool held = UnderCancelLock([&] {
    const bool any = !RingEmpty(&port->RxRing);
    RingClear(&port->RxRing);
    return any;
  });
  if (held) WakeReceiver(port);
  return held;
}

// Purges one side of the device server until its count stays at 0 (three equal answers) or stops
// changing (five), or the data channel drops. Receive passes also empty RxRing.
void RemoteDrain(PortExtension* port, ULONG side) {
  ULONG previous = 0;
  ULONG equalCount = 0;
  while (ChannelConnected(port->DataChannel)) {
    ULONG receiveCount = 0;
    ULONG transmitCount = 0;
    if (PurgeWithReport(port, side, &receiveCount, &transmitCount, kPurgeReportWaitMs) < 0) return;
    const ULONG count = side == kRemoteTransmit ? transmitCount : receiveCount;
    if (side == kRemoteReceive && !DiscardReceived(port)) WakeReceiver(port);
    equalCount = count == previous ? equalCount + 1 : 0;
    if ((count == 0 && equalCount >= 3) || equalCount >= 5) return;
    previous = count;
    DelayMs(kDrainStepMs);
  }
}

void ClearTransmit(PortExtension* port) {
  {
    CancelLock lock;
    RingClear(&port->TxRing);
    port->TxChunkHeld = 0;
    port->WriteBytesInRing = 0;
  }
  if (port->FastFlush != 0) return;
  if (!port->DeviceExtendedCommands) {
    FlushRemote(port, kRemoteTransmit);
  } else {
    RemoteDrain(port, kRemoteTransmit);
    EndPurge(port);
  }
}

void AbortReads(PortExtension* port) {
  CancelQueuedReads(port);
  PIRP irp = UnderCancelLock([&]() -> PIRP {
    PIRP current = port->CurrentReadIrp;
    // A current read without its cancel routine is being finished by ReadWorker right now.
    if (current == nullptr || IoSetCancelRoutine(current, nullptr) == nullptr) return nullptr;
    port->CurrentReadIrp = nullptr;
    return current;
  });
  if (irp == nullptr) return;
  CompleteRequest(irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

void ClearReceive(PortExtension* port) {
  const bool extended = port->DeviceExtendedCommands != 0;
  if (port->FastFlush == 0) {
    if (!extended) {
      FlushRemote(port, kRemoteReceive);
    } else {
      RemoteDrain(port, kRemoteReceive);
    }
  }
  // Whatever is still arriving is dropped until RxRing stays empty for two checks in a row.
  for (ULONG emptyChecks = 0;;) {
    // With a waiting reader the worker does not receive: this thread takes what has arrived.
    ReceiveFromRequester(port);
    emptyChecks = DiscardReceived(port) ? 0 : emptyChecks + 1;
    if (emptyChecks == 2) break;
    DelayMs(kDrainStepMs);
  }
  if (extended) EndPurge(port);
  WakeReceiver(port);
}

}  // namespace

NTSTATUS StartPurge(PortExtension* port) {
  PIRP irp = UnderCancelLock([&] { return port->CurrentPurgeIrp; });
  while (irp != nullptr) {
    const ULONG flags = *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
    if (flags & SERIAL_PURGE_TXABORT) {
      CancelQueueAndCurrent(port, &port->TransmitWorker.Requests, &port->CurrentWriteIrp);
    }
    if (flags & SERIAL_PURGE_TXCLEAR) ClearTransmit(port);
    if (flags & SERIAL_PURGE_RXABORT) AbortReads(port);
    if (flags & SERIAL_PURGE_RXCLEAR) ClearReceive(port);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    irp = TakeNextRequest(&port->CurrentPurgeIrp, &port->PurgeQueue, true, port);
  }
  return STATUS_SUCCESS;
}

}  // namespace vsplink
