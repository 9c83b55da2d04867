/*
 * Turns the words of a command line into an Invocation, or into an error text when they break the
 * syntax. ParseArguments goes through them once, left to right: leading --root options, the
 * command word, then options and positional words in any mix. A table tells which options a
 * command knows and which take a value. Rules that need the whole line, such as exclusive options
 * and the number of positionals, are checked after the loop. KEY, type and data are passed on as
 * typed, for the command to judge.
 */
#include "tools/vspreg/Arguments.h"

#include <string_view>

namespace vsp::vspreg {
namespace {

// Changes ASCII letters only, whatever the locale, so other bytes, such as those of UTF-8 text,
// stay as they are.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?";
}

// One bit per command lets a table column hold a set of them: Query is 1 and gives 2, Add is 2 and
// gives 4, so kQuery | kAdd is 6.
constexpr unsigned Bit(Command command) {
  return 1u << static_cast<unsigned>(command);
}
constexpr unsigned kQuery = Bit(Command::Query);
constexpr unsigned kAdd = Bit(Command::Add);
constexpr unsigned kDelete = Bit(Command::Delete);
constexpr unsigned kExport = Bit(Command::Export);

// The enumerators also index `seen` in ParseArguments, so a new one needs a larger array there.
enum class Option { V, Ve, Va, S, T, D, F, Y };

// `name` has no prefix and must be lower case, because FindOption compares it with a lowered word.
// `withValue` is looked at only after `commands` has matched.
struct OptionInfo {
  const char* name;
  Option option;
  unsigned commands;   // where the option is known
  unsigned withValue;  // where it takes the next argument as its value
};

constexpr OptionInfo kOptions[] = {
    {"v", Option::V, kQuery | kAdd | kDelete, kQuery | kAdd | kDelete},
    {"ve", Option::Ve, kQuery | kAdd | kDelete, 0},
    {"va", Option::Va, kDelete, 0},
    {"s", Option::S, kQuery | kAdd, kAdd},  // query: recurse; add: list separator
    {"t", Option::T, kAdd, kAdd},
    {"d", Option::D, kAdd, kAdd},
    {"f", Option::F, kAdd | kDelete, 0},
    {"y", Option::Y, kExport, 0},
};

// Returns null for a lone "/" or "-" as well as for an option of another command: "/VE" is found
// for delete, but "/y" is not found for query.
const OptionInfo* FindOption(std::string_view arg, Command command) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return nullptr;
  const std::string name = Lower(arg.substr(1));
  for (const OptionInfo& info : kOptions) {
    if (name == info.name && (info.commands & Bit(command))) return &info;
  }
  return nullptr;
}

// Reads "--root DIR" or "--root=DIR" at args[*i]; false when args[*i] is not --root.
bool TakeRoot(const std::vector<std::string>& args, size_t* i, Invocation* invocation,
              std::string* error) {
  const std::string& arg = args[*i];
  std::optional<std::string> value;
  if (arg == "--root") {
    // True is returned on errors too, meaning that the word was --root; callers must look at
    // `*error` before they go on.
    if (*i + 1 >= args.size()) {
      *error = "Option --root needs a directory.";
      return true;
    }
    // Leaves *i on the directory, so the caller's own increment steps past both words.
    value = args[++*i];
  } else if (arg.rfind("--root=", 0) == 0) {
    value = arg.substr(7);
  } else {
    return false;
  }
  // Both spellings meet here, so "--root=" fails as empty, and a second --root fails even if one
  // stands before the command and one after it.
  if (invocation->root)
    *error = "Option --root is given more than once.";
  else if (value->empty())
    *error = "Option --root needs a directory.";
  else
    invocation->root = value;
  return true;
}

// The missing invocation, not the text, is what marks a failure for the caller.
ParsedArguments Fail(std::string error) {
  return {std::nullopt, std::move(error)};
}

}  // namespace

