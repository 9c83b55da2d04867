/*
 * Brings a port's link up and takes it down again. Opening goes through buffers, per-open state,
 * channels with their handlers, the connects, the secure greeting when asked for, and the port's
 * settings; a failure leaves what was built for CloseSession to undo. Closing quiets the device,
 * disconnects, waits for the workers to leave the channels and only then frees the buffers. The
 * rings and request pointers are shared with other threads and change under the cancel spin lock,
 * while ReceiveInFlight and TransmitInFlight tell the close that a channel is still in use.
 */
#include "driver/link/Session.h"

#include "driver/link/Channels.h"
#include "driver/link/CommandChannel.h"
#include "driver/link/LinkLog.h"
#include "driver/link/LocalServices.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Delay.h"
#include "driver/port/DpcAccounting.h"
#include "driver/port/DriverGlobals.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"

namespace vsplink {
namespace {

constexpr ULONG kMinConnectMs = 500;
constexpr ULONG kMaxConnectMs = 20000;

PUCHAR Allocate(ULONG bytes) {
  return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
}

// The buffers that live while the port is open. False when one is missing; CloseSession frees
// the others.
bool AllocateBuffers(PortExtension* port) {
  PUCHAR rx = Allocate(kRingSize);
  PUCHAR tx = Allocate(kRingSize);
  {
    // Both pointers are stored even when one is null, so that FreeBuffers finds the allocation
    // that did succeed.
    CancelLock lock;
    port->RxRing = ByteRing{rx, 0, 0};
    port->TxRing = ByteRing{tx, 0, 0};
  }
  port->TxChunkBuffer = Allocate(kTxChunkBytes);
  port->TxChunkHeld = 0;
  port->WritePending = 0;
  port->ReceiveBuffer = Allocate(kReceiveBufferBytes);
  port->ReceiveLength = kReceiveBufferBytes;
  return rx != nullptr && tx != nullptr && port->TxChunkBuffer != nullptr &&
         port->ReceiveBuffer != nullptr;
}

void FreeBuffers(PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // The rings are detached under the lock and freed after it, so a lock holder sees either a whole
  // ring or none. Null buffers are skipped, which lets this run after a partly failed
  // AllocateBuffers.
  PUCHAR rx = port->RxRing.Buffer;
  PUCHAR tx = port->TxRing.Buffer;
  port->RxRing = ByteRing{};
  port->TxRing = ByteRing{};
  IoReleaseCancelSpinLock(irql);
  for (PUCHAR buffer : {rx, tx, port->ReceiveBuffer, port->TxChunkBuffer}) {
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTag);
  }
  port->ReceiveBuffer = nullptr;
  port->TxChunkBuffer = nullptr;
}

// The state a new open starts from; the serial settings are kept from the last open.
void ResetOpenState(PortExtension* port) {
  {
    CancelLock lock;
    port->EscapeChar = 0;
    port->ErrorWord = 0;
    port->TxHoldReasons = 0;
    ForgetPolls(&port->PendingPolls);
    port->CurrentReadIrp = nullptr;
    port->WaitingReadIrp = nullptr;
    port->ReaderReceives = 0;
    port->CurrentWriteIrp = nullptr;
    port->IsrWaitMask = 0;
    port->HistoryMask = 0;
    port->CurrentWaitIrp = nullptr;
    port->IrpMaskLocation = nullptr;
    port->ImmediateCharCount = 0;
  }
  RemoveQueuedDpcCounted(port, &port->CommWaitDpc);
}

void DropReceivedBytes(PortExtension* port) {
  UnderCancelLock([&] { RingClear(&port->RxRing); });
}

ULONG ReceivedByteCount(PortExtension* port) {
  return UnderCancelLock([&] { return RingCount(&port->RxRing); });
}

bool Reconnecting(PortExtension* port) {
  return UnderCancelLock([&] { return (port->OpenCloseFlags & LINK_RECONNECTING) != 0; });
}

// Asks the device how much it still has to send until it reports the same count often enough:
// three zeros, or five repeats of any other count. The last count, negative on failure.
LONG DrainDevice(PortExtension* port) {
  // Starting at 0 makes a first answer of 0 count as a repeat, so three zeros from the start end
  // the loop. After a 7 it takes four, because the first zero only replaces last. A channel that
  // is already down gives 0 without a query.
  LONG last = 0;
  LONG result = 0;
  int same = 0;
  while (ChannelConnected(port->DataChannel)) {
    result = QueryTxDrain(port, 1000, true);
    if (result < 0) break;
    if (result == last) {
      ++same;
      if ((result == 0 && same >= 3) || same >= 5) break;
    } else {
      same = 0;
    }
    last = result;
  }
  return result;
}

}  // namespace

