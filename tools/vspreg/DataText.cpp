/*
 * Converts between the text a user types or sees and the raw bytes of a registry value. One table,
 * kTypes, drives both directions of type naming: ParseTypeName searches it by name and TypeName by
 * number. EncodeData checks the text against the type before it builds any bytes, so `*data` is
 * written on success and `*error` on failure. DisplayData goes the other way and falls back to
 * plain hex digits when the stored bytes do not fit the type.
 */
#include "tools/vspreg/DataText.h"

#include <cinttypes>
#include <cstdio>

namespace vsp::vspreg {

using registry::ValueType;

namespace {

// An entry that is not accepted still serves TypeName, so such a value can be shown by name
// although /t refuses it.
struct TypeEntry {
  uint32_t type;
  const char* name;
  bool accepted;  // by add /t
};

// Names must stay in upper case, because ParseTypeName upper-cases its input before comparing.
constexpr TypeEntry kTypes[] = {
    {0, "REG_NONE", true},
    {1, "REG_SZ", true},
    {2, "REG_EXPAND_SZ", true},
    {3, "REG_BINARY", true},
    {4, "REG_DWORD", true},
    {5, "REG_DWORD_BIG_ENDIAN", false},
    {6, "REG_LINK", false},
    {7, "REG_MULTI_SZ", true},
    {8, "REG_RESOURCE_LIST", false},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR", false},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST", false},
    {11, "REG_QWORD", true},
};

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    // Only ASCII letters change, whatever the locale; 'a' (97) becomes 'A' (65).
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return upper;
}

bool IsValidUtf8(std::string_view text) {
  // Malformed bytes do not survive the trip to UTF-16 and back unchanged, so equality is the test.
  return registry::Utf16ToUtf8(registry::Utf8ToUtf16(text)) == text;
}

// Number of code points of valid UTF-8 `text`.
size_t CodePoints(std::string_view text) {
  size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, and only C3 adds
  // to the count.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Takes digits only, so a sign, a space or empty text fails. `*value` is left alone on failure.
bool ParseUnsigned(std::string_view text, int bits, uint64_t* value) {
  // Shifting a 64-bit one by 64 is undefined, hence the separate case for 64 bits.
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  // A bare "0x" is too short for this branch and fails as decimal at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    for (char c : text) {
      int digit = -1;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      // Tested before the shift, so no bit is lost: for 32 bits `n` may be at most 0x0FFFFFFF
      // here. Leading zeros do no harm.
      if (digit < 0 || n > (max >> 4)) return false;
      n = (n << 4) | static_cast<uint64_t>(digit);
    }
  } else {
    if (text.empty()) return false;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      const auto digit = static_cast<uint64_t>(c - '0');
      // Rearranged from n * 10 + digit > max so that the test itself cannot overflow. For 32 bits
      // and n = 429496729, digit 5 gives the limit 429496729 and passes; digit 6 gives 429496728
      // and fails.
      if (n > (max - digit) / 10) return false;
      n = n * 10 + digit;
    }
  }
  *value = n;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexDigits(std::span<const uint8_t> data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : data) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// C0 controls, DEL and C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F") become '?'.
std::string WithoutControls(std::string_view text) {
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      // One '?' stands for the whole character; in the two-byte case below, the extra ++i skips
      // the second byte.
      shown.push_back('?');
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      shown.push_back('?');
      ++i;
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  return shown;
}

uint64_t LittleEndian(std::span<const uint8_t> data) {
  uint64_t n = 0;
  // The first byte is the lowest: 10 00 00 00 gives 0x10. Callers pass at most 8 bytes, which
  // keeps the shift below 64.
  for (size_t i = 0; i < data.size(); ++i) n |= uint64_t{data[i]} << (8 * i);
  return n;
}

std::string Hex(uint64_t n) {
  // Room for "0x", 16 digits and the final NUL, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, n);
  return text;
}

}  // namespace

std::optional<ValueType> ParseTypeName(std::string_view name) {
  const std::string upper = Upper(name);
  for (const TypeEntry& entry : kTypes) {
    // A known but unaccepted name such as REG_LINK ends up as nullopt, just like an unknown one.
    if (entry.accepted && upper == entry.name) return static_cast<ValueType>(entry.type);
  }
  return std::nullopt;
}

std::string TypeName(ValueType type) {
  for (const TypeEntry& entry : kTypes) {
    if (entry.type == static_cast<uint32_t>(type)) return entry.name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIX32, static_cast<uint32_t>(type));
  return text;
}

