// One "port COMn\tkey=value..." data line of the host's ports answer, split into its fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vsp::vspctl {

struct PortLine {
  std::string name;                                         // "COM5"
  std::vector<std::pair<std::string, std::string>> fields;  // in the order of the line

  // The value of `key`; nullopt when the line has none.
  std::optional<std::string_view> Field(std::string_view key) const;
};

// nullopt when the line is no port line (or names no port). Fields without '=' are skipped.
std::optional<PortLine> ParsePortLine(std::string_view line);

}  // namespace vsp::vspctl
