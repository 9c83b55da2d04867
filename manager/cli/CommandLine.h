// The command line of ombmap without a window:
//   ombmap [--root DIR] [--windows-generation win9x|nt4|nt5|nt6] COMMAND [ARGS] [COMMAND...]
// Commands: list, import FILE, export FILE, remove COMn [COMn...], apply, search.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manager/model/WindowsGeneration.h"

namespace vsp::manager::cli {

struct Command {
  enum class Kind { List, Import, Export, Remove, Apply, Search } kind = Kind::List;
  std::filesystem::path file;   // import, export
  std::vector<int> comNumbers;  // remove
};

struct CommandLine {
  std::optional<std::filesystem::path> root;
  std::optional<WindowsGeneration> generation;
  bool help = false;
  std::vector<Command> commands;
};

// `args` without the program name. nullopt with the reason in `error` for a bad command line.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string* error);

// "COM5" (any case) -> 5; nullopt unless the number is 1..256.
std::optional<int> ParseComName(std::string_view text);

extern const char kUsage[];

}  // namespace vsp::manager::cli