// A setting of 0 gives 500 and one of 60000 gives 20000; values between the limits pass unchanged.
ULONG ConnectTimeLimit(ULONG netTimeOutMs) {
  if (netTimeOutMs < kMinConnectMs) return kMinConnectMs;
  if (netTimeOutMs > kMaxConnectMs) return kMaxConnectMs;
  return netTimeOutMs;
}

bool ConnectLink(PortExtension* port, ConnectFailure* failure) {
  ConnectFailure ignored;
  if (failure == nullptr) failure = &ignored;
  const ULONG limit = ConnectTimeLimit(port->NetTimeOut);
  failure->LimitMs = limit;
  if (port->IPAddress == 0 && !QueryDeviceAddress(port, limit)) {
    // No connect was tried, so the status is set by hand; LogConnectLinkFailure picks its wording
    // by this value.
    failure->Status = STATUS_BAD_NETWORK_PATH;
    failure->Address = port->DataChannel.RemoteAddress;
    return false;
  }

  // Secure mode redirects only the data channel to the local service; the command channel below
  // still goes to the device's own address.
  if (port->EnableSecure != 0) {
    SetRemoteAddress(&port->DataChannel, kLoopbackAddress, Globals.SecureTCPPort);
  } else {
    SetRemoteAddress(&port->DataChannel, port->IPAddress, port->DataPort);
  }
  // Recorded before each connect, so a failure names the endpoint that was being tried. Each
  // connect is given the full limit, so the two together can take twice as long.
  failure->Address = port->DataChannel.RemoteAddress;
  if (!ConnectChannel(&port->DataChannel, limit, &failure->Status)) return false;

  SetRemoteAddress(&port->CommandChannel, port->IPAddress, port->CommandPort);
  ResetCommandParser(port);
  failure->Address = port->CommandChannel.RemoteAddress;
  // On failure here the data channel stays connected, and the caller has to disconnect it.
  return ConnectChannel(&port->CommandChannel, limit, &failure->Status);
}

void LogConnectLinkFailure(PortExtension* port, const ConnectFailure& failure, LinkLogLevel level) {
  if (failure.Status == STATUS_BAD_NETWORK_PATH) {
    LinkLog(port, level, "the name service at %s gave no address for this port",
            RemoteText(failure.Address).text);
    return;
  }
  LogConnectFailure(port, failure.Address, failure.Status, failure.LimitMs, level);
}

void DisconnectLink(PortExtension* port) {
  const ULONG mode = Reconnecting(port) ? TDI_DISCONNECT_ABORT : TDI_DISCONNECT_RELEASE;
  const ULONG waitMs = port->NetTimeOut;
  if (port->EnableSecure != 0 && port->KeepSecureConn == 0) {
    // The secure service drops the device's command channel once its data channel goes.
    WakeReceiver(port);
    DisconnectChannel(&port->DataChannel, mode, waitMs);
    // Waits at most 201 times 5 ms, about one second, for the command channel to go by itself
    // before it is disconnected explicitly.
    for (int i = 0; i < 201 && ChannelConnected(port->CommandChannel); ++i) DelayMs(5);
    if (ChannelConnected(port->CommandChannel)) {
      DisconnectChannel(&port->CommandChannel, mode, waitMs);
    }
    WakeCommandWaiters(port);
    return;
  }
  DisconnectChannel(&port->CommandChannel, mode, waitMs);
  WakeCommandWaiters(port);
  WakeReceiver(port);
  DisconnectChannel(&port->DataChannel, mode, waitMs);
}

