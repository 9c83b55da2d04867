/*
 * Reads numbers from edit fields and fills message patterns. ParseWholeNumber refuses text that is
 * not a number from end to end, while LeadingNumber takes the digits it finds and cannot fail.
 */
#include "manager/ui/UiText.h"

#include <algorithm>

#include "manager/model/StringTable.h"

namespace vsp::manager::ui {

std::optional<int32_t> ParseWholeNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // One above INT32_MAX is let through so that -2147483648 can still be negated below. Stopping
    // here also keeps a long row of digits from overflowing 64 bits.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

uint32_t LeadingNumber(std::string_view text) {
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    // Clamping at each digit keeps the product within 64 bits, however long the text is.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
  }
  return static_cast<uint32_t>(value);
}

std::string FillTemplate(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string text;
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const char kind = pattern[i + 1];
      if (kind == '%') {
        text += '%';
        ++i;
        continue;
      }
      if ((kind == 'd' || kind == 's') && next != values.end()) {
        text += *next++;
        ++i;
        continue;
      }
    }
    // A placeholder with no value left, an unknown one and a lone % at the end stay as written.
    text += pattern[i];
  }
  return text;
}

std::string NotANumberMessage(std::string_view text) {
  return FillTemplate(LoadStr(kStrNotAnInteger), {std::string(text)});
}

}  // namespace vsp::manager::ui
