/*
 * Turns the argument list into a CommandLine, or refuses it whole with a reason at the first
 * mistake. ParseCommandLine takes the leading options and then reads command after command through
 * one index, which each branch moves past the arguments it has used. The arguments of add and set
 * go through ParseAddOrSet, which tries every value on a scratch port record and keeps key and
 * text for ApplySettings to set on the real one later. ParseComName recognises COM names and
 * thereby also decides where an optional or repeated COM argument ends.
 */
#include "manager/cli/CommandLine.h"

#include "manager/model/MappingFile.h"

namespace vsp::manager::cli {

const char kUsage[] =
    "usage: ombmap [--root DIR] [--windows-generation win9x|nt4|nt5|nt6] COMMAND [ARGS]\n"
    "              [COMMAND [ARGS]...]\n"
    "       ombmap [--root DIR] [--windows-generation G]    (the window; needs a display)\n"
    "Manages the COM port mappings without a window. The commands run in order on one working\n"
    "list, as in the window; changes that are not applied by the end are discarded.\n"
    "  list [--json]   show the ports (+ added, * modified); --json: the mapping file's keys\n"
    "  import [--keep-going] FILE\n"
    "                  add the ports of a mapping file. Every record is checked first; one that\n"
    "                  is wrong or conflicts refuses the whole file (--keep-going: the good ones\n"
    "                  are imported, and the run still fails). A record mapped exactly so\n"
    "                  already is left as it is.\n"
    "  export FILE     write the ports to a mapping file\n"
    "  add IP DATAPORT CMDPORT [COMn] [KEY=VALUE...]\n"
    "                  add one port (without COMn: the first free COM number)\n"
    "  set COMn KEY=VALUE...\n"
    "                  change the port of COMn\n"
    "  remove COMn...  remove the ports of these COM numbers\n"
    "  apply           apply the changes to the system (Ctrl+C cancels a running device setup)\n"
    "  search          find the video servers on the local networks (a UDP broadcast from every\n"
    "                  local address); ends 5 seconds after the last new server\n"
    "KEY=VALUE: the keys of a mapping file's port section: IP, DataPort, CommandPort, COMNO,\n"
    "TransmissionMode (0 Hi-Performance, 1 Classical), FIFO (0 enabled, 1 disabled), FastFlush\n"
    "(0 or 1), NetworkTimeout (500..20000 ms), ReturnError (0 or 1), Reconnection (0 or 1).\n"
    "A command that fails ends the run with exit code 1 (the commands after it do not run);\n"
    "an import that refuses a record or reports a conflict counts as failed. A bad command line\n"
    "gives exit code 2.\n"
    "  --root DIR      registry hive and profile (default: $VSPLINK_ROOT, else /var/lib/vsplink)\n"
    "  --windows-generation G   store layout and apply steps of that Windows family (default "
    "nt6)\n"
    "  -h, --help      this text\n";

namespace {
// The widest range accepted at this stage, when the working list is not at hand. ApplySettings
// checks again with the list's own MaxComCount.
constexpr int kMaxComNumber = 256;
}  // namespace

std::optional<int> ParseComName(std::string_view text) {
  // "com" plus one to three digits, so n below cannot exceed 999 and needs no overflow check.
  if (text.size() < 4 || text.size() > 6) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 folds ASCII capitals to small letters: 'C' is 0x43 and becomes 0x63, 'c'.
    if ((text[i] | 0x20) != "com"[i]) return std::nullopt;
  }
  int n = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  // Leading zeros pass, so "COM005" gives 5, while "COM0" and "COM257" are refused.
  if (n < 1 || n > kMaxComNumber) return std::nullopt;
  return n;
}

