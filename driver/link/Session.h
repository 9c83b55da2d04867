// The link of an open port: the open and close sequences the session worker runs for the open
// and close requests, and the connect and disconnect of both channels they (and the monitor)
// use.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Staging buffer of data sends; allocated and freed with the rings.
inline constexpr ULONG kTxChunkBytes = 4096;

// The time one connect may take: NetTimeOut, kept within 500 ms and 20 s.
ULONG ConnectTimeLimit(ULONG netTimeOutMs);

// Allocates the buffers, resets the per-open state, connects both channels (through the name
// service when IPAddress is 0, through the secure service when EnableSecure is set) and sends
// the port's settings to the device. True with PortOpen 1; on false the caller runs CloseSession
// to undo what was done.
bool OpenSession(PortExtension* port);

// Drains and flushes the device, disconnects and closes both channels and frees the buffers.
// Never fails; every step is bounded. Waits for a reconnection in progress to end first.
void CloseSession(PortExtension* port);

// Why ConnectLink failed: the provider's answer and where the connect went
// (STATUS_BAD_NETWORK_PATH: the name service gave no address).
struct ConnectFailure {
  NTSTATUS Status;
  TA_IP_ADDRESS Address;
  ULONG LimitMs;
};

// Points both channels at the device server (or the local services) and connects them.
// `failure` (optional) says why when it returns false.
bool ConnectLink(PortExtension* port, ConnectFailure* failure = nullptr);

// The operator's line for a failed ConnectLink.
void LogConnectLinkFailure(PortExtension* port, const ConnectFailure& failure, LinkLogLevel level);

// Closes both channels once no worker's send or receive is still on them (after a disconnect,
// which makes those fail).
void CloseChannelsWhenIdle(PortExtension* port);

// After a power-down: connects the link again and sends the port's settings, when the port was
// open. No secure greeting is sent.
void ResumeSession(PortExtension* port);

// Disconnects both channels in the order the connection mode asks for: abort while the link is
// being rebuilt, release otherwise.
void DisconnectLink(PortExtension* port);

}  // namespace vsplink
