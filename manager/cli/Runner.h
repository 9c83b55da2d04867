// Runs ombmap's commands without a window: the same session, store and apply as the window,
// with messages as lines and the apply progress as a bar on a terminal. Questions the window
// would ask are answered Yes.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "manager/apply/Session.h"
#include "manager/cli/CommandLine.h"
#include "manager/discovery/SearchProtocol.h"

namespace vsp::manager::cli {

struct Console {
  std::ostream& out;         // information and the list
  std::ostream& err;         // warnings, errors, and the progress bar
  bool progressBar = false;  // `err` is a terminal
};

// Information to `out`, warnings and errors to `err`, one text per line (the "\r" of the
// window texts' line breaks dropped).
class ConsoleMessages : public MessageSink {
 public:
  explicit ConsoleMessages(Console& console) : console_(console) {}
  void Show(MessageKind kind, const std::string& text) override;

 private:
  Console& console_;
};

// One search as the search dialog runs it: it ends `quietMs` after the last new server (after
// `quietMs` when none answers). The servers in the order they were found; nullopt when the
// search could not start.
std::optional<std::vector<discovery::DiscoveredDevice>> SearchServers(int quietMs);
inline constexpr int kSearchQuietMs = 5000;

// The servers as the search dialog lists them: numbered from 1, model, MAC and address, with
// a header. Bytes of a model name that are not printable show as '?'.
std::string FormatServers(const std::vector<discovery::DiscoveredDevice>& servers);

// Runs the commands in order on `session` (loaded already). 0 when all succeeded; 1 as soon as
// one fails (the rest do not run). An import with --keep-going that refused records does not
// stop the run, but the result is 1.
int RunCommands(const std::vector<Command>& commands, MappingSession& session, Console& console);

struct ProgramPlaces {
  const char* rootFromEnvironment = nullptr;  // VSPLINK_ROOT, or null
  std::filesystem::path programDirectory;     // where ombmap and its companions are installed
};

// The whole headless program for a parsed command line: opens the root's hive and profile,
// loads the session and runs the commands. Returns the exit code. Searches alone need no root.
int RunProgram(const CommandLine& line, const ProgramPlaces& places, Console& console);

inline constexpr char kDefaultRoot[] = "/var/lib/vsplink";

}  // namespace vsp::manager::cli
