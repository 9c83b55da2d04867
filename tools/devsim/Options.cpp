#include "tools/devsim/Options.h"

#include <charconv>
#include <map>
#include <set>

#include "tools/devsim/Listener.h"

namespace vsp::devsim {

namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() && *value <= max;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// "COM=VALUE" with COM a number or "*".
bool SplitAssignment(const std::string& text, std::optional<uint32_t>* com, std::string* value) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  const std::string key = text.substr(0, equals);
  *value = text.substr(equals + 1);
  if (key == "*") {
    com->reset();
    return true;
  }
  uint64_t number = 0;
  if (!ParseUnsigned(key, 0xFFFFFFFFu, &number)) return false;
  *com = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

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

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options options;
  uint64_t portCount = 1;
  uint64_t dataBase = kDefaultDataBase;
  uint64_t commandBase = kDefaultCommandBase;
  std::string allModes = "echo";
  std::map<uint64_t, std::string> portModes;
  std::string ptyLink;
  DeviceConfig device;
  bool reportOnConnect = false;
  int64_t commandFollowsDataMs = -1;
  bool serverOption = false;  // any option other than --control
  std::vector<std::pair<MacAddress, std::string>> searchFaults;
  std::optional<uint16_t> searchPort;

  auto fail = [&](const std::string& error) {
    parsed.error = error;
    return parsed;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      options.clientCommand.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::optional<std::string> inlineValue;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      inlineValue = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    auto value = [&](std::string* out) {
      if (inlineValue) {
        *out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    auto flag = [&] { return !inlineValue; };

    std::string text;
    if (arg == "--help" && flag()) {
      options.help = true;
      continue;
    }
    if (arg == "--quiet" && flag()) {
      options.quiet = true;
      continue;
    }
    if (arg == "--extended" && flag()) {
      device.extended = true;
      serverOption = true;
      continue;
    }
    if (arg == "--report-on-connect" && flag()) {
      reportOnConnect = true;
      serverOption = true;
      continue;
    }
    static const std::set<std::string> kWithValue = {
        "--listen",      "--ports",     "--data-base", "--command-base", "--mode",
        "--pty-link",    "--refuse-baud", "--drain",   "--name-port",    "--name",
        "--secure-port", "--secure",    "--control",   "--log",          "--command-follows-data",
        "--search-server", "--search-fault", "--search-port"};
    if (!kWithValue.count(arg)) return fail("unknown option " + args[i]);
    if (!value(&text)) return fail(arg + " needs a value");
    if (arg != "--control") serverOption = true;

    uint64_t number = 0;
    if (arg == "--listen") {
      uint32_t address = 0;
      if (!ParseIpv4(text, &address)) return fail("--listen: not an IPv4 address: " + text);
      options.simulator.address = text;
    } else if (arg == "--ports") {
      if (!ParseUnsigned(text, kMaxPorts, &portCount) || portCount == 0) {
        return fail("--ports: a number from 1 to " + std::to_string(kMaxPorts) + ": " + text);
      }
    } else if (arg == "--data-base" || arg == "--command-base") {
      if (!ParseUnsigned(text, 65535, &number)) return fail(arg + ": not a TCP port: " + text);
      (arg == "--data-base" ? dataBase : commandBase) = number;
    } else if (arg == "--mode") {
      std::string error;
      const size_t at = text.find('=');
      std::string modeText = text;
      if (at != std::string::npos) {
        if (!ParseUnsigned(text.substr(0, at), kMaxPorts, &number) || number == 0) {
          return fail("--mode: bad port number in " + text);
        }
        modeText = text.substr(at + 1);
      }
      if (!ParseDataMode(modeText, &error)) return fail("--mode: " + error);
      if (at == std::string::npos) {
        allModes = modeText;
      } else {
        portModes[number] = modeText;
      }
    } else if (arg == "--pty-link") {
      if (text.empty()) return fail("--pty-link needs a path prefix");
      ptyLink = text;
    } else if (arg == "--refuse-baud") {
      for (const std::string& item : SplitList(text)) {
        if (!ParseUnsigned(item, 0xFFFFFFFFu, &number) || number == 0) {
          return fail("--refuse-baud: not a baud rate: " + item);
        }
        device.refusedBauds.push_back(static_cast<uint32_t>(number));
      }
    } else if (arg == "--drain") {
      device.drainCounts.clear();
      for (const std::string& item : SplitList(text)) {
        if (!ParseUnsigned(item, 0xFFFF, &number)) return fail("--drain: not a count: " + item);
        device.drainCounts.push_back(static_cast<uint16_t>(number));
      }
    } else if (arg == "--name-port" || arg == "--secure-port") {
      if (!ParseUnsigned(text, 65535, &number)) return fail(arg + ": not a TCP port: " + text);
      (arg == "--name-port" ? options.simulator.namePort : options.simulator.securePort) =
          static_cast<uint16_t>(number);
    } else if (arg == "--name") {
      std::optional<uint32_t> com;
      std::string answerText, error;
      if (!SplitAssignment(text, &com, &answerText)) return fail("--name: not COM=ANSWER: " + text);
      const auto answer = ParseNameAnswer(answerText, &error);
      if (!answer) return fail("--name: " + error);
      options.simulator.nameAnswers.emplace_back(com, *answer);
    } else if (arg == "--secure") {
      std::optional<uint32_t> com;
      std::string routeText, error;
      if (!SplitAssignment(text, &com, &routeText)) return fail("--secure: not COM=TARGET: " + text);
      const auto route = ParseSecureRoute(routeText, &error);
      if (!route) return fail("--secure: " + error);
      options.simulator.secureRoutes.emplace_back(com, *route);
    } else if (arg == "--control") {
      if (text.empty()) return fail("--control needs a path");
      options.control = text;
    } else if (arg == "--command-follows-data") {
      if (!ParseUnsigned(text, 3600000, &number)) {
        return fail("--command-follows-data: not a time in ms: " + text);
      }
      commandFollowsDataMs = static_cast<int64_t>(number);
    } else if (arg == "--search-server") {
      std::string error;
      const auto server = ParseSearchServer(text, &error);
      if (!server) return fail("--search-server: " + error);
      for (const SearchServer& other : options.simulator.searchServers) {
        if (other.mac == server->mac) {
          return fail("--search-server: two servers with the MAC " + MacText(server->mac));
        }
      }
      options.simulator.searchServers.push_back(*server);
    } else if (arg == "--search-fault") {
      const size_t at = text.find('=');
      MacAddress mac{};
      if (at == std::string::npos || !ParseMac(text.substr(0, at), &mac)) {
        return fail("--search-fault: not MAC=KIND: " + text);
      }
      searchFaults.emplace_back(mac, text.substr(at + 1));
    } else if (arg == "--search-port") {
      if (!ParseUnsigned(text, 65535, &number)) return fail(arg + ": not a UDP port: " + text);
      searchPort = static_cast<uint16_t>(number);
    } else if (arg == "--log") {
      if (text.empty()) return fail("--log needs a file name");
      options.simulator.logFile = text;
    }
  }

  if (options.help) {
    parsed.options = std::move(options);
    return parsed;
  }
  if (!options.clientCommand.empty()) {
    if (options.control.empty()) {
      return fail("a command (" + options.clientCommand[0] + ") needs --control PATH");
    }
    if (serverOption) return fail("with a command, only --control may be given");
    parsed.options = std::move(options);
    return parsed;
  }

  if (!options.simulator.nameAnswers.empty() && !options.simulator.namePort) {
    return fail("--name needs --name-port");
  }
  if (!options.simulator.secureRoutes.empty() && !options.simulator.securePort) {
    return fail("--secure needs --secure-port");
  }
  if (options.simulator.searchServers.empty() && (searchPort || !searchFaults.empty())) {
    return fail(std::string(searchPort ? "--search-port" : "--search-fault") +
                " needs --search-server");
  }
  if (searchPort) options.simulator.searchPort = *searchPort;
  for (const auto& [mac, kind] : searchFaults) {
    SearchServer* server = nullptr;
    for (SearchServer& candidate : options.simulator.searchServers) {
      if (candidate.mac == mac) server = &candidate;
    }
    if (server == nullptr) {
      return fail("--search-fault: no --search-server has the MAC " + MacText(mac));
    }
    std::string error;
    if (!ParseSearchFault(kind, server, &error)) return fail("--search-fault: " + error);
  }
  for (const auto& [port, mode] : portModes) {
    if (port > portCount) {
      return fail("--mode: there is no port " + std::to_string(port) + " (--ports " +
                  std::to_string(portCount) + ")");
    }
  }
  for (const auto& [com, route] : options.simulator.secureRoutes) {
    if (route.kind == SecureRoute::Kind::Port && static_cast<uint64_t>(route.port) > portCount) {
      return fail("--secure: there is no port " + std::to_string(route.port));
    }
  }
  if (dataBase != 0 && dataBase + portCount - 1 > 65535) return fail("--data-base: too high");
  if (commandBase != 0 && commandBase + portCount - 1 > 65535) {
    return fail("--command-base: too high");
  }

  // Every fixed TCP port may be taken once.
  std::map<uint64_t, std::string> taken;
  auto take = [&](uint64_t port, const std::string& what) {
    if (port == 0) return std::string();
    auto [it, inserted] = taken.emplace(port, what);
    if (inserted) return std::string();
    return "TCP port " + std::to_string(port) + " would serve both " + it->second + " and " +
           what;
  };
  for (uint64_t n = 1; n <= portCount; ++n) {
    PortConfig port;
    port.number = static_cast<int>(n);
    port.address = options.simulator.address;
    port.dataPort = static_cast<uint16_t>(dataBase ? dataBase + n - 1 : 0);
    port.commandPort = static_cast<uint16_t>(commandBase ? commandBase + n - 1 : 0);
    std::string error = take(port.dataPort, "the data channel of port " + std::to_string(n));
    if (error.empty()) {
      error = take(port.commandPort, "the command channel of port " + std::to_string(n));
    }
    if (!error.empty()) return fail(error + " (choose other --data-base/--command-base)");
    auto mode = portModes.find(n);
    port.mode = *ParseDataMode(mode != portModes.end() ? mode->second : allModes, &error);
    // Also for ports in other modes: a later "mode N pty" makes the link.
    if (!ptyLink.empty()) port.ptyLink = ptyLink + std::to_string(n);
    port.device = device;
    port.reportOnConnect = reportOnConnect;
    port.commandFollowsDataMs = commandFollowsDataMs;
    options.simulator.ports.push_back(std::move(port));
  }
  for (const auto& [port, what] :
       {std::make_pair(options.simulator.namePort, "the name service"),
        std::make_pair(options.simulator.securePort, "the secure service")}) {
    if (!port) continue;
    const std::string error = take(*port, what);
    if (!error.empty()) return fail(error);
  }
  parsed.options = std::move(options);
  return parsed;
}

}  // namespace vsp::devsim
