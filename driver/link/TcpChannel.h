// One TCP endpoint of a port: each port has a data channel and a command channel.
#pragma once

#include <atomic>

#include "driver/platform/ntdef.h"
#include "driver/platform/tcp.h"

namespace vsplink {

// TcpChannel::Flags
inline constexpr ULONG CHANNEL_ADDRESS_OPEN = 0x1;
inline constexpr ULONG CHANNEL_ADDRESS_REFERENCED = 0x2;
inline constexpr ULONG CHANNEL_CONNECTION_OPEN = 0x4;
inline constexpr ULONG CHANNEL_CONNECTION_REFERENCED = 0x8;
inline constexpr ULONG CHANNEL_ASSOCIATED = 0x10;
inline constexpr ULONG CHANNEL_DISCONNECT_HANDLER = 0x20;
inline constexpr ULONG CHANNEL_RECEIVE_HANDLER = 0x40;
inline constexpr ULONG CHANNEL_HANDLER_ACCEPTED = 0x800;
inline constexpr ULONG CHANNEL_CONNECTED = 0x10000000;

// On the socket provider one endpoint handle stands for both the transport-address object and
// the connection endpoint: creating it sets the four OPEN/REFERENCED bits, associating it
// CHANNEL_ASSOCIATED.
struct TcpChannel {
  // State bits; the connected bit is also cleared by the provider's disconnect event (event
  // thread). Changed atomically, so no lock is needed to set or clear one bit.
  std::atomic<ULONG> Flags;
  HANDLE ConnectionHandle;      // the endpoint; valid while CHANNEL_CONNECTION_OPEN is set
  TA_IP_ADDRESS RemoteAddress;  // filled by the caller before ConnectChannel
  // How the last connect ended (STATUS_SUCCESS: connected), for telling why an open failed.
  std::atomic<NTSTATUS> ConnectStatus;
};

inline bool ChannelConnected(const TcpChannel& channel) {
  return (channel.Flags.load() & CHANNEL_CONNECTED) != 0;
}

}  // namespace vsplink

namespace vsplink {

// The endpoint exists and is associated: the only state in which it may be used.
inline bool ChannelUsable(const TcpChannel& channel) {
  constexpr ULONG kUsable = CHANNEL_CONNECTION_OPEN | CHANNEL_ASSOCIATED;
  return (channel.Flags.load() & kUsable) == kUsable;
}

}  // namespace vsplink
