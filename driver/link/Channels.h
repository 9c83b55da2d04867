// The two TCP channels of a port on the provider: creating and closing endpoints, the event
// handlers, connect, disconnect, and the blocking sends and receive. Every call is made below
// DISPATCH_LEVEL and never with a spin lock held.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// The most one data-channel receive asks for (the free space of an empty RxRing fits); the size of
// ReceiveBuffer.
inline constexpr ULONG kReceiveBufferBytes = 4096;

// Creates the channel's endpoint and associates it. True when associated; a failure leaves the
// bits set so far for CloseChannel to undo.
bool OpenChannel(TcpChannel* channel);
// OpenChannel of DataChannel, then of CommandChannel, each watching its peer with NetTimeOut as
// the dead-peer time; false at the first failure.
bool OpenChannels(PortExtension* port);
// Disassociates and closes what OpenChannel created; Flags is 0 afterwards.
void CloseChannel(TcpChannel* channel);
// CloseChannel of CommandChannel, then of DataChannel.
void CloseChannels(PortExtension* port);

// Registers OnDataDisconnect, OnCommandDisconnect and OnCommandData with the port as context.
// True when all three were accepted.
bool SetEventHandlers(PortExtension* port);

// Connects to RemoteAddress within `timeoutMs`. True only when connected; a failed attempt
// leaves CHANNEL_CONNECTED clear, also on an endpoint that was connected before. `status`
// (optional) receives the provider's answer.
bool ConnectChannel(TcpChannel* channel, ULONG timeoutMs, NTSTATUS* status = nullptr);
// Disconnects in abort (TDI_DISCONNECT_ABORT) or release (TDI_DISCONNECT_RELEASE) mode, waiting
// at most `waitMs` for the peer in release mode. Clears CHANNEL_CONNECTED.
void DisconnectChannel(TcpChannel* channel, ULONG mode, ULONG waitMs);

// Sends on the data channel, waiting without limit. True when all went out; `sent` is the count
// the provider took, at most `length`. Sets LinkActivity.
bool SendDataBytes(PortExtension* port, const UCHAR* bytes, ULONG length, PULONG sent);
// Sends on the data channel what TCP takes now, never waiting (TcpTrySend); `sent` as above.
// Sets LinkActivity.
NTSTATUS SendDataBytesNow(PortExtension* port, const UCHAR* bytes, ULONG length, PULONG sent);
// Sends on the command channel; `waitMs` 0 waits without limit, otherwise the send is cancelled
// (and fails) when the time runs out. Sends on one channel never overlap.
bool SendCommandBytes(PortExtension* port, const UCHAR* bytes, ULONG length, PULONG sent,
                      ULONG waitMs);

// Receives up to ReceiveLength bytes into ReceiveBuffer, waiting until some arrive, and stores
// them in RxRing. The count, or 0 on failure or when the data channel is no longer connected.
ULONG ReceiveData(PortExtension* port);
// Receives into `bytes` what has arrived on the data channel, never waiting, up to `length` (at
// most RxRing's free space), and stores it in RxRing; `received` 0 when nothing had. Sets
// LinkActivity when bytes came.
NTSTATUS ReceiveDataNow(PortExtension* port, UCHAR* bytes, ULONG length, PULONG received);
// For the waiting reader itself, while RxRing is empty and the reader holds the channel's claim:
// waits for the first byte until InterruptDataReceive (STATUS_CANCELLED), and the bytes stay in
// `bytes` (DeliverReceivedBytes) instead of going through RxRing, so one receive can fill a read
// of several ring-fulls. Sets LinkActivity when bytes came.
NTSTATUS ReceiveDataForReader(PortExtension* port, UCHAR* bytes, ULONG length, PULONG received);
// Ends the waiting reader's receive in progress on the data channel, or the next one made.
void InterruptDataReceive(PortExtension* port);
// A local service's reply on the data channel, which is not serial data and must never reach a
// reader through RxRing: receives into ReceiveBuffer until `expected` bytes (at most the
// buffer) have come, the channel fails, or `waitMs` has passed. Returns the count received;
// nothing behind the reply is taken from the channel.
ULONG ReceiveServiceReply(PortExtension* port, ULONG expected, ULONG waitMs);

// Disconnect events (provider event thread, DISPATCH_LEVEL): clear CHANNEL_CONNECTED and, with
// SessionRecovery on and no open, close or reconnection under way, wake the monitor worker.
NTSTATUS OnDataDisconnect(PVOID context, ULONG disconnectFlags);
NTSTATUS OnCommandDisconnect(PVOID context, ULONG disconnectFlags);

}  // namespace vsplink
