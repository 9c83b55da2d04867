// IOCTL_PORT_WAIT_SENT: waits, at most the caller's time, until nothing of the port's writes is
// left on this side and the device server reports its transmit buffer empty. Runs in the
// caller's thread; the output DWORD is 1 when everything has been sent.
#include "driver/link/CommandChannel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/ControlHandlers.h"
#include "driver/port/Delay.h"
#include "driver/port/Ring.h"

namespace vsplink {
namespace {

constexpr ULONG kPollMs = 10;
constexpr ULONGLONG kUnitsPerMs = 10000;  // interrupt time counts 100 ns

// Bytes of writes and immediate characters not yet sent on the data channel.
ULONG PendingBytes(PortExtension* port) {
  return UnderCancelLock([&] {
    return RingCount(&port->TxRing) + port->TxChunkHeld + port->TotalCharsQueued +
           port->WriteLength;
  });
}

ULONG RemainingMs(ULONGLONG deadline) {
  const ULONGLONG now = KeQueryInterruptTime();
  return now >= deadline ? 0 : static_cast<ULONG>((deadline - now) / kUnitsPerMs);
}

// QueryTxDrain gives up on the device's answer 20 ms after asking when no write is current, and
// here none is by design: the answer is awaited until the deadline instead. The device's count,
// kReportLinkDown when the command channel drops, kDrainNoCurrentWrite when no answer came in time.
LONG AwaitDrainAnswer(PortExtension* port, ULONGLONG deadline) {
  for (;;) {
    {
      CancelLock lock;
      if (port->DrainReplyArrived != 0) return port->RemoteTxCount;
    }
    if (!ChannelConnected(port->CommandChannel)) return kReportLinkDown;
    if (KeQueryInterruptTime() >= deadline) return kDrainNoCurrentWrite;
    DelayMs(kPollMs);
  }
}

}  // namespace

NTSTATUS WaitSent(ControlRequest& request) {
  PortExtension* port = request.port;
  const ULONG waitMs = request.Input<ULONG>();
  // The span is a 32-bit product of 100-ns units: waits above 429496 ms wrap.
  const ULONG span = waitMs * static_cast<ULONG>(kUnitsPerMs);
  const ULONGLONG deadline = KeQueryInterruptTime() + span;

  LONGLONG last = 0;  // the last pending count or drain answer
  LONG drain = 0;
  for (;;) {
    const ULONG pending = PendingBytes(port);
    if (pending != 0) {
      last = pending;
      if (waitMs != 0) DelayMs(kPollMs);
    } else {
      drain = QueryTxDrain(port, RemainingMs(deadline), true);
      if (drain == kDrainNoCurrentWrite) drain = AwaitDrainAnswer(port, deadline);
      last = drain;
      if (drain <= 0) break;
    }
    if (KeQueryInterruptTime() >= deadline) break;
  }
  request.Output(ULONG{last == 0 ? 1u : 0u});
  return drain < 0 ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

}  // namespace vsplink