void CloseChannelsWhenIdle(PortExtension* port) {
  // A worker's send or receive the disconnect has failed is about to return.
  while (port->ReceiveInFlight != 0 || port->TransmitInFlight != 0) DelayMs(5);
  CloseChannels(port);
}

bool OpenSession(PortExtension* port) {
  if (!AllocateBuffers(port)) return false;
  ResetOpenState(port);

  // The handlers are set before connecting, because events can arrive as soon as a channel is up.
  if (!OpenChannels(port) || !SetEventHandlers(port)) return false;
  ConnectFailure failure;
  if (!ConnectLink(port, &failure)) {
    LogConnectLinkFailure(port, failure, kLinkWarning);
    return false;
  }
  if (port->EnableSecure != 0 && !SecureGreeting(port)) {
    LinkLog(port, kLinkWarning, "the secure-connection service at %s refused the port",
            RemoteText(port->DataChannel.RemoteAddress).text);
    return false;
  }

  {
    CancelLock lock;
    port->TotalCharsQueued = 0;
    port->WriteBytesInRing = 0;
  }
  // From here on CloseSession logs the closing of the link, even when the settings below are not
  // taken.
  port->PortOpen = 1;

  // One value carries both results: negative is failure, anything else is the modem status stored
  // below.
  const LONG modemStatus = SendPortInit(port);
  if (modemStatus < 0) {
    LinkLog(port, kLinkWarning, "the device server at %s did not take the port's settings",
            RemoteText(port->CommandChannel.RemoteAddress).text);
    DisconnectLink(port);
    CloseChannels(port);
    return false;
  }
  port->ModemStatus = static_cast<ULONG>(modemStatus);
  SendFifoMode(port);
  SendXonXoffChars(port);
  LinkLog(port, kLinkInfo, "link up: data %s, command %s",
          RemoteText(port->DataChannel.RemoteAddress).text,
          RemoteText(port->CommandChannel.RemoteAddress).text);

  port->WmiCommData.IsBusy = TRUE;
  WakeReceiver(port);
  return true;
}

void CloseSession(PortExtension* port) {
  // A reconnection works on the same channels, so teardown must not start during one. The monitor
  // is woken in each round so that it does not sleep through the wait.
  while (Reconnecting(port)) {
    KeReleaseSemaphore(&port->MonitorWorker.WakeSemaphore, 0, 1, FALSE);
    DelayMs(20);
  }

  FlushRemote(port, kRemoteReceive);
  // At most ten rounds of 20 ms; the loop ends early once the ring is empty or the data channel is
  // down.
  for (int i = 0; i < 10 && ChannelConnected(port->DataChannel) && ReceivedByteCount(port) != 0;
       ++i) {
    DelayMs(20);
    DropReceivedBytes(port);
    WakeReceiver(port);
  }

  // Zero means the device has nothing left and a negative value that it could not be asked;
  // neither calls for a flush.
  if (DrainDevice(port) > 0) {
    // The device keeps bytes it cannot send: drop them rather than wait for ever.
    FlushRemote(port, kRemoteBoth);
    for (int i = 0; i < 5; ++i) {
      // Asks again after each flush and stops at the first zero or failed answer, so at most six
      // flushes are sent in all.
      if (QueryTxDrain(port, 100, true) <= 0) break;
      FlushRemote(port, kRemoteBoth);
    }
  }

  // This order matters: the disconnect makes pending sends and receives fail, the wait lets them
  // return, and only then may the buffers they use be freed.
  DisconnectLink(port);
  CloseChannelsWhenIdle(port);
  // Tested before PortOpen is cleared, so an open that failed before its link was up logs no
  // closing.
  if (port->PortOpen != 0) LinkLog(port, kLinkInfo, "link closed");
  port->ClosedByPowerDown = 0;
  port->PortOpen = 0;
  FreeBuffers(port);
  port->WmiCommData.IsBusy = FALSE;
}

}  // namespace vsplink
