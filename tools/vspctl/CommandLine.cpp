/*
 * Turns the program's arguments into an Invocation: the socket to use, the request line to send,
 * how to show the answer and how long to wait for it. ParseCommandLine takes the leading options
 * first, settles ports and metrics itself, and otherwise passes the first word to PortOf and the
 * rest to ParseSerial. On failure the functions fill in the error text and return nothing, or
 * false, and the caller passes that on unchanged. The request is one line with spaces between its
 * words, so text from the user is either checked for spaces and control characters or replaced by
 * a known word or number before it goes in.
 */
#include "tools/vspctl/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tools/vspctl/ModemLines.h"

namespace vsp::vspctl {
namespace {

// The error text for break and the usage text repeat these three figures by hand, so a change here
// has to be made there too.
constexpr unsigned kMinBreakMs = 1;
constexpr unsigned kMaxBreakMs = 10000;
constexpr unsigned kDefaultBreakMs = 250;
// COM numbers beyond this are typing errors, not ports.
constexpr unsigned kMaxComNumber = 9999;
// A tty path longer than this would not fit a request line of the host.
constexpr size_t kMaxTtyPath = 1024;

// The parameter is an unsigned char because std::tolower is undefined for negative values of char.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Decimal digits only, no sign, no leading '+'.
std::optional<unsigned> Number(std::string_view text) {
  unsigned value = 0;
  // The emptiness test is needed because std::all_of is true for an empty range. A number of
  // digits too large for unsigned passes this test and is refused by the conversion below.
  if (text.empty() || !std::all_of(text.begin(), text.end(),
                                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Spaces and control characters would break the request line or smuggle in a second one.
bool FitsRequestLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// COMn (any case) becomes "COMn"; anything holding a '/' is a tty, followed through symlinks
// (<dev-dir>/COMn) to the pty path the host knows.
std::optional<std::string> PortOf(std::string_view text, std::string* error) {
  if (!FitsRequestLine(text)) {
    *error = "a port holds no spaces or control characters";
    return std::nullopt;
  }
  // "com007" becomes "COM7", since the number is written anew. "com0" and "COM10000" are out of
  // range and fall through to the path test, which refuses them for having no '/'.
  if (text.size() > 3 && Lower(text.substr(0, 3)) == "com") {
    const std::optional<unsigned> number = Number(text.substr(3));
    if (number && *number >= 1 && *number <= kMaxComNumber) {
      return "COM" + std::to_string(*number);
    }
  }
  if (text.find('/') == std::string_view::npos) {
    *error = "not a port: '" + std::string(text) + "' (give COMn or the path of a tty)";
    return std::nullopt;
  }
  // A tty in the current directory has to be written with a slash, as in "./name", to get this
  // far.
  const std::filesystem::path given{std::string(text)};
  std::error_code failure;
  // std::filesystem::canonical follows every symlink and needs the path to exist; the error code
  // keeps a missing file from throwing.
  std::filesystem::path tty = std::filesystem::canonical(given, failure);
  if (failure) {
    // A tty that is not here is still the host's business if the path is absolute.
    if (!given.is_absolute()) {
      *error = "no tty at " + std::string(text);
      return std::nullopt;
    }
    // This works on the text alone, without touching the disk: "/dev/x/../y" becomes "/dev/y".
    tty = given.lexically_normal();
  }
  // The first check saw only what the user typed. A symlink may lead to a name with spaces or to a
  // much longer path, so the result is tested again.
  if (!FitsRequestLine(tty.native()) || tty.native().size() > kMaxTtyPath) {
    *error = "the tty path " + tty.string() + " cannot be sent to vsplinkd";
    return std::nullopt;
  }
  return tty.string();
}

// nullopt means neither word, which is different from off: break goes on to try such a text as a
// number.
std::optional<bool> OnOff(std::string_view text) {
  const std::string word = Lower(text);
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

// "cts,dsr,dcd,ri" in any order and case; an empty name is an error.
std::optional<unsigned> WaitMask(std::string_view text, std::string* error) {
  // Repeating a name sets the same bit again and does no harm. "cts,,ri" and "cts," each yield an
  // empty name, which matches no line and is reported.
  unsigned mask = 0;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string name = Lower(text.substr(0, comma));
    const auto line =
        std::find_if(std::begin(kModemLines), std::end(kModemLines),
                     [&](const ModemLine& l) { return l.input && Lower(l.name) == name; });
    if (line == std::end(kModemLines)) {
      *error = "wait takes lines among cts,dsr,dcd,ri, not '" + name + "'";
      return std::nullopt;
    }
    mask |= line->bit;
    if (comma == std::string_view::npos) return mask;
    text.remove_prefix(comma + 1);
  }
}

// The serial request for `command` and its arguments; fills in.request, .show and .timeout.
bool ParseSerial(const std::string& port, const std::vector<std::string>& words, Invocation& in,
                 std::string* error) {
  // The caller makes sure there is at least one word. The command and its keywords are compared in
  // lower case, so "DTR On" works too.
  const std::string command = Lower(words[0]);
  const size_t argCount = words.size() - 1;
  const std::string arg = argCount > 0 ? words[1] : std::string();
  std::string op;
  // Checks the argument count before the argument is used: needs(0, false) allows none, needs(1,
  // true) wants exactly one and needs(1, false) leaves it optional.
  auto needs = [&](size_t most, bool required) {
    if (argCount > most || (required && argCount == 0)) {
      *error = command + (most == 0 ? " takes no argument" : " takes one argument");
      return false;
    }
    return true;
  };

  if (command == "line" || command == "modem" || command == "status" || command == "stats" ||
      command == "outq") {
    if (!needs(0, false)) return false;
    // For these five the word sent to the host is the command itself.
    op = command;
    in.show = command == "line"     ? Show::Line
              : command == "modem"  ? Show::Modem
              : command == "status" ? Show::Status
              : command == "stats"  ? Show::Stats
                                    : Show::OutQueue;
  } else if (command == "dtr" || command == "rts") {
    if (!needs(1, true)) return false;
    const std::optional<bool> on = OnOff(arg);
    if (!on) {
      *error = command + " takes on or off";
      return false;
    }
    // The host gets the line as the decimal value of its TIOCM bit, and its answer is shown as the
    // modem lines.
    const unsigned bit = command == "dtr" ? TIOCM_DTR : TIOCM_RTS;
    op = (*on ? "modem-on " : "modem-off ") + std::to_string(bit);
    in.show = Show::Modem;
  } else if (command == "break") {
    if (!needs(1, false)) return false;
    // The order of the tests matters: no argument means the default length, then on and off are
    // tried, and only what is left has to be a number. On and off leave the timeout as it was, as
    // no length has to run out.
    if (argCount == 0) {
      op = "break " + std::to_string(kDefaultBreakMs);
      in.timeout = kAnswerTimeout + std::chrono::milliseconds(kDefaultBreakMs);
    } else if (const std::optional<bool> on = OnOff(arg)) {
      op = *on ? "break on" : "break off";
    } else {
      const std::optional<unsigned> ms = Number(arg);
      // The range test relies on Number having succeeded, so a missing value is ruled out first.
      if (!ms || *ms < kMinBreakMs || *ms > kMaxBreakMs) {
        *error = "break takes on, off or a length of 1..10000 ms";
        return false;
      }
      op = "break " + std::to_string(*ms);
      // The host answers once the break is over.
      in.timeout = kAnswerTimeout + std::chrono::milliseconds(*ms);
    }
  } else if (command == "purge") {
    if (!needs(1, true)) return false;
    const std::string side = Lower(arg);
    if (side != "rx" && side != "tx" && side != "all") {
      *error = "purge takes rx, tx or all";
      return false;
    }
    op = "purge " + side;
  } else if (command == "wait") {
    if (!needs(1, false)) return false;
    // Without an argument all four input lines are watched; TIOCM_CAR is DCD and TIOCM_RNG is RI.
    unsigned mask = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG;
    if (argCount > 0) {
      const std::optional<unsigned> named = WaitMask(arg, error);
      if (!named) return false;
      mask = *named;
    }
    op = "modem-wait " + std::to_string(mask);
    in.show = Show::Modem;
    // A line may take any length of time to change, so this request waits without a limit.
    in.timeout.reset();
  } else {
    *error = "unknown command '" + words[0] + "'";
    return false;
  }
  // "COM5" with "break 100" gives "serial COM5 break 100". Reaching this point means that the
  // arguments were accepted.
  in.request = "serial " + port + " " + op;
  return true;
}

}  // namespace

std::optional<Invocation> ParseCommandLine(const std::vector<std::string>& args,
                                           std::string_view socketFromEnvironment,
                                           std::string* error) {
  Invocation in;
  // The environment gives way to a --socket option, which overwrites this below; an empty variable
  // counts as unset.
  in.socket = socketFromEnvironment.empty() ? std::string(kDefaultSocket)
                                            : std::string(socketFromEnvironment);
  size_t next = 0;
  // Options are read only up to the first word without a dash, so the --json after ports is left
  // for the words below. If --socket is given twice, the last one counts.
  while (next < args.size() && args[next].rfind("-", 0) == 0) {
    const std::string& option = args[next++];
    if (option == "--help" || option == "-h") {
      in.help = true;
      // Help ends the parsing at once: later arguments are not checked and no request is filled
      // in.
      return in;
    }
    std::string value;
    if (option == "--socket") {
      if (next == args.size()) {
        *error = "--socket needs a path";
        return std::nullopt;
      }
      // The next argument is taken as the path even if it begins with a dash.
      value = args[next++];
    } else if (option.rfind("--socket=", 0) == 0) {
      value = option.substr(std::string_view("--socket=").size());
    } else {
      *error = "unknown option '" + option + "'";
      return std::nullopt;
    }
    // Catches both "--socket=" and an empty argument after --socket, so neither falls back to the
    // default socket.
    if (value.empty()) {
      *error = "--socket needs a path";
      return std::nullopt;
    }
    in.socket = value;
  }

  const std::vector<std::string> words(args.begin() + static_cast<long>(next), args.end());
  if (words.empty()) {
    *error = "give ports, or a port and a command";
    return std::nullopt;
  }
  const std::string first = Lower(words[0]);
  if (first == "ports" || first == "metrics") {
    // Only "ports --json" may have a second word. "ports json" and "metrics --json" leave this
    // false, exceed the limit of one word and are refused.
    const bool json = first == "ports" && words.size() == 2 && words[1] == "--json";
    if (words.size() > (json ? 2 : 1)) {
      *error = first == "ports" ? "ports takes only --json" : "metrics takes no argument";
      return std::nullopt;
    }
    // Metrics and both forms of ports send the same request and differ only in how the answer is
    // shown.
    in.request = "ports";
    in.show = first == "metrics" ? Show::Metrics : json ? Show::PortsJson : Show::Ports;
    return in;
  }
  // The port is checked before the command, so with both wrong the message is about the port.
  const std::optional<std::string> port = PortOf(words[0], error);
  if (!port) return std::nullopt;
  if (words.size() == 1) {
    *error = "give a command for " + *port;
    return std::nullopt;
  }
  const std::vector<std::string> command(words.begin() + 1, words.end());
  if (!ParseSerial(*port, command, in, error)) return std::nullopt;
  return in;
}

std::string Usage() {
  return "usage: vspctl [--socket PATH] ports [--json]\n"
         "       vspctl [--socket PATH] metrics\n"
         "       vspctl [--socket PATH] PORT COMMAND [ARG]\n"
         "ports lists the ports (--json: as a JSON array); metrics prints them in the\n"
         "Prometheus text format (byte counters, open and link state per port).\n"
         "PORT is COMn or the path of a port's tty. Commands:\n"
         "  line                  data bits, parity and stop bits\n"
         "  modem                 the modem lines\n"
         "  dtr on|off            raise or drop DTR\n"
         "  rts on|off            raise or drop RTS\n"
         "  break [MS]            send a break of MS milliseconds (1..10000, default 250)\n"
         "  break on|off          set or clear the break condition\n"
         "  status                errors, hold reasons and queues\n"
         "  stats                 byte and error counters\n"
         "  purge rx|tx|all       discard pending reads, writes or both\n"
         "  outq                  bytes waiting to be sent\n"
         "  wait [cts,dsr,dcd,ri] wait until one of these lines changes (default all; Ctrl+C "
         "ends)\n"
         "The socket is --socket, else $VSPLINK_SOCKET, else " +
         std::string(kDefaultSocket) + ".\n--version prints the version.\n";
}

}  // namespace vsp::vspctl