namespace {

// add IP DATAPORT CMDPORT [COMn] [KEY=VALUE...] and set COMn KEY=VALUE..., from args[*i] on.
bool ParseAddOrSet(const std::string& name, const std::vector<std::string>& args, size_t* i,
                   Command* command, std::string* error) {
  // Checks one value by setting it on a throwaway record, then keeps the pair as text. Pairs are
  // appended, so a key given twice stays in the list twice and is applied in the order typed.
  const auto argument = [&](std::string_view key, const std::string& text) {
    _COMINFO scratch;
    if (const auto refused = SetPortKey(&scratch, key, text, kMaxComNumber)) {
      *error = name + ": " + std::string(key) + " '" + text + "': " + *refused;
      return false;
    }
    command->settings.emplace_back(key, text);
    return true;
  };
  if (name == "add") {
    command->kind = Command::Kind::Add;
    if (*i + 3 > args.size()) {
      *error = "add needs IP DATAPORT CMDPORT";
      return false;
    }
    if (!argument("IP", args[*i]) || !argument("DataPort", args[*i + 1]) ||
        !argument("CommandPort", args[*i + 2])) {
      return false;
    }
    *i += 3;
    if (*i < args.size()) {
      // A text that is no COM name is not an error here; it is left to the loop below. "COM300"
      // has no '=' either, so it ends this command and is then refused as an unknown command.
      if (const std::optional<int> n = ParseComName(args[*i])) {
        command->settings.emplace_back("COMNO", std::to_string(*n));
        ++*i;
      }
    }
  } else {
    command->kind = Command::Kind::Set;
    // Unlike add, set cannot do without the COM name, because it selects the port to change.
    const std::optional<int> n = *i < args.size() ? ParseComName(args[*i]) : std::nullopt;
    if (!n) {
      *error = "set needs a COM port name (COM1..COM256) and KEY=VALUE";
      return false;
    }
    command->comNumbers.push_back(*n);
    ++*i;
  }
  // KEY=VALUE arguments until the next command.
  while (*i < args.size()) {
    const std::string& arg = args[*i];
    // Only the first '=' separates, so the value may itself contain one. An argument without '='
    // is taken as the name of the next command and stays unread.
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) break;
    const std::string key = arg.substr(0, equals);
    // The spelling PortKeyName returns is stored instead of the typed one; ApplySettings later
    // compares it with "COMNO" exactly.
    const std::optional<std::string_view> known = PortKeyName(key);
    if (!known) {
      *error = name + ": unknown key '" + key + "' (" + PortKeyList() + ")";
      return false;
    }
    if (!argument(*known, arg.substr(equals + 1))) return false;
    ++*i;
  }
  // add may end without any KEY=VALUE, but a set without one would have nothing to do.
  if (command->kind == Command::Kind::Set && command->settings.empty()) {
    *error = "set needs KEY=VALUE (" + PortKeyList() + ")";
    return false;
  }
  return true;
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string* error) {
  CommandLine line;
  size_t i = 0;
  // Options count only before the first command: the first argument that does not start with '-'
  // ends this loop and leaves i on it. An option given twice keeps its last value.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after the help option, so a mistake further on still fails the whole line.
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
  // Each round starts on a command name and must leave i on the next one or at the end.
  while (i < args.size()) {
    const std::string& name = args[i++];
    Command command;
    if (name == "list") {
      command.kind = Command::Kind::List;
      if (i < args.size() && args[i] == "--json") {
        command.json = true;
        ++i;
      }
    } else if (name == "add" || name == "set") {
      if (!ParseAddOrSet(name, args, &i, &command, error)) return std::nullopt;
    } else if (name == "apply") {
      command.kind = Command::Kind::Apply;
    } else if (name == "search") {
      command.kind = Command::Kind::Search;
    } else if (name == "import" || name == "export") {
      command.kind = name == "import" ? Command::Kind::Import : Command::Kind::Export;
      // The option is recognised only directly before FILE.
      if (name == "import" && i < args.size() && args[i] == "--keep-going") {
        command.keepGoing = true;
        ++i;
      }
      if (i >= args.size() || args[i].empty()) {
        *error = name + " needs a FILE";
        return std::nullopt;
      }
      // Taken unseen, even if it reads like a command: "import list" imports a file named "list".
      command.file = args[i++];
    } else if (name == "remove") {
      command.kind = Command::Kind::Remove;
      // Collects names up to the first argument that is not one: "remove COM5 COM7 apply" gives 5
      // and 7, and apply becomes the next command.
      while (i < args.size()) {
        const std::optional<int> n = ParseComName(args[i]);
        if (!n) break;
        command.comNumbers.push_back(*n);
        ++i;
      }
      // With no number collected, args[i] is either the argument that failed to parse or past the
      // end, hence the two messages.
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
