/*
 * Turns a comma-separated file version into the text that follows the window's title.
 * VersionTextOf wraps the number, and TitleWithVersion appends the result to a title.
 */
#include "converter/ui/VersionText.h"

#include <vector>

namespace vsp::converter {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string VersionNumberOf(std::string_view fileVersion) {
  if (fileVersion.find(',') == std::string_view::npos) return {};
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t comma = fileVersion.find(',', start);
    // For the last part `comma` is npos; the count is then huge and substr cuts it at the end of
    // the string.
    parts.push_back(TrimBlanks(fileVersion.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The comma check above ensures at least two parts. Digits are joined as they stand, so "1, 10,
  // 0" gives "1.100".
  std::string number(parts[0]);
  number += '.';
  for (size_t i = 1; i < parts.size(); ++i) number += parts[i];
  return number;
}

std::string VersionTextOf(std::string_view fileVersion) {
  return "V " + VersionNumberOf(fileVersion) + "  ";
}

std::string TitleWithVersion(std::string_view title, std::string_view versionText) {
  std::string text(title);
  text += "  ";
  text += versionText;
  return text;
}

}  // namespace vsp::converter