bool EncodeData(ValueType type, std::string_view text, std::string_view separator,
                std::vector<uint8_t>* data, std::string* error) {
  const std::string typeName = TypeName(type);
  switch (type) {
    case ValueType::Sz:
    case ValueType::ExpandSz:
      if (!IsValidUtf8(text)) {
        *error = "The data is not valid UTF-8 text.";
        return false;
      }
      *data = registry::SzData(text);
      return true;
    case ValueType::MultiSz: {
      if (!IsValidUtf8(text)) {
        *error = "The data is not valid UTF-8 text.";
        return false;
      }
      // The default separator is two typed characters, a backslash and a zero, not a NUL byte.
      if (separator.empty()) {
        separator = "\\0";
      } else if (!IsValidUtf8(separator) || CodePoints(separator) != 1) {
        *error = "The separator of /s must be one character.";
        return false;
      }
      std::vector<std::string> items;  // "" is the empty list
      size_t start = 0;
      // Empty text skips the loop and gives an empty list. Otherwise the loop leaves through the
      // break or an error, since `text` itself never changes.
      while (!text.empty()) {
        const size_t end = text.find(separator, start);
        items.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        // An empty string would read as the end of the list in REG_MULTI_SZ data. This also
        // refuses a separator at either end: "a#" split at "#" gives "a" and then "".
        if (items.back().empty()) {
          *error = "REG_MULTI_SZ data cannot hold empty items.";
          return false;
        }
        if (end == std::string_view::npos) break;
        start = end + separator.size();
      }
      *data = registry::MultiSzData(items);
      return true;
    }
    case ValueType::Dword:
    case ValueType::Qword: {
      const bool dword = type == ValueType::Dword;
      uint64_t n = 0;
      // The bit count sets the range, so 4294967296 is refused for REG_DWORD but fits REG_QWORD.
      if (!ParseUnsigned(text, dword ? 32 : 64, &n)) {
        *error = "Invalid data \"" + std::string(text) + "\" for " + typeName +
                 ": give a number from 0 to " + (dword ? "4294967295" : "18446744073709551615") +
                 ", decimal or 0x hex.";
        return false;
      }
      *data = dword ? registry::DwordData(static_cast<uint32_t>(n)) : registry::QwordData(n);
      return true;
    }
    case ValueType::Binary:
    case ValueType::None: {
      std::vector<uint8_t> bytes;
      // Odd lengths are refused before the loop, which makes text[i + 1] valid inside it. Empty
      // text passes and gives no bytes.
      bool ok = text.size() % 2 == 0;
      for (size_t i = 0; ok && i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        ok = high >= 0 && low >= 0;
        // With a bad digit this byte is meaningless, but `ok` is already false and `bytes` is
        // dropped.
        bytes.push_back(static_cast<uint8_t>((high << 4) | (low & 0xF)));
      }
      if (!ok) {
        *error = "Invalid data \"" + std::string(text) + "\" for " + typeName +
                 ": give hex digits in pairs, one pair per byte.";
        return false;
      }
      *data = std::move(bytes);
      return true;
    }
  }
  *error = "Values of type " + typeName + " cannot be written by vspreg.";
  // Types that ParseTypeName accepts have a case above; what arrives here is a type such as
  // REG_LINK.
  return false;
}

std::string DisplayData(ValueType type, std::span<const uint8_t> data) {
  switch (type) {
    case ValueType::Sz:
    case ValueType::ExpandSz:
      return WithoutControls(registry::SzText(data));
    case ValueType::MultiSz: {
      std::string joined;
      // Items are cleaned one by one, before the visible \0 is put between them.
      for (const std::string& item : registry::MultiSzItems(data)) {
        if (!joined.empty()) joined += "\\0";
        joined += WithoutControls(item);
      }
      return joined;
    }
    case ValueType::Dword:
      // The size is checked first: 10 00 00 00 shows as 0x10, while the two bytes 10 00 leave the
      // switch and show as 1000.
      if (data.size() == 4) return Hex(LittleEndian(data));
      break;
    case ValueType::Qword:
      if (data.size() == 8) return Hex(LittleEndian(data));
      break;
    default:
      break;
  }
  return HexDigits(data);
}

std::string DisplayValueName(std::string_view name) {
  return name.empty() ? "(Default)" : WithoutControls(name);
}

}  // namespace vsp::vspreg
