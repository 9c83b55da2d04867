// The command line of vspreg, in reg.exe's syntax:
//   vspreg [--root DIR] query  KEY [/v NAME | /ve] [/s]
//   vspreg [--root DIR] add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
//   vspreg [--root DIR] delete KEY [/v NAME | /ve | /va] [/f]
//   vspreg [--root DIR] export KEY FILE [/y]
// Commands and options are case-insensitive; options may start with '/' or '-'.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vsp::vspreg {

enum class Command { Help, Query, Add, Delete, Export };

// Which values a command is about.
enum class ValueSelector {
  Key,      // none: the key itself
  Named,    // /v NAME
  Default,  // /ve
  All,      // /va
};

struct Invocation {
  Command command = Command::Help;
  std::optional<std::string> root;  // --root DIR
  std::string key;                  // KEY as typed
  ValueSelector selector = ValueSelector::Key;
  std::string valueName;                 // with ValueSelector::Named
  bool recursive = false;                // query /s
  std::optional<std::string> type;       // add /t, as typed
  std::optional<std::string> data;       // add /d
  std::optional<std::string> separator;  // add /s
  bool force = false;                    // add/delete /f, export /y
  std::string file;                      // export FILE
};

struct ParsedArguments {
  std::optional<Invocation> invocation;
  std::string error;  // when there is no invocation: what is wrong, without "ERROR: "
};

// `args` excludes the program name.
ParsedArguments ParseArguments(const std::vector<std::string>& args);

// Text of --help.
const char* UsageText();

}  // namespace vsp::vspreg
