/*
 * Drives a port's two TCP endpoints, one for serial data and one for commands, through the
 * provider's Tcp calls. The working order is OpenChannels, SetEventHandlers, ConnectChannel,
 * transfers, DisconnectChannel and CloseChannels. Registration, connecting and transfers test the
 * channel's state first and fail without calling the provider when it is unusable. The disconnect
 * handlers clear the connected bit from the provider's side, so a transfer sees a lost link at its
 * next check. Received serial bytes go into RxRing or stay with a waiting reader, while a service
 * reply stays in ReceiveBuffer.
 */
#include "driver/link/Channels.h"

#include <algorithm>
#include <chrono>

#include "driver/link/CommandChannel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/DriverGlobals.h"
#include "driver/port/Receive.h"

namespace vsplink {
namespace {

// One provider endpoint stands for both the address and the connection, so these four bits are set
// together in OpenChannel; CloseChannel tests only the connection-open bit to decide whether there
// is an endpoint to close.
constexpr ULONG kEndpointBits = CHANNEL_ADDRESS_OPEN | CHANNEL_ADDRESS_REFERENCED |
                                CHANNEL_CONNECTION_OPEN | CHANNEL_CONNECTION_REFERENCED;

void ClearConnected(TcpChannel* channel) {
  channel->Flags.fetch_and(~CHANNEL_CONNECTED);
}

// Registers one handler; the accepted bit records the outcome of the last registration.
template <typename Register, typename Handler>
bool RegisterHandler(TcpChannel* channel, Register reg, Handler handler, PortExtension* port,
                     ULONG handlerBit) {
  // Needs an opened channel, so SetEventHandlers must follow OpenChannels. The handler's own bit
  // is set only on success, and a refusal leaves any bit from an earlier registration as it was.
  if (!ChannelUsable(*channel)) return false;
  if (NT_SUCCESS(reg(channel->ConnectionHandle, handler, port))) {
    channel->Flags.fetch_or(CHANNEL_HANDLER_ACCEPTED);
  } else {
    channel->Flags.fetch_and(~CHANNEL_HANDLER_ACCEPTED);
    return false;
  }
  channel->Flags.fetch_or(handlerBit);
  return true;
}

void HandleDisconnect(PortExtension* port, TcpChannel* channel) {
  {
    // The bit is cleared before SessionRecovery is looked at, so senders and receivers learn of
    // the loss even on a port that does not reconnect by itself.
    CancelLock lock;
    ClearConnected(channel);
  }
  if (port->SessionRecovery == 0) return;
  CancelLock lock;
  // The flags are tested and the semaphore released under one cancel lock, so the decision and the
  // wake-up see the same state. Each channel's event comes through here, so losing both can
  // release the semaphore twice.
  const bool busy =
      (port->OpenCloseFlags & (OPEN_IN_PROGRESS | CLOSE_IN_PROGRESS | LINK_RECONNECTING)) != 0;
  if (!busy) KeReleaseSemaphore(&port->MonitorWorker.WakeSemaphore, 0, 1, FALSE);
}

}  // namespace

bool OpenChannel(TcpChannel* channel) {
  channel->Flags = 0;
  channel->ConnectionHandle = nullptr;
  // Flags and handle are already reset here, so a failure before the endpoint exists leaves
  // CloseChannel nothing to undo.
  if (!Globals.TcpDeviceOpen) return false;
  HANDLE endpoint = nullptr;
  if (!NT_SUCCESS(TcpCreateEndpoint(Globals.TcpDeviceObject, &endpoint))) return false;
  channel->ConnectionHandle = endpoint;
  channel->Flags.fetch_or(kEndpointBits);
  // A failed association keeps the endpoint and its bits: the function returns false, but
  // CloseChannel must still run to give the endpoint back.
  if (NT_SUCCESS(TcpAssociateEndpoint(endpoint))) channel->Flags.fetch_or(CHANNEL_ASSOCIATED);
  return (channel->Flags.load() & CHANNEL_ASSOCIATED) != 0;
}

bool OpenChannels(PortExtension* port) {
  // A peer that vanishes (cable, power, a frozen server) ends the connection within about
  // NetTimeOut, reported like a reset, which hands it to the reconnection.
  auto watched = [port](TcpChannel* channel) {
    // The && order matters: the dead-peer time needs a handle that OpenChannel has created. If
    // only this setting fails, the channel stays open and CloseChannels has to clean up.
    return OpenChannel(channel) &&
           NT_SUCCESS(TcpSetDeadPeerTimeout(channel->ConnectionHandle, port->NetTimeOut));
  };
  return watched(&port->DataChannel) && watched(&port->CommandChannel);
}

void CloseChannel(TcpChannel* channel) {
  // Decisions use this snapshot, so a failed disassociation does not stop the endpoint from being
  // closed. With Flags already 0 neither provider call is made, which makes a second close
  // harmless.
  const ULONG flags = channel->Flags.load();
  if ((flags & CHANNEL_ASSOCIATED) != 0 &&
      NT_SUCCESS(TcpDisassociateEndpoint(channel->ConnectionHandle))) {
    channel->Flags.fetch_and(~CHANNEL_ASSOCIATED);
  }
  if ((flags & CHANNEL_CONNECTION_OPEN) != 0) TcpCloseEndpoint(channel->ConnectionHandle);
  channel->ConnectionHandle = nullptr;
  channel->Flags = 0;
}

void CloseChannels(PortExtension* port) {
  CloseChannel(&port->CommandChannel);
  CloseChannel(&port->DataChannel);
}

bool SetEventHandlers(PortExtension* port) {
  // Registration stops at the first refusal and handlers accepted earlier stay registered; the
  // false result does not undo them.
  return RegisterHandler(&port->DataChannel, TcpSetDisconnectHandler, OnDataDisconnect, port,
                         CHANNEL_DISCONNECT_HANDLER) &&
         RegisterHandler(&port->CommandChannel, TcpSetDisconnectHandler, OnCommandDisconnect, port,
                         CHANNEL_DISCONNECT_HANDLER) &&
         RegisterHandler(&port->CommandChannel, TcpSetReceiveHandler, OnCommandData, port,
                         CHANNEL_RECEIVE_HANDLER);
}

bool ConnectChannel(TcpChannel* channel, ULONG timeoutMs, NTSTATUS* status) {
  NTSTATUS ignored;
  if (status == nullptr) status = &ignored;
  // A connected bit left from an earlier connection must not make a failed attempt succeed.
  ClearConnected(channel);
  *status = STATUS_INVALID_HANDLE;
  if (!ChannelUsable(*channel)) return false;
  // The provider drops a connection the peer has ended; one still live is ended here so that
  // the endpoint can connect again.
  TcpDisconnect(channel->ConnectionHandle, TDI_DISCONNECT_ABORT, 0);
  *status = TcpConnect(channel->ConnectionHandle, &channel->RemoteAddress, timeoutMs);
  // Kept in the channel as well, so the outcome can be read later even if the caller passed no
  // status pointer. An unusable channel returns earlier and leaves the previous value.
  channel->ConnectStatus.store(*status);
  if (!NT_SUCCESS(*status)) return false;
  channel->Flags.fetch_or(CHANNEL_CONNECTED);
  return ChannelConnected(*channel);
}

void DisconnectChannel(TcpChannel* channel, ULONG mode, ULONG waitMs) {
  // An unusable channel is left alone, including its connected bit.
  if (!ChannelUsable(*channel)) return;
  TcpDisconnect(channel->ConnectionHandle, mode, waitMs);
  ClearConnected(channel);
}

bool SendDataBytes(PortExtension* port, const UCHAR* bytes, ULONG length, PULONG sent) {
  *sent = 0;
  TcpChannel* channel = &port->DataChannel;
  if (!ChannelConnected(*channel) || !ChannelUsable(*channel)) return false;
  port->LinkActivity = 1;
  ULONG taken = 0;
  const NTSTATUS status = TcpSend(channel->ConnectionHandle, bytes, length, 0, &taken);
  // On failure the count stays 0 even if the provider took some bytes, unlike SendDataBytesNow,
  // which reports the count with any status.
  if (status != STATUS_SUCCESS) return false;
  *sent = std::min(taken, length);
  return true;
}

NTSTATUS SendDataBytesNow(PortExtension* port, const UCHAR* bytes, ULONG length, PULONG sent) {
  *sent = 0;
  TcpChannel* channel = &port->DataChannel;
  if (!ChannelConnected(*channel) || !ChannelUsable(*channel)) return STATUS_INVALID_CONNECTION;
  port->LinkActivity = 1;
  ULONG taken = 0;
  const NTSTATUS status = TcpTrySend(channel->ConnectionHandle, bytes, length, &taken);
  *sent = std::min(taken, length);
  return status;
}

bool SendCommandBytes(PortExtension* port, const UCHAR* bytes, ULONG length, PULONG sent,
                      ULONG waitMs) {
  *sent = 0;
  TcpChannel* channel = &port->CommandChannel;
  if (!ChannelConnected(*channel) || !ChannelUsable(*channel)) return false;
  ULONG taken = 0;
  const NTSTATUS status = TcpSend(channel->ConnectionHandle, bytes, length, waitMs, &taken);
  if (status != STATUS_SUCCESS) return false;
  *sent = std::min(taken, length);
  return true;
}

namespace {

// Receives up to ReceiveLength bytes into ReceiveBuffer, waiting until some arrive.
ULONG ReceiveIntoBuffer(PortExtension* port) {
  TcpChannel* channel = &port->DataChannel;
  if (!ChannelConnected(*channel) || !ChannelUsable(*channel)) return 0;
  if (port->ReceiveBuffer == nullptr) return 0;
  // ReceiveLength is a port setting and may exceed the buffer: 8192 is cut to 4096, and 0 ends the
  // call without a receive.
  const ULONG length = std::min(port->ReceiveLength, kReceiveBufferBytes);
  if (length == 0) return 0;
  ULONG received = 0;
  const NTSTATUS status =
      TcpReceive(channel->ConnectionHandle, port->ReceiveBuffer, length, &received);
  if (status != STATUS_SUCCESS) return 0;
  return std::min(received, length);
}

}  // namespace

ULONG ReceiveServiceReply(PortExtension* port, ULONG expected, ULONG waitMs) {
  TcpChannel* channel = &port->DataChannel;
  if (port->ReceiveBuffer == nullptr) return 0;
  expected = std::min(expected, kReceiveBufferBytes);
  // One deadline covers the whole reply. With waitMs 500, a first part arriving after 200 ms
  // leaves about 300 ms for the rest, so a peer that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  ULONG received = 0;
  while (received < expected && ChannelConnected(*channel) && ChannelUsable(*channel)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ULONG got = 0;
    const NTSTATUS status =
        TcpReceiveWithin(channel->ConnectionHandle, port->ReceiveBuffer + received,
                         expected - received, static_cast<ULONG>(left.count()), &got);
    if (status != STATUS_SUCCESS) break;
    received += std::min(got, expected - received);
  }
  return received;
}

ULONG ReceiveData(PortExtension* port) {
  const ULONG received = ReceiveIntoBuffer(port);
  if (received == 0) return 0;
  StoreReceivedBytes(port, port->ReceiveBuffer, received);
  // The bytes are already stored at this point; 0 tells the caller that the link fell during the
  // receive, not that nothing was read.
  if (!ChannelConnected(port->DataChannel)) return 0;
  port->LinkActivity = 1;
  return received;
}

namespace {

// How a requester's receive on the data channel waits.
enum class ReceiveWait {
  kNever,          // takes what has arrived; `received` 0 when nothing had
  kInterruptible,  // waits for the first byte until InterruptDataReceive (STATUS_CANCELLED)
};

// One receive on the data channel from the caller's thread; sets LinkActivity when bytes came.
NTSTATUS ReceiveOnDataChannel(PortExtension* port, UCHAR* bytes, ULONG length, PULONG received,
                              ReceiveWait wait) {
  *received = 0;
  TcpChannel* channel = &port->DataChannel;
  if (!ChannelConnected(*channel) || !ChannelUsable(*channel)) return STATUS_INVALID_CONNECTION;
  ULONG got = 0;
  const NTSTATUS status =
      wait == ReceiveWait::kNever
          ? TcpTryReceive(channel->ConnectionHandle, bytes, length, &got)
          : TcpReceiveInterruptible(channel->ConnectionHandle, bytes, length, &got);
  // A successful receive of 0 bytes returns here without marking link activity, so only real
  // traffic counts as a sign of life.
  if (status != STATUS_SUCCESS || got == 0) return status;
  *received = std::min(got, length);
  port->LinkActivity = 1;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReceiveDataNow(PortExtension* port, UCHAR* bytes, ULONG length, PULONG received) {
  const NTSTATUS status = ReceiveOnDataChannel(port, bytes, length, received, ReceiveWait::kNever);
  StoreReceivedBytes(port, bytes, *received);
  return status;
}

NTSTATUS ReceiveDataForReader(PortExtension* port, UCHAR* bytes, ULONG length, PULONG received) {
  const NTSTATUS status =
      ReceiveOnDataChannel(port, bytes, length, received, ReceiveWait::kInterruptible);
  // Takes the address of the count, not its value, so the caller must read `received` only after
  // this call.
  DeliverReceivedBytes(port, bytes, received);
  return status;
}

void InterruptDataReceive(PortExtension* port) {
  // A handle closed meanwhile is refused by the provider: its receives have ended anyway.
  if (ChannelConnected(port->DataChannel)) TcpInterruptReceive(port->DataChannel.ConnectionHandle);
}

NTSTATUS OnDataDisconnect(PVOID context, ULONG) {
  auto* port = static_cast<PortExtension*>(context);
  HandleDisconnect(port, &port->DataChannel);
  return STATUS_SUCCESS;
}

NTSTATUS OnCommandDisconnect(PVOID context, ULONG) {
  auto* port = static_cast<PortExtension*>(context);
  // The parser is reset first, so a half-read frame does not mix with the next connection's bytes.
  // The waiters are woken last: they recheck the connected bit, and if woken before
  // HandleDisconnect clears it they would go back to sleep.
  ResetCommandParser(port);
  HandleDisconnect(port, &port->CommandChannel);
  WakeCommandWaiters(port);
  return STATUS_SUCCESS;
}

}  // namespace vsplink
