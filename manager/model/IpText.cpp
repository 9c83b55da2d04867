/*
 * Converts IPv4 addresses between network byte order and dotted text, working on a host-order
 * value in between so that the first number is the highest byte.
 */
#include "manager/model/IpText.h"

#include <arpa/inet.h>

namespace vsp::manager {

std::string FormatIp(uint32_t networkOrder, bool allOnesEmpty) {
  if (networkOrder == 0 || (allOnesEmpty && networkOrder == kIpNone)) return {};
  const uint32_t host = ntohl(networkOrder);
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
         std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}

std::optional<uint32_t> ParseDottedIp(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  uint32_t host = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    int value = 0;
    int digits = 0;
    // Reading up to four digits lets "1234" fail the length check below, while `value` stays at
    // 9999 or less.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    host = (host << 8) | static_cast<uint32_t>(value);
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return htonl(host);
}

}  // namespace vsp::manager
