// The text commands of the control socket, one line each, answered by zero or more lines and a
// last line that is "ok" or "error: <why>". See HelpText() for the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/Simulator.h"

namespace vsp::devsim {

struct WaitCondition {
  int port = 0;
  uint8_t opcode = 0;
  uint64_t count = 1;  // frames of that opcode received since the port's log was cleared
  int64_t timeoutMs = 5000;
};

struct ControlAnswer {
  std::vector<std::string> lines;
  std::string error;                  // empty: "ok"
  bool quit = false;                  // the simulator is to stop after answering
  std::optional<WaitCondition> wait;  // answer once this holds, or fail after its timeout
};

// Splits a command line at blanks.
std::vector<std::string> SplitWords(const std::string& line);

class ControlCommands {
 public:
  explicit ControlCommands(Simulator& simulator) : sim_(simulator) {}

  ControlAnswer Execute(const std::string& line);
  // How many frames a wait has seen so far.
  uint64_t WaitProgress(const WaitCondition& wait) const;

  static const char* HelpText();

 private:
  Simulator& sim_;
};

}  // namespace vsp::devsim
