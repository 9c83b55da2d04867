// The host's answers made readable: the ports table, the modem lines by name, line control in
// words, status and counters one per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vspctl/CommandLine.h"

namespace vsp::vspctl {

// The text to print for the data lines of an answer (ending in "\n", or empty for Show::Nothing);
// nullopt when they are not the answer the request asks for.
std::optional<std::string> Render(Show show, const std::vector<std::string>& lines);

// Host text made safe for a terminal: control characters (tabs included) become '?'.
std::string Printable(std::string_view text);

}  // namespace vsp::vspctl
