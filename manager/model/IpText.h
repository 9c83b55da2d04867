// Address texts of the lists and the settings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vsp::manager {

inline constexpr uint32_t kIpNone = 0xFFFFFFFF;  // 255.255.255.255: "no valid address"

// Dotted-quad text of an address in network byte order; 0 gives empty text, and so does
// 255.255.255.255 when `allOnesEmpty` is set.
std::string FormatIp(uint32_t networkOrder, bool allOnesEmpty);

// Four decimal numbers 0..255 separated by dots, blanks allowed around the whole; the address
// in network byte order, nullopt for any other text.
std::optional<uint32_t> ParseDottedIp(std::string_view text);

}  // namespace vsp::manager
