// The monitor worker: keeps an idle link alive, rebuilds it when a channel drops (with
// SessionRecovery), and answers the device's polls. Also the resume after a power-down.
#include <atomic>

#include "driver/link/Channels.h"
#include "driver/link/CommandChannel.h"
#include "driver/link/LocalServices.h"
#include "driver/link/Session.h"
#include "driver/link/Workers.h"
#include "driver/port/PurgeCommands.h"
#include "driver/port/Receive.h"

namespace vsplink {
namespace {

constexpr LONGLONG kIdleCheck = -6LL * 1000 * 10000;  // 6 s, relative
constexpr LONGLONG kPause = -1LL * 1000 * 10000;      // 1 s, relative

ULONG Flags(PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  const ULONG flags = port->OpenCloseFlags;
  IoReleaseCancelSpinLock(irql);
  return flags;
}

void ClearReconnecting(PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  port->OpenCloseFlags &= ~LINK_RECONNECTING;
  IoReleaseCancelSpinLock(irql);
}

bool LinkUp(PortExtension* port) {
  return ChannelConnected(port->DataChannel) && ChannelConnected(port->CommandChannel);
}

bool PoweredUp(PortExtension* port) {
  return std::atomic_ref<ULONG>(port->DevicePowerState).load() == PowerDeviceD0;
}

// Sleeps on the worker's semaphore, so that a stop (or a close waiting for a reconnection) is
// not kept waiting.
void Pause(LinkWorker* worker, LONGLONG relative100ns) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = relative100ns;
  KeWaitForSingleObject(&worker->WakeSemaphore, Executive, KernelMode, FALSE, &timeout);
}

// The serial setup a rebuilt link gets; a refused initialisation is tried once more and then
// leaves ModemStatus as it was.
void SendSetupAgain(PortExtension* port, bool withXonXoff) {
  if ((port->TransmissionMode & TRANSMISSION_CLASSICAL) != 0) {
    port->DrainReplyArrived = 1;  // a drain query left waiting ends at once
  }
  LONG modemStatus = SendPortInit(port);
  if (modemStatus < 0) modemStatus = SendPortInit(port);
  if (modemStatus >= 0) port->ModemStatus = static_cast<ULONG>(modemStatus);
  if (withXonXoff) SendXonXoffChars(port);
  SendFifoMode(port);
  FlushRemote(port, kRemoteBoth);
}

// The workers go back to the data channel: receives are posted again and bytes waiting in
// TxRing go out.
void ResumeWorkers(PortExtension* port) {
  WakeReceiver(port);
  WakeWorker(&port->TransmitWorker);
}

// One attempt to rebuild the link, with LINK_RECONNECTING set. False when it failed; the flag
// stays set and the next attempt follows after a pause.
bool Reconnect(LinkWorker* worker, PortExtension* port) {
  DisconnectLink(port);
  // A failed secure greeting closed the channels: give them endpoints again.
  if (!ChannelUsable(port->DataChannel) || !ChannelUsable(port->CommandChannel)) {
    CloseChannelsWhenIdle(port);
    if (!OpenChannels(port) || !SetEventHandlers(port)) {
      Pause(worker, kPause);
      return false;
    }
  }
  if (!ConnectLink(port)) {
    DisconnectLink(port);
    Pause(worker, kPause);
    return false;
  }
  if (port->EnableSecure != 0 && !SecureGreeting(port)) {
    DisconnectLink(port);
    CloseChannelsWhenIdle(port);
    Pause(worker, kPause);
    return false;
  }
  SendSetupAgain(port, true);
  ClearReconnecting(port);
  ResumeWorkers(port);
  return true;
}

// Answers a poll of the device; an answer that cannot be sent is dropped.
void AnswerPoll(PortExtension* port) {
  if ((Flags(port) & (OPEN_IN_PROGRESS | CLOSE_IN_PROGRESS)) != 0) return;
  const UCHAR value = port->PendingPollAnswer.exchange(0);
  if (value != 0) SendPollAnswer(port, value);
}

// One round of the monitor after a wake-up or the idle timeout.
void MonitorRound(LinkWorker* worker, PortExtension* port) {
  if (port->PortOpen == 0 || !PoweredUp(port)) {
    // Nothing to rebuild now: a close must not wait for an attempt that will not come.
    ClearReconnecting(port);
    Pause(worker, kPause);
    return;
  }
  if (port->SessionRecovery == 0) {
    if (LinkUp(port)) AnswerPoll(port);
    return;
  }

  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  const bool openOrClose = (port->OpenCloseFlags & (OPEN_IN_PROGRESS | CLOSE_IN_PROGRESS)) != 0;
  if (!openOrClose && !LinkUp(port)) {
    port->OpenCloseFlags |= LINK_RECONNECTING;
    IoReleaseCancelSpinLock(irql);
    Reconnect(worker, port);
    return;
  }
  IoReleaseCancelSpinLock(irql);

  if (!openOrClose) {
    // Keep-alive: an idle link gets one modem-status query per check.
    if (port->LinkActivity == 0) QueryModemStatus(port);
    port->LinkActivity = 0;
  }
  ClearReconnecting(port);
  if (!LinkUp(port)) {
    Pause(worker, kPause);
    return;
  }
  AnswerPoll(port);
}

}  // namespace

void MonitorWorkerRoutine(PVOID context) {
  auto* worker = static_cast<LinkWorker*>(context);
  PortExtension* port = worker->Port;
  EnterWorkerThread();
  for (;;) {
    // A failed reconnection has paused already: the next attempt follows at once.
    if ((Flags(port) & LINK_RECONNECTING) == 0) Pause(worker, kIdleCheck);
    if (worker->StopRequested) return;
    MonitorRound(worker, port);
  }
}

void ResumeSession(PortExtension* port) {
  if (port->ClosedByPowerDown == 1 && ConnectLink(port)) {
    SendSetupAgain(port, false);
    ResumeWorkers(port);
  }
  port->ClosedByPowerDown = 0;
}

}  // namespace vsplink
