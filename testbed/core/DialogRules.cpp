/*
 * Turns field texts into numbers for the control and the control's reports into display texts,
 * with no window and no stored state. The field functions all go through ParseDecimal and differ
 * only in what they put in place of a text it rejects.
 */
#include "testbed/core/DialogRules.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "testbed/core/ControlMembers.h"

namespace vsp::testbed {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<int32_t> ParseDecimal(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  std::string_view s = text.substr(begin, end - begin);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // The number is read as unsigned after one sign was removed, so a second sign fails here, as do
  // inner blanks and trailing letters.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // Allows 2147483648 because its negative is the smallest int32_t; the check after the sign is
  // applied rejects the positive one.
  if (magnitude > uint64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  const int64_t value = negative ? -int64_t(magnitude) : int64_t(magnitude);
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return int32_t(value);
}

int32_t HttpPortValue(std::string_view text) {
  const auto n = ParseDecimal(text);
  if (!n || *n <= 0 || *n > 65535) return 80;
  return *n;
}

IdValue IdFieldValue(std::string_view text) {
  const auto n = ParseDecimal(text);
  if (!n || *n < 0) return {1, true};
  return {*n, false};
}

int32_t NumberFieldValue(std::string_view text) {
  return ParseDecimal(text).value_or(0);
}

std::vector<std::string> SplitPresetNames(std::string_view names) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t hash = names.find('#'); hash != std::string_view::npos;
       hash = names.find('#', start)) {
    std::string piece(names.substr(start, hash - start));
    // The number is the item's own position, so "A##B#" gives "A", "2", "B".
    if (piece.empty()) piece = std::to_string(items.size() + 1);
    items.push_back(std::move(piece));
    start = hash + 1;
  }
  return items;
}

const char* ConnectButtonText(int32_t state) {
  // A state outside 2 to 5, including an unknown one, shows "Stop".
  return state >= kStateDisconnected && state <= kStateRefused ? "Connect" : "Stop";
}

std::optional<const char*> RecordStatusText(int32_t status) {
  switch (status) {
    case kRecordRecording:
      return "Recording";
    case kRecordStart:
      return "Start";
    case kRecordStop:
      return "Stop";
    case kRecordPathInvalid:
      return "Path Invalid";
    case kRecordCreateFailed:
      return "File Creation Failed";
    case kRecordWriteFailed:
      return "File Written Failed";
    default:
      return std::nullopt;
  }
}

std::string DigitalInputsText(int32_t inputs) {
  std::string text;
  // Works from the highest bit down, so inputs of 5 give "00000101".
  for (int bit = 7; bit >= 0; --bit) text += (inputs >> bit) & 1 ? '1' : '0';
  return text;
}

const char* DigitalOutputText(int32_t outputs, int bit) {
  return (outputs >> bit) & 1 ? "Close" : "Open";
}

std::string TimeStampName(const std::tm& t) {
  // tm counts years from 1900 and months from 0. 7 March 2025, 09:05:02 becomes "202537_952".
  char name[96];
  std::snprintf(name, sizeof name, "%d%d%d_%d%d%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

std::string FormatAddress(const std::array<uint8_t, 4>& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return text;
}

}  // namespace vsp::testbed
