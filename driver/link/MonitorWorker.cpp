// The monitor worker: keeps an idle link alive, rebuilds it when a channel drops (with
// SessionRecovery), and answers the device's polls. Also the resume after a power-down.
#include <atomic>

#include "driver/link/Channels.h"
#include "driver/link/CommandChannel.h"
#include "driver/link/LinkLog.h"
#include "driver/link/LocalServices.h"
#include "driver/link/Session.h"
#include "driver/link/Workers.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Receive.h"

namespace vsplink {
namespace {

constexpr ULONGLONG kIdleCheck = 6ULL * 1000 * 10000;  // 6 s, in 100-ns units
constexpr LONGLONG kPause = -1LL * 1000 * 10000;       // 1 s, relative

ULONG Flags(PortExtension* port) {
  return UnderCancelLock([&] { return port->OpenCloseFlags; });
}

void ClearReconnecting(PortExtension* port) {
  UnderCancelLock([&] { port->OpenCloseFlags &= ~LINK_RECONNECTING; });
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

// A lost link as the operator hears of it: when it was noticed and how many attempts it took.
struct Outage {
  ULONGLONG Since;  // interrupt time; 0: the link is not known to be lost
  ULONG Attempts;
};

// A failed attempt is told the first time and then about once a minute.
constexpr ULONG kAttemptsPerReport = 60;

void NoteLoss(PortExtension* port, Outage* outage, const char* consequence) {
  if (outage->Since != 0) return;
  outage->Since = KeQueryInterruptTime();
  outage->Attempts = 0;
  LinkLog(port, kLinkWarning, "link to %s lost%s",
          RemoteText(port->CommandChannel.RemoteAddress).text, consequence);
}

// One attempt to rebuild the link, with LINK_RECONNECTING set. False when it failed; the flag
// stays set and the next attempt follows after a pause.
bool Reconnect(LinkWorker* worker, PortExtension* port, Outage* outage) {
  const bool tell = ++outage->Attempts % kAttemptsPerReport == 1;
  DisconnectLink(port);
  // A failed secure greeting closed the channels: give them endpoints again.
  if (!ChannelUsable(port->DataChannel) || !ChannelUsable(port->CommandChannel)) {
    CloseChannelsWhenIdle(port);
    if (!OpenChannels(port) || !SetEventHandlers(port)) {
      Pause(worker, kPause);
      return false;
    }
  }
  ConnectFailure failure;
  if (!ConnectLink(port, &failure)) {
    if (tell) LogConnectLinkFailure(port, failure, kLinkWarning);
    DisconnectLink(port);
    Pause(worker, kPause);
    return false;
  }
  if (port->EnableSecure != 0 && !SecureGreeting(port)) {
    if (tell) {
      LinkLog(port, kLinkWarning, "the secure-connection service at %s refused the port",
              RemoteText(port->DataChannel.RemoteAddress).text);
    }
    DisconnectLink(port);
    CloseChannelsWhenIdle(port);
    Pause(worker, kPause);
    return false;
  }
  // Polls of the lost connection are not answered on the new one.
  UnderCancelLock([&] { ForgetPolls(&port->PendingPolls); });
  SendSetupAgain(port, true);
  ClearReconnecting(port);
  const auto tenths =
      static_cast<unsigned long long>((KeQueryInterruptTime() - outage->Since) / 1000000);
  LinkLog(port, kLinkInfo, "link to %s back after %llu.%llu s (%u attempt(s))",
          RemoteText(port->CommandChannel.RemoteAddress).text, tenths / 10, tenths % 10,
          static_cast<unsigned>(outage->Attempts));
  outage->Since = 0;
  ResumeWorkers(port);
  return true;
}

// Sends of poll answers in one round; a device that polls without pause gets the rest in the
// next round, so that a stop or a lost link is still seen.
constexpr int kPollSendsPerRound = 64;

// Answers the device's polls in the order they came, many to a send; answers that cannot be
// sent are dropped with the rest of the queue.
void AnswerPolls(PortExtension* port) {
  if ((Flags(port) & (OPEN_IN_PROGRESS | CLOSE_IN_PROGRESS)) != 0) return;
  UCHAR values[kPollAnswersPerSend];
  for (int send = 0;; ++send) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const ULONG count = send == kPollSendsPerRound
                            ? 0
                            : TakePolls(&port->PendingPolls, values, kPollAnswersPerSend);
    const bool more = count == 0 && port->PendingPolls.Used != 0;
    IoReleaseCancelSpinLock(irql);
    if (more) KeReleaseSemaphore(&port->MonitorWorker.WakeSemaphore, 0, 1, FALSE);
    if (count == 0) return;
    if (!SendPollAnswers(port, values, count)) {
      UnderCancelLock([&] { ForgetPolls(&port->PendingPolls); });
      return;
    }
  }
}

// One round of the monitor after a wake-up or the idle timeout. `checkDue`: the idle check is
// due (every six seconds, however often polls or disconnects wake the monitor meanwhile).
void MonitorRound(LinkWorker* worker, PortExtension* port, bool checkDue, Outage* outage) {
  if (port->PortOpen == 0 || !PoweredUp(port)) {
    // Nothing to rebuild now: a close must not wait for an attempt that will not come.
    ClearReconnecting(port);
    outage->Since = 0;
    Pause(worker, kPause);
    return;
  }
  if (port->SessionRecovery == 0) {
    if (LinkUp(port)) {
      outage->Since = 0;
      AnswerPolls(port);
    } else if ((Flags(port) & (OPEN_IN_PROGRESS | CLOSE_IN_PROGRESS)) == 0) {
      NoteLoss(port, outage, "; it stays down until the port is opened again");
    }
    return;
  }

  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  const bool openOrClose = (port->OpenCloseFlags & (OPEN_IN_PROGRESS | CLOSE_IN_PROGRESS)) != 0;
  if (!openOrClose && !LinkUp(port)) {
    port->OpenCloseFlags |= LINK_RECONNECTING;
    IoReleaseCancelSpinLock(irql);
    NoteLoss(port, outage, "");
    Reconnect(worker, port, outage);
    return;
  }
  IoReleaseCancelSpinLock(irql);

  if (!openOrClose && checkDue) {
    // Keep-alive: an idle link gets one modem-status query per check.
    if (port->LinkActivity == 0) QueryModemStatus(port);
    port->LinkActivity = 0;
  }
  ClearReconnecting(port);
  if (!LinkUp(port)) {
    Pause(worker, kPause);
    return;
  }
  AnswerPolls(port);
}

}  // namespace

void MonitorWorkerRoutine(PVOID context) {
  auto* worker = static_cast<LinkWorker*>(context);
  PortExtension* port = worker->Port;
  EnterWorkerThread();
  ULONGLONG nextCheck = KeQueryInterruptTime() + kIdleCheck;
  Outage outage{};
  for (;;) {
    // A failed reconnection has paused already: the next attempt follows at once.
    if ((Flags(port) & LINK_RECONNECTING) == 0) {
      const ULONGLONG now = KeQueryInterruptTime();
      if (now < nextCheck) Pause(worker, -static_cast<LONGLONG>(nextCheck - now));
    }
    if (worker->StopRequested) return;
    const ULONGLONG now = KeQueryInterruptTime();
    const bool checkDue = now >= nextCheck;
    if (checkDue) nextCheck = now + kIdleCheck;
    MonitorRound(worker, port, checkDue, &outage);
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
