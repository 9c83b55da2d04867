/*
 * Turns the search's datagrams into records and back, and keeps the list of servers free of
 * duplicates. A request is built from the found list, an accepted reply becomes an entry, and
 * merging puts that entry into the list the next request names. The functions share no state and
 * take no lock, so a caller that shares a list between threads must guard it. Multi-byte numbers
 * are put together byte by byte, while IPv4 addresses stay in network order until they are
 * printed.
 */
#include "manager/discovery/SearchProtocol.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace vsp::manager::discovery {

DiscoveredDevice MakeDiscoveredDevice(const ombrix_info& info) {
  DiscoveredDevice device{};
  device.modelCode = info.modelCode;
  device.secondCode = info.secondCode;
  device.replyValueLow = static_cast<uint16_t>(info.replyValue & 0xFFFF);
  std::memcpy(device.mac, info.mac, kMacSize);
  device.serverAddress = info.serverAddress;
  device.interfaceAddress = info.interfaceAddress;
  std::memcpy(device.modelName, info.modelName, kModelNameSize);
  // Follows the 40 name bytes directly in the packed record, so a name without a zero byte still
  // ends here.
  device.terminator = 0;
  return device;
}

// The bound is tested before the byte is read, so a name filling all 40 bytes is not overrun.
std::string ModelNameText(const char (&name)[kModelNameSize]) {
  size_t length = 0;
  while (length < kModelNameSize && name[length] != 0) ++length;
  return std::string(name, length);
}

std::vector<uint8_t> BuildSearchRequest(uint16_t requestId, const std::vector<ombrix_info>& found) {
  const size_t count = found.size() < kMaxRequestMacs ? found.size() : kMaxRequestMacs;
  // Two known servers give 6 + 6 * 2 = 18, sent as 0x00 0x12. With the cap of 32 the length is at
  // most 198.
  const size_t length = kRequestHeaderSize + kMacSize * count;
  std::vector<uint8_t> request;
  request.reserve(length);
  request.push_back(kRequestTag);
  request.push_back(0x00);
  request.push_back(static_cast<uint8_t>(length >> 8));
  request.push_back(static_cast<uint8_t>(length & 0xFF));
  request.push_back(static_cast<uint8_t>(requestId & 0xFF));
  request.push_back(static_cast<uint8_t>(requestId >> 8));
  for (size_t i = 0; i < count; ++i) {
    request.insert(request.end(), found[i].mac, found[i].mac + kMacSize);
  }
  return request;
}

std::optional<ombrix_info> ParseSearchReply(const uint8_t* data, size_t size, uint16_t requestId,
                                            uint32_t interfaceAddress, uint32_t sourceAddress) {
  // The exact size is checked first, because every fixed offset below relies on it.
  if (data == nullptr || size != kReplySize) return std::nullopt;
  if (data[0] != kReplyTag) return std::nullopt;
  if (data[4] != (requestId & 0xFF) || data[5] != (requestId >> 8)) return std::nullopt;
  uint32_t named = 0;
  // Copied rather than cast, as offset 14 is not aligned for a 32-bit read.
  std::memcpy(&named, data + 14, sizeof named);  // network order, as `interfaceAddress`
  if (named != interfaceAddress) return std::nullopt;

  ombrix_info info;
  info.modelCode = static_cast<uint16_t>(data[10] | (data[11] << 8));
  info.secondCode = static_cast<uint16_t>(data[12] | (data[13] << 8));
  info.valid = 1;
  info.replyValue = (uint32_t{data[6]} << 24) | (uint32_t{data[7]} << 16) |
                    (uint32_t{data[8]} << 8) | uint32_t{data[9]};
  info.interfaceAddress = interfaceAddress;
  std::memcpy(info.mac, data + 18, kMacSize);
  info.serverAddress = sourceAddress;
  std::memcpy(info.modelName, data + 24, kModelNameSize);
  return info;
}

bool MergeFound(std::vector<ombrix_info>& found, const ombrix_info& entry, uint32_t mask) {
  for (ombrix_info& known : found) {
    if (std::memcmp(known.mac, entry.mac, kMacSize) != 0) continue;
    const uint32_t serverNetwork = known.serverAddress & mask;
    // Already listed through an interface on the server's own network: keep it.
    if ((known.interfaceAddress & mask) == serverNetwork) return false;
    // The new interface is no better.
    if ((entry.interfaceAddress & mask) != serverNetwork) return false;
    known.interfaceAddress = entry.interfaceAddress;
    return false;
  }
  found.push_back(entry);
  return true;
}

std::string FormatMac(const uint8_t (&mac)[kMacSize]) {
  // 17 characters of text and the closing zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string FormatIp(uint32_t networkOrder, bool allOnesEmpty) {
  if (networkOrder == 0 || (allOnesEmpty && networkOrder == 0xFFFFFFFFu)) return {};
  const uint32_t host = ntohl(networkOrder);
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
         std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}

}  // namespace vsp::manager::discovery
