// The working list as `ombmap list` prints it: a table for people, JSON for scripts. Both use
// the mapping file's keys for the options, so that what `list` shows is what `set` and a
// mapping file take (FIFO=0 is the enabled FIFO).
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "manager/model/DsList.h"

namespace vsp::manager::cli {

// Columns padded to their widest text, two blanks apart; no trailing blanks.
template <size_t N>
std::string FormatTable(const std::vector<std::array<std::string, N>>& lines) {
  std::array<size_t, N> widths{};
  for (const auto& line : lines) {
    for (size_t c = 0; c < N; ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  std::string text;
  for (const auto& line : lines) {
    std::string row;
    for (size_t c = 0; c < N; ++c) {
      row += line[c];
      if (c + 1 < N) row += std::string(widths[c] - line[c].size() + 2, ' ');
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    text += row + "\n";
  }
  return text;
}

// The rows as the window's list shows them, sorted by COM number and numbered from 1, with a
// header and the status bar's "Total COM Port - n"; the Mode column names the file's keys.
std::string FormatList(const TDsList& list);

// {"ports": [{"COMNO": 5, "IP": "10.0.0.7", "DataPort": 4001, ..., "state": "added"}, ...]},
// sorted by COM number. "state" is "mapped", "added", "modified" or "added modified";
// "HardwareID" is the port device's, empty for a port not applied yet.
std::string FormatListJson(const TDsList& list);

}  // namespace vsp::manager::cli
