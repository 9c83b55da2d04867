// The receive worker: keeps one receive posted on the data channel while RxRing has room for a
// receive unit, asking for as much as the ring has room for, so the ring never overflows; below
// that the device server is held back by TCP. A waiting reader (IOCTL_PORT_READ_WAITING) takes
// the worker's place on the channel.
#include "driver/link/Channels.h"
#include "driver/link/Workers.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"

namespace vsplink {
namespace {

// Open, close and reconnection use the data channel themselves (greetings, name queries).
constexpr ULONG kLinkBusy = OPEN_IN_PROGRESS | CLOSE_IN_PROGRESS | LINK_RECONNECTING;

// Takes the data channel for one receive when the link is up, nobody else is using it and
// RxRing has room for a receive unit; the receive asks for all the room there is. Only the
// holder of the claim puts bytes into RxRing, so the room can only grow until they are stored.
// The worker claims nothing while a waiting reader receives for the port.
bool ClaimReceive(PortExtension* port, bool byWorker) {
  CancelLock lock;
  const bool claim = ChannelConnected(port->DataChannel) &&
                     (port->OpenCloseFlags & kLinkBusy) == 0 && port->ReceiveBuffer != nullptr &&
                     port->ReceiveInFlight == 0 && RingFree(&port->RxRing) >= kReceiveUnit &&
                     !(byWorker && port->ReaderReceives != 0);
  if (claim) {
    port->ReceiveInFlight = 1;
    port->ReceiveLength = RingFree(&port->RxRing);
  }
  return claim;
}

// One receive of all of RxRing's room from the calling thread, never waiting, once the claim is
// held; stores what came and lets go of the claim. *filled: the bytes took all the room there was.
NTSTATUS ReceiveClaimed(PortExtension* port, bool* filled) {
  UCHAR bytes[kReceiveBufferBytes];
  const ULONG room = port->ReceiveLength;  // set by the claim
  ULONG received = 0;
  const NTSTATUS status = ReceiveDataNow(port, bytes, room, &received);
  port->ReceiveInFlight = 0;
  *filled = received == room;
  return status;
}

}  // namespace

bool ReceiveFromRequester(PortExtension* port) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return false;
  // The worker's receive is posted: it takes what comes.
  if (port->ReceiveInFlight != 0) return true;
  if (!ClaimReceive(port, false)) return false;
  bool filled = false;
  const NTSTATUS status = ReceiveClaimed(port, &filled);
  // Bytes that filled the ring are all there is to do now; otherwise the worker waits for the
  // next ones (or finds what ended the connection).
  return status == STATUS_SUCCESS && filled;
}

NTSTATUS ReceiveForWaitingReader(PortExtension* port, UCHAR* buffer, ULONG length,
                                 PULONG received) {
  *received = 0;
  if (!ClaimReceive(port, false)) return STATUS_DEVICE_BUSY;
  // With the claim held nobody else puts bytes into RxRing: empty now, it stays empty, and
  // what comes is the next byte in order. Bytes a receive stored before the claim go first.
  if (UnderCancelLock([&] { return !RingEmpty(&port->RxRing); })) {
    port->ReceiveInFlight = 0;
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = ReceiveDataForReader(port, buffer, length, received);
  port->ReceiveInFlight = 0;
  return status;
}

void ReceiveWorkerRoutine(PVOID context) {
  auto* worker = static_cast<LinkWorker*>(context);
  PortExtension* port = worker->Port;
  EnterWorkerThread();
  while (worker->StopRequested == 0) {
    if (ClaimReceive(port, true)) {
      const ULONG received = ReceiveData(port);
      port->ReceiveInFlight = 0;
      if (received != 0) continue;
    }
    KeWaitForSingleObject(&worker->WakeSemaphore, Executive, KernelMode, FALSE, nullptr);
  }
}

}  // namespace vsplink
