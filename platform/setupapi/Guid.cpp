/*
 * Converts GUIDs between braced text and 16 bytes. Both directions walk the positions between the
 * braces, pass over the dashes and count nibbles, so the bytes follow the text order. Parsing the
 * result of ToString gives the same Guid back.
 */
#include "platform/setupapi/Guid.h"

namespace vsp::setupapi {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, 4 dashes and 2 braces.
constexpr size_t kTextLength = 38;
// Index 0 is the brace, so the first 8 digits fill 1 to 8 and the first dash is at 9.
constexpr bool IsDashPosition(size_t i) {
  return i == 9 || i == 14 || i == 19 || i == 24;
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() != kTextLength || text.front() != '{' || text.back() != '}') return std::nullopt;
  Guid guid;
  size_t nibble = 0;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (IsDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int digit = HexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    uint8_t& byte = guid.bytes[nibble / 2];
    // The high nibble comes first: for "4d" the byte becomes 0x40, then 0x4d.
    byte = static_cast<uint8_t>(nibble % 2 == 0 ? digit << 4 : byte | digit);
    ++nibble;
  }
  return guid;
}

std::string Guid::ToString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "{";
  size_t nibble = 0;
  for (size_t i = 1; i + 1 < kTextLength; ++i) {
    if (IsDashPosition(i)) {
      text += '-';
      continue;
    }
    const uint8_t byte = bytes[nibble / 2];
    text += kDigits[nibble % 2 == 0 ? byte >> 4 : byte & 0xF];
    ++nibble;
  }
  return text + "}";
}

}  // namespace vsp::setupapi
