// The command line of devsim:
//   devsim [OPTION...]                       run the simulator (see UsageText())
//   devsim --control PATH COMMAND [ARG...]   send one command to a running devsim
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/Simulator.h"

namespace vsp::devsim {

inline constexpr uint16_t kDefaultDataBase = 950;
inline constexpr uint16_t kDefaultCommandBase = 966;
inline constexpr int kMaxPorts = 256;

struct Options {
  bool help = false;
  std::string control;                     // control socket path
  std::vector<std::string> clientCommand;  // non-empty: client mode
  bool quiet = false;
  SimulatorConfig simulator;
};

struct ParsedOptions {
  std::optional<Options> options;
  std::string error;  // when there are no options: what is wrong
};

// `args` excludes the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);
const char* UsageText();

}  // namespace vsp::devsim
