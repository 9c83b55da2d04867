// The command line of ombmap without a window:
//   ombmap [--root DIR] [--windows-generation win9x|nt4|nt5|nt6] COMMAND [ARGS] [COMMAND...]
// Commands: list [--json], import [--keep-going] FILE, export FILE, add IP DATAPORT CMDPORT
// [COMn] [KEY=VALUE...], set COMn KEY=VALUE..., remove COMn [COMn...], apply, search.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manager/model/WindowsGeneration.h"

namespace vsp::manager::cli {

struct Command {
  enum class Kind { List, Import, Export, Remove, Apply, Search, Add, Set } kind = Kind::List;
  std::filesystem::path file;   // import, export
  std::vector<int> comNumbers;  // remove; set: the port to change
  bool json = false;            // list --json
  bool keepGoing = false;       // import --keep-going: import the good records of a bad file
  // add, set: mapping file keys and their texts, checked already; add's IP DATAPORT CMDPORT
  // [COMn] come first as IP, DataPort, CommandPort and COMNO.
  std::vector<std::pair<std::string, std::string>> settings;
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
