// The datagrams of the video-server search and the records kept of each server found.
//
// SearchRequest (to 255.255.255.255, UDP port 4000):
//   0     0x48
//   1     0x00
//   2..3  total length, big-endian (6 + 6k, at most 198)
//   4..5  request identifier, little-endian
//   6..   the MACs of up to 32 servers found already, in list order
//
// SearchReply (exactly 64 bytes):
//   0       0xC9
//   1..3    not examined
//   4..5    request identifier, echoed
//   6..9    32-bit value, big-endian (carried, not used)
//   10..11  model code, little-endian
//   12..13  second code, little-endian (carried, not used)
//   14..17  IPv4 address of the requesting interface, network order
//   18..23  MAC of the server
//   24..63  model name, zero-padded
// The server's own address is the source address of the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vsp::manager::discovery {

inline constexpr uint16_t kSearchPort = 4000;
inline constexpr uint8_t kRequestTag = 0x48;
inline constexpr uint8_t kReplyTag = 0xC9;
inline constexpr size_t kReplySize = 64;
inline constexpr size_t kRequestHeaderSize = 6;
inline constexpr size_t kMacSize = 6;
inline constexpr size_t kMaxRequestMacs = 32;
inline constexpr size_t kMaxRequestSize = kRequestHeaderSize + kMacSize * kMaxRequestMacs;  // 198
inline constexpr size_t kModelNameSize = 40;

// One server as the search keeps it (an entry of the found and delivered lists).
struct ombrix_info {
  uint16_t modelCode = 0;               // reply bytes 10..11
  uint16_t secondCode = 0;              // reply bytes 12..13
  uint32_t valid = 0;                   // 1 for every entry made from a reply
  uint32_t replyValue = 0;              // reply bytes 6..9, host order
  uint32_t interfaceAddress = 0;        // local interface that heard the server, network order
  uint8_t mac[kMacSize] = {};           // reply bytes 18..23
  uint32_t serverAddress = 0;           // source address of the reply, network order
  char modelName[kModelNameSize] = {};  // reply bytes 24..63, not always terminated
  uint8_t reserved[2] = {};
};

// The packed record handed to the search callback and kept by the dialogs.
#pragma pack(push, 1)
struct DiscoveredDevice {
  uint16_t modelCode;
  uint16_t secondCode;
  uint16_t replyValueLow;  // low 16 bits of the reply value
  uint8_t mac[kMacSize];
  uint32_t serverAddress;     // network order
  uint32_t interfaceAddress;  // network order
  char modelName[kModelNameSize];
  char terminator;  // always 0: the model name reads as text even when it fills 40 bytes
};
#pragma pack(pop)
static_assert(sizeof(DiscoveredDevice) == 61);

DiscoveredDevice MakeDiscoveredDevice(const ombrix_info& info);

// The model name as text: up to the first zero byte, at most 40 bytes.
std::string ModelNameText(const char (&name)[kModelNameSize]);

// The request with identifier `requestId`, naming the MACs of the first (at most 32) entries
// of `found`.
std::vector<uint8_t> BuildSearchRequest(uint16_t requestId, const std::vector<ombrix_info>& found);

// The entry for an accepted reply, nullopt for any datagram that is not one: `size` must be
// exactly 64, byte 0 the reply tag, bytes 4..5 the identifier as the request carried it and
// bytes 14..17 `interfaceAddress`, the address of the socket that received it. Addresses in
// network order; `sourceAddress` is the datagram's source, which becomes the server address.
std::optional<ombrix_info> ParseSearchReply(const uint8_t* data, size_t size, uint16_t requestId,
                                            uint32_t interfaceAddress, uint32_t sourceAddress);

// Adds `entry`, heard on an interface with netmask `mask` (network order), to `found`, which
// holds each MAC once. A server already listed keeps its entry; its interface becomes the new
// one only when the old interface's network does not hold the server's address and the new
// one's does. Returns true when `entry` was appended.
bool MergeFound(std::vector<ombrix_info>& found, const ombrix_info& entry, uint32_t mask);

// "%02X:%02X:%02X:%02X:%02X:%02X".
std::string FormatMac(const uint8_t (&mac)[kMacSize]);

// Dotted-quad text of an address in network order; 0 gives empty text, and so does
// 255.255.255.255 when `allOnesEmpty` is set.
std::string FormatIp(uint32_t networkOrder, bool allOnesEmpty);

}  // namespace vsp::manager::discovery
