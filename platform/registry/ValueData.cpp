// Value data in the layouts Windows uses: strings as UTF-16LE with a terminating NUL, string
// lists as NUL-terminated items followed by one more NUL, numbers little-endian.
#include "platform/registry/Hive.h"

namespace vsp::registry {
namespace {

void AppendUtf16Le(std::u16string_view text, std::vector<uint8_t>* out) {
  for (char16_t unit : text) {
    out->push_back(static_cast<uint8_t>(unit & 0xFF));
    out->push_back(static_cast<uint8_t>(unit >> 8));
  }
}

void AppendNul(std::vector<uint8_t>* out) {
  out->push_back(0);
  out->push_back(0);
}

// Reads UTF-16LE units from `data` starting at byte `*pos` up to the next NUL unit (consumed)
// or the end; an odd last byte is ignored.
std::u16string ReadUnits(std::span<const uint8_t> data, size_t* pos) {
  std::u16string units;
  while (*pos + 1 < data.size()) {
    const auto unit = static_cast<char16_t>(data[*pos] | (data[*pos + 1] << 8));
    *pos += 2;
    if (unit == 0) return units;
    units.push_back(unit);
  }
  *pos = data.size();
  return units;
}

template <typename T>
std::vector<uint8_t> LittleEndian(T value) {
  std::vector<uint8_t> out(sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace

std::vector<uint8_t> SzData(std::string_view utf8) {
  std::vector<uint8_t> out;
  AppendUtf16Le(Utf8ToUtf16(utf8), &out);
  AppendNul(&out);
  return out;
}

// An empty item cannot be stored: its NUL would end the list early. Such items are left out.
std::vector<uint8_t> MultiSzData(const std::vector<std::string>& items) {
  std::vector<uint8_t> out;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    AppendUtf16Le(Utf8ToUtf16(item), &out);
    AppendNul(&out);
  }
  AppendNul(&out);
  return out;
}

std::vector<uint8_t> DwordData(uint32_t value) {
  return LittleEndian(value);
}
std::vector<uint8_t> QwordData(uint64_t value) {
  return LittleEndian(value);
}

std::string SzText(std::span<const uint8_t> data) {
  size_t pos = 0;
  return Utf16ToUtf8(ReadUnits(data, &pos));
}

// The list ends at an empty item (two NULs in a row) or at the end of the data; a last item
// without its NUL still counts.
std::vector<std::string> MultiSzItems(std::span<const uint8_t> data) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos + 1 < data.size()) {
    std::u16string item = ReadUnits(data, &pos);
    if (item.empty()) break;
    items.push_back(Utf16ToUtf8(item));
  }
  return items;
}

}  // namespace vsp::registry