ParsedArguments ParseArguments(const std::vector<std::string>& args) {
  Invocation invocation;
  std::string error;
  size_t i = 0;
  while (i < args.size() && TakeRoot(args, &i, &invocation, &error)) {
    if (!error.empty()) return Fail(error);
    ++i;
  }
  if (i >= args.size()) return Fail("No command given.");
  // `command` still has its initial value Help here, so the untouched invocation already asks for
  // the usage text.
  if (IsHelp(args[i])) return {invocation, {}};

  const std::string command = Lower(args[i]);
  if (command == "query")
    invocation.command = Command::Query;
  else if (command == "add")
    invocation.command = Command::Add;
  else if (command == "delete")
    invocation.command = Command::Delete;
  else if (command == "export")
    invocation.command = Command::Export;
  else
    return Fail("Unknown command \"" + args[i] + "\".");

  std::vector<std::string> positionals;
  bool seen[8] = {};
  for (++i; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over whatever follows it, but not over an earlier mistake: "query --help /x" shows
    // the usage, "query /x --help" fails. The command must be set back because it already holds
    // the real one.
    if (IsHelp(arg)) {
      invocation.command = Command::Help;
      return {invocation, {}};
    }
    // Has to come before the option lookup, which would report "--root" as an unknown option.
    if (TakeRoot(args, &i, &invocation, &error)) {
      if (!error.empty()) return Fail(error);
      continue;
    }
    const OptionInfo* info = FindOption(arg, invocation.command);
    if (!info) {
      // A '/' word that is no option of export is its file name ("/tmp/ports.reg").
      const bool isPath = arg[0] == '/' && invocation.command == Command::Export;
      // A lone "-" or "/" and an empty word go on as positionals; reading arg[0] of an empty
      // std::string is defined and gives the null character.
      if (arg.size() > 1 && (arg[0] == '-' || (arg[0] == '/' && !isPath))) {
        return Fail("Unknown option \"" + arg + "\" for " + command + ".");
      }
      positionals.push_back(arg);
      continue;
    }
    bool& given = seen[static_cast<int>(info->option)];
    if (given) return Fail("Option /" + std::string(info->name) + " is given more than once.");
    given = true;
    std::string value;
    if (info->withValue & Bit(invocation.command)) {
      if (i + 1 >= args.size()) {
        return Fail("Option /" + std::string(info->name) + " needs a value.");
      }
      // The next word is taken whatever it looks like: "/d -5" stores "-5", and "/v /?" names a
      // value instead of asking for help.
      value = args[++i];
    }
    switch (info->option) {
      case Option::V:
        invocation.selector = ValueSelector::Named;
        invocation.valueName = value;
        break;
      case Option::Ve:
        invocation.selector = ValueSelector::Default;
        break;
      case Option::Va:
        invocation.selector = ValueSelector::All;
        break;
      case Option::S:
        if (invocation.command == Command::Query)
          invocation.recursive = true;
        else
          invocation.separator = value;
        break;
      case Option::T:
        invocation.type = value;
        break;
      case Option::D:
        invocation.data = value;
        break;
      case Option::F:
      case Option::Y:
        invocation.force = true;
        break;
    }
  }
  // The flags add up as integers, so /v with /ve gives 2 and is refused in either order.
  if (seen[static_cast<int>(Option::V)] + seen[static_cast<int>(Option::Ve)] +
          seen[static_cast<int>(Option::Va)] >
      1) {
    return Fail("Options /v, /ve and /va exclude each other.");
  }
  // reg.exe sets the default value when data or a type comes without a name.
  if (invocation.command == Command::Add && invocation.selector == ValueSelector::Key &&
      (invocation.type || invocation.data || invocation.separator)) {
    invocation.selector = ValueSelector::Default;
  }
  // Also the index of the first surplus word: "query A B" wants 1, so positionals[1], "B", is
  // reported.
  const size_t wanted = invocation.command == Command::Export ? 2 : 1;
  if (positionals.empty()) return Fail("KEY is missing.");
  if (positionals.size() < wanted) return Fail("FILE is missing.");
  if (positionals.size() > wanted) {
    return Fail("Unexpected argument \"" + positionals[wanted] + "\".");
  }
  invocation.key = positionals[0];
  if (wanted == 2) invocation.file = positionals[1];
  return {invocation, {}};
}

// A raw string, so the backslashes in HKLM\path and \0 are printed as written. Its option lists
// repeat kOptions and have to be kept in step with that table by hand.
const char* UsageText() {
  return R"(Usage: vspreg [--root DIR] COMMAND ...

Reads and edits the registry hive of a root directory (DIR, else the environment
variable VSPLINK_ROOT, else /var/lib/vsplink). KEY is HKLM\path or
HKEY_LOCAL_MACHINE\path.

  vspreg query  KEY [/v NAME | /ve] [/s]
      Shows the values and sub-keys of KEY; /v or /ve only the named or the
      default value; /s every key below KEY as well.
  vspreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
      Creates KEY and, with /v or /ve, sets a value. TYPE is REG_SZ (default),
      REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE.
      DATA: REG_DWORD and REG_QWORD decimal or 0x hex; REG_BINARY and REG_NONE
      hex digits; REG_MULTI_SZ items separated by \0 (or by the character SEP).
      /f overwrites an existing value without asking.
  vspreg delete KEY [/v NAME | /ve | /va] [/f]
      Deletes KEY with all its sub-keys, or the named value, the default value,
      or all values of KEY. /f deletes without asking.
  vspreg export KEY FILE [/y]
      Writes KEY and everything below it to FILE as a .reg file ("Windows
      Registry Editor Version 5.00", UTF-16). /y overwrites FILE without asking.

Exit code 0 on success, 1 on any error or when a question is answered No.
)";
}

}  // namespace vsp::vspreg
