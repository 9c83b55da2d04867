/*
 * Splits a ports line at its tabs into a name and key=value pairs, which Field then searches; the
 * pairs are copies, so a PortLine outlives the parsed text.
 */
#include "tools/vspctl/PortLine.h"

namespace vsp::vspctl {

std::optional<std::string_view> PortLine::Field(std::string_view key) const {
  for (const auto& [k, value] : fields) {
    // The first match wins when a key is repeated.
    if (k == key) return value;
  }
  return std::nullopt;
}

std::optional<PortLine> ParsePortLine(std::string_view line) {
  constexpr std::string_view kPrefix = "port ";
  const size_t tab = line.find('\t');
  const std::string_view head = line.substr(0, tab);
  // Without a tab, head is the whole line; "port " with nothing after it is refused.
  if (head.substr(0, kPrefix.size()) != kPrefix || head.size() == kPrefix.size()) {
    return std::nullopt;
  }
  PortLine port;
  port.name = std::string(head.substr(kPrefix.size()));
  std::string_view rest = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  while (!rest.empty()) {
    const size_t next = rest.find('\t');
    const std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    // Only the first '=' splits, so "a=b=c" gives "b=c".
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    port.fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
  }
  return port;
}

}  // namespace vsp::vspctl
