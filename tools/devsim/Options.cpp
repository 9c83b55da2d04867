/*
 * Turns the command line into a configuration for the simulator, or into a client command for one
 * that is already running. ParseOptions finds each option in a table and calls its handler, which
 * checks the value by itself and stores it in a shared Parsing record. Options may come in any
 * order, so whatever depends on several of them waits until all are read: CheckAgreement compares
 * them, then BuildPorts creates the port list. Handlers and checks report failure as a message,
 * with an empty string for success, and the first message ends the parse.
 */
#include "tools/devsim/Options.h"

#include <charconv>
#include <map>

#include "tools/devsim/Listener.h"

namespace vsp::devsim {

// The limits and defaults in this text are typed by hand; changing the constants or the option
// table does not change them here.
const char* UsageText() {
  return "Usage: devsim [OPTION...]\n"
         "       devsim --control PATH COMMAND [ARG...]\n"
         "\n"
         "Simulates the serial ports of a device server toward the vsplink driver: for each\n"
         "serial port a data channel and a command channel on TCP, with status reports, polls\n"
         "and faults on demand; and stand-ins for the local name and secure-connection\n"
         "services. Serial port n listens on DATA-BASE+n-1 and COMMAND-BASE+n-1.\n"
         "\n"
         "Options:\n"
         "  --listen ADDR            local IPv4 address to listen on (default 127.0.0.1)\n"
         "  --ports N                number of serial ports, 1 to 256 (default 1)\n"
         "  --data-base PORT         first data channel port (default 950; 0: any free port)\n"
         "  --command-base PORT      first command channel port (default 966; 0: any free port)\n"
         "  --mode [N=]MODE          data mode of serial port N, or of every port:\n"
         "                             echo (default)  send back what comes in\n"
         "                             loopback        a loopback plug: echo, and CTS follows\n"
         "                                             RTS, DSR and DCD follow DTR\n"
         "                             sink            take and count what comes in\n"
         "                             source[:RATE[:COUNT]]  send 00 01 .. FF 00 .., RATE\n"
         "                                             bytes/s (0: unlimited), COUNT bytes\n"
         "                             pty             relay to a pseudo-terminal\n"
         "  --pty-link PREFIX        in pty mode, also link PREFIXn to the pty of port n\n"
         "  --extended               accept the extended commands (said in status reports)\n"
         "  --report-on-connect      send a status report when a command channel connects\n"
         "  --command-follows-data MS   when the driver drops a data channel, drop the\n"
         "                           command channel of that port MS later\n"
         "  --refuse-baud RATE[,RATE...]   refuse these baud rates\n"
         "  --drain N[,N...]         answers to drain queries in turn; the last repeats\n"
         "                           (default 0: the transmit buffer is empty)\n"
         "  --name-port PORT         run the name service on PORT (0: any free port)\n"
         "  --name COM=ADDR|refuse   its answer for COMn (COM may be *: every other one)\n"
         "  --secure-port PORT       run the secure-connection service on PORT\n"
         "  --secure COM=TARGET      where it relays COMn: a serial port number of this\n"
         "                           devsim, ADDR:PORT, or refuse (COM may be *)\n"
         "  --search-server MODEL,CODE,MAC[,IP]   answer the manager's UDP search as a video\n"
         "                           server (repeatable): model name, model code, MAC, and the\n"
         "                           address its replies come from (an address of this machine;\n"
         "                           default: the one the request came in on)\n"
         "  --search-fault MAC=KIND  how that server replies: normal, short (63 bytes), long\n"
         "                           (65 bytes), wrong-id, wrong-tag, silent, or interface:ADDR\n"
         "                           (names ADDR as the requesting interface)\n"
         "  --search-port PORT       UDP port of the search (default 4000; 0: any free port)\n"
         "  --control PATH           control socket (Unix) for commands at run time; it is\n"
         "                           created last, so its existence means devsim is ready\n"
         "  --log FILE               append every command frame and event to FILE\n"
         "  --quiet                  no event lines (connects, closes, faults) on stderr\n"
         "  --help                   this text\n"
         "\n"
         "Once ready, devsim prints one line per serial port (\"port N data ADDR:PORT command\n"
         "ADDR:PORT mode MODE\"), \"pty N PATH\" in pty mode, the services' ports, \"search\n"
         "0.0.0.0:PORT\" when it answers searches, and \"ready\".\n"
         "\n"
         "With a COMMAND, devsim sends it to the devsim listening on PATH, prints the answer\n"
         "and exits with 0 when it is \"ok\", 1 when it is an error, 2 when there is no answer.\n"
         "\"devsim --control PATH help\" lists the commands.\n";
}

namespace {

// Accepts plain decimal digits and nothing else: "80x" fails because parsing stops before the end,
// and "-1" or " 80" fails at the first character. A number above `max` has already been written to
// *value when false is returned, so callers must not use it then.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() && *value <= max;
}

// Keeps empty items: "9600,,300" gives three, and an empty text gives one empty item. The number
// lists rely on ParseUnsigned to refuse those.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // For the last item `comma` is npos, and the huge length that results is cut by substr to the
    // end of the text.
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// "COM=VALUE" with COM a number or "*".
bool SplitAssignment(const std::string& text, std::optional<uint32_t>* com, std::string* value) {
  // The first "=" divides the text, so the value may contain more of them.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  const std::string key = text.substr(0, equals);
  *value = text.substr(equals + 1);
  if (key == "*") {
    // An empty number stands for "*", the entry for COM numbers without one of their own.
    com->reset();
    return true;
  }
  uint64_t number = 0;
  if (!ParseUnsigned(key, 0xFFFFFFFFu, &number)) return false;
  *com = static_cast<uint32_t>(number);
  return true;
}

// What the options have said so far; ports are built from it once all are read.
struct Parsing {
  Options options;
  // The count and both bases are 64-bit so that sums such as base + count - 1 can be compared with
  // 65535 before they are narrowed to 16 bits.
  uint64_t portCount = 1;
  uint64_t dataBase = kDefaultDataBase;
  uint64_t commandBase = kDefaultCommandBase;
  // Modes are kept as text and parsed again for each port in BuildPorts; an entry in portModes
  // wins over this one.
  std::string allModes = "echo";
  std::map<uint64_t, std::string> portModes;
  std::string ptyLink;
  DeviceConfig device;
  bool reportOnConnect = false;
  // Stays -1 unless the option is given, because 0 is a delay the option accepts.
  int64_t commandFollowsDataMs = -1;
  bool serverOption = false;  // any option that only a running simulator takes
  // Held back until all options are read, since the server with that MAC may be named later on the
  // command line.
  std::vector<std::pair<MacAddress, std::string>> searchFaults;
  // Tells "not given" from 0, which asks for any free port.
  std::optional<uint16_t> searchPort;
};

// Each stores one option's value, or says what is wrong with it; `name` is the option itself.
using Store = std::string (*)(Parsing& p, const std::string& name, const std::string& value);

// Sets a flag and lets parsing go on, so a bad option after --help is still reported as an error.
std::string Help(Parsing& p, const std::string&, const std::string&) {
  p.options.help = true;
  return {};
}

std::string Quiet(Parsing& p, const std::string&, const std::string&) {
  p.options.quiet = true;
  return {};
}

std::string Extended(Parsing& p, const std::string&, const std::string&) {
  p.device.extended = true;
  return {};
}

std::string ReportOnConnect(Parsing& p, const std::string&, const std::string&) {
  p.reportOnConnect = true;
  return {};
}

// The address is parsed just to check it; the configuration keeps the text.
std::string Listen(Parsing& p, const std::string&, const std::string& text) {
  uint32_t address = 0;
  if (!ParseIpv4(text, &address)) return "--listen: not an IPv4 address: " + text;
  p.options.simulator.address = text;
  return {};
}

std::string PortCount(Parsing& p, const std::string&, const std::string& text) {
  if (!ParseUnsigned(text, kMaxPorts, &p.portCount) || p.portCount == 0) {
    return "--ports: a number from 1 to " + std::to_string(kMaxPorts) + ": " + text;
  }
  return {};
}

// Serves --data-base and --command-base, told apart by `name`. Whether the whole range of ports
// fits below 65536 depends on --ports and is checked in CheckAgreement.
std::string ChannelBase(Parsing& p, const std::string& name, const std::string& text) {
  uint64_t number = 0;
  if (!ParseUnsigned(text, 65535, &number)) return name + ": not a TCP port: " + text;
  (name == "--data-base" ? p.dataBase : p.commandBase) = number;
  return {};
}

// "2=pty" sets the mode of port 2, while "pty" alone sets it for ports without an entry of their
// own, wherever the two stand on the command line. Repeating either form replaces the earlier
// value. A port number above --ports is not noticed here, because that option may still follow.
std::string Mode(Parsing& p, const std::string&, const std::string& text) {
  uint64_t number = 0;
  std::string error;
  const size_t at = text.find('=');
  std::string modeText = text;
  if (at != std::string::npos) {
    if (!ParseUnsigned(text.substr(0, at), kMaxPorts, &number) || number == 0) {
      return "--mode: bad port number in " + text;
    }
    modeText = text.substr(at + 1);
  }
  // The parsed mode is thrown away; this call makes a bad text fail now, so that BuildPorts can
  // parse the same text without a check.
  if (!ParseDataMode(modeText, &error)) return "--mode: " + error;
  if (at == std::string::npos) {
    p.allModes = modeText;
  } else {
    p.portModes[number] = modeText;
  }
  return {};
}

std::string PtyLink(Parsing& p, const std::string&, const std::string& text) {
  if (text.empty()) return "--pty-link needs a path prefix";
  p.ptyLink = text;
  return {};
}

// Repeated options add to the list, unlike --drain, where the last one replaces the earlier
// answers.
std::string RefuseBaud(Parsing& p, const std::string&, const std::string& text) {
  for (const std::string& item : SplitList(text)) {
    uint64_t number = 0;
    if (!ParseUnsigned(item, 0xFFFFFFFFu, &number) || number == 0) {
      return "--refuse-baud: not a baud rate: " + item;
    }
    p.device.refusedBauds.push_back(static_cast<uint32_t>(number));
  }
  return {};
}

std::string Drain(Parsing& p, const std::string&, const std::string& text) {
  // Also removes whatever list the device configuration starts with, so the answers are exactly
  // those given.
  p.device.drainCounts.clear();
  for (const std::string& item : SplitList(text)) {
    uint64_t number = 0;
    if (!ParseUnsigned(item, 0xFFFF, &number)) return "--drain: not a count: " + item;
    p.device.drainCounts.push_back(static_cast<uint16_t>(number));
  }
  return {};
}

// Serves --name-port and --secure-port. A given 0 is stored as a value, so the service still
// counts as requested; leaving the option out leaves the port unset.
std::string ServicePort(Parsing& p, const std::string& name, const std::string& text) {
  uint64_t number = 0;
  if (!ParseUnsigned(text, 65535, &number)) return name + ": not a TCP port: " + text;
  (name == "--name-port" ? p.options.simulator.namePort : p.options.simulator.securePort) =
      static_cast<uint16_t>(number);
  return {};
}

std::string Name(Parsing& p, const std::string&, const std::string& text) {
  std::optional<uint32_t> com;
  std::string answerText, error;
  if (!SplitAssignment(text, &com, &answerText)) return "--name: not COM=ANSWER: " + text;
  const auto answer = ParseNameAnswer(answerText, &error);
  if (!answer) return "--name: " + error;
  p.options.simulator.nameAnswers.emplace_back(com, *answer);
  return {};
}

// A route to a serial port is accepted here with any number that ParseSecureRoute takes;
// CheckAgreement compares it with the number of ports.
std::string Secure(Parsing& p, const std::string&, const std::string& text) {
  std::optional<uint32_t> com;
  std::string routeText, error;
  if (!SplitAssignment(text, &com, &routeText)) return "--secure: not COM=TARGET: " + text;
  const auto route = ParseSecureRoute(routeText, &error);
  if (!route) return "--secure: " + error;
  p.options.simulator.secureRoutes.emplace_back(com, *route);
  return {};
}

std::string Control(Parsing& p, const std::string&, const std::string& text) {
  if (text.empty()) return "--control needs a path";
  p.options.control = text;
  return {};
}

// The upper limit is 3600000 ms, one hour; 0 is accepted.
std::string CommandFollowsData(Parsing& p, const std::string&, const std::string& text) {
  uint64_t number = 0;
  if (!ParseUnsigned(text, 3600000, &number)) {
    return "--command-follows-data: not a time in ms: " + text;
  }
  p.commandFollowsDataMs = static_cast<int64_t>(number);
  return {};
}

std::string SearchServerOption(Parsing& p, const std::string&, const std::string& text) {
  std::string error;
  const auto server = ParseSearchServer(text, &error);
  if (!server) return "--search-server: " + error;
  // --search-fault picks its server by MAC, so two servers with the same one could not be told
  // apart.
  for (const SearchServer& other : p.options.simulator.searchServers) {
    if (other.mac == server->mac) {
      return "--search-server: two servers with the MAC " + MacText(server->mac);
    }
  }
  p.options.simulator.searchServers.push_back(*server);
  return {};
}

// Checks the MAC but not the kind, which ParseSearchFault judges in CheckAgreement once the server
// is known.
std::string SearchFault(Parsing& p, const std::string&, const std::string& text) {
  const size_t at = text.find('=');
  MacAddress mac{};
  if (at == std::string::npos || !ParseMac(text.substr(0, at), &mac)) {
    return "--search-fault: not MAC=KIND: " + text;
  }
  p.searchFaults.emplace_back(mac, text.substr(at + 1));
  return {};
}

std::string SearchPort(Parsing& p, const std::string& name, const std::string& text) {
  uint64_t number = 0;
  if (!ParseUnsigned(text, 65535, &number)) return name + ": not a UDP port: " + text;
  p.searchPort = static_cast<uint16_t>(number);
  return {};
}

std::string LogFile(Parsing& p, const std::string&, const std::string& text) {
  if (text.empty()) return "--log needs a file name";
  p.options.simulator.logFile = text;
  return {};
}

// One row per option. ParseOptions reads these fields to decide whether to take a value and
// whether the option may go with a client command, so handlers need not check either.
struct OptionEntry {
  const char* name;
  bool takesValue;    // "--name VALUE" or "--name=VALUE"; else a flag, never with "="
  bool serverOption;  // not allowed with a client command
  Store store;
};

// The handlers for channel bases and service ports appear twice and compare `name` with one of
// their two spellings; renaming such an option here means changing the handler too.
constexpr OptionEntry kOptions[] = {
    {"--help", false, false, Help},
    {"--quiet", false, false, Quiet},
    {"--extended", false, true, Extended},
    {"--report-on-connect", false, true, ReportOnConnect},
    {"--listen", true, true, Listen},
    {"--ports", true, true, PortCount},
    {"--data-base", true, true, ChannelBase},
    {"--command-base", true, true, ChannelBase},
    {"--mode", true, true, Mode},
    {"--pty-link", true, true, PtyLink},
    {"--refuse-baud", true, true, RefuseBaud},
    {"--drain", true, true, Drain},
    {"--name-port", true, true, ServicePort},
    {"--name", true, true, Name},
    {"--secure-port", true, true, ServicePort},
    {"--secure", true, true, Secure},
    {"--control", true, false, Control},
    {"--log", true, true, LogFile},
    {"--command-follows-data", true, true, CommandFollowsData},
    {"--search-server", true, true, SearchServerOption},
    {"--search-fault", true, true, SearchFault},
    {"--search-port", true, true, SearchPort},
};

const OptionEntry* FindOption(const std::string& name) {
  for (const OptionEntry& entry : kOptions) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// What a value must agree with once every option is read: the services it belongs to, the
// number of ports.
std::string CheckAgreement(Parsing& p) {
  // Runs before BuildPorts, which relies on the limits checked here when it narrows port numbers
  // to 16 bits.
  SimulatorConfig& simulator = p.options.simulator;
  if (!simulator.nameAnswers.empty() && !simulator.namePort) return "--name needs --name-port";
  if (!simulator.secureRoutes.empty() && !simulator.securePort) {
    return "--secure needs --secure-port";
  }
  // Either option alone is enough to fail; when both are given without a server, the message names
  // --search-port.
  if (simulator.searchServers.empty() && (p.searchPort || !p.searchFaults.empty())) {
    return std::string(p.searchPort ? "--search-port" : "--search-fault") +
           " needs --search-server";
  }
  // Written only when given, so that otherwise the configuration keeps its own default.
  if (p.searchPort) simulator.searchPort = *p.searchPort;
  // Faults are applied in command-line order, through a pointer to the entry in the configuration
  // itself. SearchServerOption has refused duplicate MACs, so at most one candidate matches.
  for (const auto& [mac, kind] : p.searchFaults) {
    SearchServer* server = nullptr;
    for (SearchServer& candidate : simulator.searchServers) {
      if (candidate.mac == mac) server = &candidate;
    }
    if (server == nullptr) return "--search-fault: no --search-server has the MAC " + MacText(mac);
    std::string error;
    if (!ParseSearchFault(kind, server, &error)) return "--search-fault: " + error;
  }
  for (const auto& [port, mode] : p.portModes) {
    if (port > p.portCount) {
      return "--mode: there is no port " + std::to_string(port) + " (--ports " +
             std::to_string(p.portCount) + ")";
    }
  }
  for (const auto& [com, route] : simulator.secureRoutes) {
    if (route.kind == SecureRoute::Kind::Port && static_cast<uint64_t>(route.port) > p.portCount) {
      return "--secure: there is no port " + std::to_string(route.port);
    }
  }
  // The last port used is base + count - 1: a base of 65530 fits 6 ports, ending at 65535, and is
  // refused with 7. Base 0 is exempt because the ports are then picked by the system.
  if (p.dataBase != 0 && p.dataBase + p.portCount - 1 > 65535) return "--data-base: too high";
  if (p.commandBase != 0 && p.commandBase + p.portCount - 1 > 65535) {
    return "--command-base: too high";
  }
  return {};
}

// The serial ports, and the services' ports; every fixed TCP port may be taken once.
std::string BuildPorts(Parsing& p) {
  SimulatorConfig& simulator = p.options.simulator;
  std::map<uint64_t, std::string> taken;
  // Records who uses a port and returns a message if it already has a user. Port 0 is not
  // recorded, since several listeners may each ask for a free one. With bases 950 and 966 and 17
  // ports, port 1 takes 966 for commands, and port 17 then fails on 950 + 16 = 966 for data.
  auto take = [&](uint64_t port, const std::string& what) {
    if (port == 0) return std::string();
    auto [it, inserted] = taken.emplace(port, what);
    if (inserted) return std::string();
    return "TCP port " + std::to_string(port) + " would serve both " + it->second + " and " + what;
  };
  for (uint64_t n = 1; n <= p.portCount; ++n) {
    PortConfig port;
    port.number = static_cast<int>(n);
    port.address = simulator.address;
    // Serial ports count from 1, so port 1 sits on the base itself. A base of 0 must stay 0 for
    // all of them instead of becoming 1, 2 and so on.
    port.dataPort = static_cast<uint16_t>(p.dataBase ? p.dataBase + n - 1 : 0);
    port.commandPort = static_cast<uint16_t>(p.commandBase ? p.commandBase + n - 1 : 0);
    std::string error = take(port.dataPort, "the data channel of port " + std::to_string(n));
    if (error.empty()) {
      error = take(port.commandPort, "the command channel of port " + std::to_string(n));
    }
    if (!error.empty()) return error + " (choose other --data-base/--command-base)";
    auto mode = p.portModes.find(n);
    // Dereferenced without a check: a text from --mode has passed ParseDataMode in Mode, and the
    // built-in default has to be one it accepts too.
    port.mode = *ParseDataMode(mode != p.portModes.end() ? mode->second : p.allModes, &error);
    // Also for ports in other modes: a later "mode N pty" makes the link.
    if (!p.ptyLink.empty()) port.ptyLink = p.ptyLink + std::to_string(n);
    // Each port gets its own copy of the device settings, so one port can change them without
    // affecting the others.
    port.device = p.device;
    port.reportOnConnect = p.reportOnConnect;
    port.commandFollowsDataMs = p.commandFollowsDataMs;
    simulator.ports.push_back(std::move(port));
  }
  // The services come after the serial ports, so in a clash the message names the serial channel
  // first. An unset port means the service was not asked for.
  for (const auto& [port, what] : {std::make_pair(simulator.namePort, "the name service"),
                                   std::make_pair(simulator.securePort, "the secure service")}) {
    if (!port) continue;
    std::string error = take(*port, what);
    if (!error.empty()) return error;
  }
  return {};
}

}  // namespace

// Returns either the options or an error. The options are moved into the result at the very end,
// so after a failure the result holds default options and nothing half-read.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Parsing p;
  auto fail = [&](const std::string& error) {
    parsed.error = error;
    return parsed;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    // The first argument without a leading "--" begins the client command, and the rest belongs to
    // it even if it looks like an option. That is why --control has to stand before the command.
    if (name.rfind("--", 0) != 0) {
      p.options.clientCommand.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::optional<std::string> inlineValue;
    // Splits at the first "=": "--mode=2=pty" gives the name "--mode" and the value "2=pty", which
    // Mode divides again.
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const OptionEntry* entry = FindOption(name);
    if (entry == nullptr || (!entry->takesValue && inlineValue)) {
      return fail("unknown option " + args[i]);
    }
    std::string value;
    // "--log=" has an inline value that is empty, so it does not take the next argument; the
    // handler sees the empty text and refuses it.
    if (inlineValue) {
      value = *inlineValue;
    } else if (entry->takesValue) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      // The next argument is taken as it is, even when it starts with "--"; advancing `i` keeps
      // the loop from reading it as an option.
      value = args[++i];
    }
    // Remembered across all options, because the client command that makes them unacceptable comes
    // last.
    p.serverOption |= entry->serverOption;
    const std::string error = entry->store(p, name, value);
    if (!error.empty()) return fail(error);
  }

  Options& options = p.options;
  // Help comes first: with it, neither the client command rules nor the agreement checks apply,
  // and no ports are built. A client command also leaves the port list unbuilt, since another
  // process runs the simulation.
  if (!options.help && !options.clientCommand.empty()) {
    if (options.control.empty()) {
      return fail("a command (" + options.clientCommand[0] + ") needs --control PATH");
    }
    if (p.serverOption) return fail("with a command, only --control may be given");
  } else if (!options.help) {
    std::string error = CheckAgreement(p);
    // Ports are built only from values that agree; otherwise a base that is too high would wrap
    // when narrowed.
    if (error.empty()) error = BuildPorts(p);
    if (!error.empty()) return fail(error);
  }
  parsed.options = std::move(options);
  return parsed;
}

}  // namespace vsp::devsim
