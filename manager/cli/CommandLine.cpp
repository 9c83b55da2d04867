#include "manager/cli/CommandLine.h"

namespace vsp::manager::cli {

const char kUsage[] =
    "usage: ombmap [--root DIR] [--windows-generation win9x|nt4|nt5|nt6] COMMAND [ARGS]\n"
    "              [COMMAND [ARGS]...]\n"
    "Manages the COM port mappings without a window. The commands run in order on one working\n"
    "list, as in the window; changes that are not applied by the end are discarded.\n"
    "  list            show the ports (+ added, * modified)\n"
    "  import FILE     add the ports of a settings file\n"
    "  export FILE     write the ports to a settings file\n"
    "  remove COMn...  remove the ports of these COM numbers\n"
    "  apply           apply the changes to the system (Ctrl+C cancels a running device setup)\n"
    "  search          find the video servers on the local networks (a UDP broadcast from every\n"
    "                  local address); ends 5 seconds after the last new server\n"
    "A command that fails ends the run with exit code 1; an import that reports a conflict\n"
    "counts as failed. A bad command line gives exit code 2.\n"
    "  --root DIR      registry hive and profile (default: $VSPLINK_ROOT, else /var/lib/vsplink)\n"
    "  --windows-generation G   store layout and apply steps of that Windows family (default "
    "nt6)\n";

std::optional<int> ParseComName(std::string_view text) {
  if (text.size() < 4 || text.size() > 6) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if ((text[i] | 0x20) != "com"[i]) return std::nullopt;
  }
  int n = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  if (n < 1 || n > 256) return std::nullopt;
  return n;
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string* error) {
  CommandLine line;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--root" || arg == "--windows-generation") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = arg + " needs a value";
        return std::nullopt;
      }
      const std::string& value = args[++i];
      if (arg == "--root") {
        line.root = value;
      } else if (const std::optional<WindowsGeneration> g = ParseWindowsGeneration(value)) {
        line.generation = g;
      } else {
        *error = "unknown Windows generation '" + value + "' (win9x, nt4, nt5 or nt6)";
        return std::nullopt;
      }
    } else if (!arg.empty() && arg.front() == '-') {
      *error = "unknown option '" + arg + "'";
      return std::nullopt;
    } else {
      break;
    }
  }
  while (i < args.size()) {
    const std::string& name = args[i++];
    Command command;
    if (name == "list") {
      command.kind = Command::Kind::List;
    } else if (name == "apply") {
      command.kind = Command::Kind::Apply;
    } else if (name == "search") {
      command.kind = Command::Kind::Search;
    } else if (name == "import" || name == "export") {
      command.kind = name == "import" ? Command::Kind::Import : Command::Kind::Export;
      if (i >= args.size() || args[i].empty()) {
        *error = name + " needs a FILE";
        return std::nullopt;
      }
      command.file = args[i++];
    } else if (name == "remove") {
      command.kind = Command::Kind::Remove;
      while (i < args.size()) {
        const std::optional<int> n = ParseComName(args[i]);
        if (!n) break;
        command.comNumbers.push_back(*n);
        ++i;
      }
      if (command.comNumbers.empty()) {
        *error = i < args.size() ? "remove: '" + args[i] + "' is not a COM port name (COM1..COM256)"
                                 : "remove needs COM port names (COM1..COM256)";
        return std::nullopt;
      }
    } else {
      *error = "unknown command '" + name + "'";
      return std::nullopt;
    }
    line.commands.push_back(std::move(command));
  }
  return line;
}

}  // namespace vsp::manager::cli
