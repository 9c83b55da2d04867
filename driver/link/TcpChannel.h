// One TCP endpoint of a port: each port has a data channel and a command channel.
#pragma once

#include <atomic>

#include "driver/platform/ntdef.h"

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

struct TcpChannel {
  // State bits; the connected bit is also cleared by the provider's disconnect event.
  std::atomic<ULONG> Flags;
};

inline bool ChannelConnected(const TcpChannel& channel) {
  return (channel.Flags.load() & CHANNEL_CONNECTED) != 0;
}

}  // namespace vsplink
