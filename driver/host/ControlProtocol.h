// What vsplinkd, the device setup program (trpnpupg) and the diagnostics clients agree on: where
// port devices live in the hive, how a device is marked as installed, where the host's control
// socket is, and the line protocol spoken on it.
//
// The control socket is a Unix stream socket outside the root (default /run/vsplink/
// vsplinkd.sock; VSPLINK_SOCKET or vsplinkd --socket name another). The running host records
// its path in the hive (kSocketPathKey), so programs that know the root find it. A client
// connects, sends one request line and reads the answer: zero or more data lines, then "ok" or
// "error <reason>"; the host then closes the connection. Every request is checked against the
// client's credentials. Requests:
//   install <instance key>   add the driver to that port device and start it      (admin)
//   remove <instance key>    ask the device whether it can go, send it the remove request (admin)
//   list                     one data line per running device:                    (admin)
//                            "device <instance key>\t<device name>[\t<symbolic link>...]"
//   ports                    one data line per started port the client may open:
//                            "port COMn\t<key>=<value>..." (device, tty, app, link, server, rx, tx)
//   serial <port> <op> [<argument>...]
//                            a serial request on a port whose tty the client may open; <port>
//                            is "COMn" or the path of the port's tty (see SerialOp)
// Admin means root or a member of the root directory's group. An instance key is a hive path
// "SYSTEM\CurrentControlSet\Enum\Root\PORTS\<instance>". Lines end with "\n" (a "\r" before
// it is ignored), are at most kMaxLine bytes long and hold no control characters, except the
// tabs that separate the fields of data lines.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsplink::control {

inline constexpr char kDefaultSocketPath[] = "/run/vsplink/vsplinkd.sock";
inline constexpr char kSocketEnvironment[] = "VSPLINK_SOCKET";
// Where the running host records its socket's path (a volatile key: gone when the host is).
inline constexpr char kSocketPathKey[] = "HARDWARE\\DEVICEMAP\\VSPLINKD";
inline constexpr char kSocketPathValue[] = "ControlSocket";
// The file beside the socket that lists the ports' ttys for every user, one line per port:
// "MAJOR MINOR COMn PTY-PATH" (the tty's device number, its port, its path).
inline constexpr char kPortsFileName[] = "ports";
inline constexpr size_t kMaxLine = 4096;

// VSPLINK_SOCKET when set and not empty, else the default path.
inline std::string SocketPathFromEnvironment() {
  const char* path = std::getenv(kSocketEnvironment);
  return path != nullptr && *path != 0 ? std::string(path) : std::string(kDefaultSocketPath);
}

// Port devices are the instance keys below this key; one is installed when its "Service"
// value names the driver.
inline constexpr char kPortsEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS";
inline constexpr char kServiceValue[] = "Service";
inline constexpr char kDriverService[] = "vsplink";

enum class Verb { Install, Remove, List, Ports, Serial };

// The operations of a serial request, with their arguments and answers:
//   line                   -> "line <bits> <parity> <stop>"   (parity none|odd|even|mark|space,
//                             stop 1|1.5|2)
//   line <bits> <parity>   sets data bits and parity, stop bits kept -> "line ..."
//   modem                  -> "modem <mask>"  (decimal, Linux TIOCM_* bits)
//   modem-set <mask>       DTR and RTS as in the mask          -> "modem <mask>"
//   modem-on <mask>        raises DTR and/or RTS of the mask   -> "modem <mask>"
//   modem-off <mask>       drops DTR and/or RTS of the mask    -> "modem <mask>"
//   modem-wait <mask>      waits for a change of CTS, DSR, CD or RI of the mask -> "modem <mask>"
//   break on | break off   sets or clears the break condition
//   break <ms>             a break of 1..10000 ms
//   drain                  waits until everything written has left the port
//   outq                   -> "outq <bytes>"  (bytes in the port's transmit queue)
//   status                 -> "status errors=<hex> hold=<hex> inq=<n> outq=<n> eof=<0|1>
//                             immediate=<0|1>"
//   stats                  -> "stats received=<n> transmitted=<n> frame=<n> overrun=<n>
//                             buffer-overrun=<n> parity=<n>"
//   purge rx|tx|all        discards what waits on that side
//   open <tty>             how the open of the port for the program that opened the tty <tty> (a
//                          path as the ports file gives it) went: "ok" when the port is open;
//                          "error the port did not open: <why>" when it failed, <why> starting
//                          with "connection refused", "host unreachable", "timed out" or "the
//                          device"; "error the port is still opening" when it did not end within
//                          1.5 s (ask again); any other error says nothing of the open
// While a program holds the port's tty the request runs on the file the host opened for it
// (waiting for that open when the program's first requests come before it); on a port nobody
// holds, the host opens the port for the request.
enum class SerialOp {
  Line,
  Modem,
  ModemSet,
  ModemOn,
  ModemOff,
  ModemWait,
  Break,
  Drain,
  OutQueue,
  Status,
  Stats,
  Purge,
  Open
};

struct SerialOpName {
  SerialOp op;
  std::string_view name;
  size_t minArguments;
  size_t maxArguments;
};
inline constexpr SerialOpName kSerialOps[] = {
    {SerialOp::Line, "line", 0, 2},          {SerialOp::Modem, "modem", 0, 0},
    {SerialOp::ModemSet, "modem-set", 1, 1}, {SerialOp::ModemOn, "modem-on", 1, 1},
    {SerialOp::ModemOff, "modem-off", 1, 1}, {SerialOp::ModemWait, "modem-wait", 1, 1},
    {SerialOp::Break, "break", 1, 1},        {SerialOp::Drain, "drain", 0, 0},
    {SerialOp::OutQueue, "outq", 0, 0},      {SerialOp::Status, "status", 0, 0},
    {SerialOp::Stats, "stats", 0, 0},        {SerialOp::Purge, "purge", 1, 1},
    {SerialOp::Open, "open", 1, 1},
};

struct Request {
  Verb verb = Verb::List;
  std::string instanceKey;             // Install, Remove
  std::string port;                    // Serial: "COMn" or a tty path
  SerialOp op = SerialOp::Line;        // Serial
  std::vector<std::string> arguments;  // Serial: the operation's arguments
};

// An install, remove or list request.
inline Request DeviceRequest(Verb verb, std::string instanceKey = {}) {
  Request request;
  request.verb = verb;
  request.instanceKey = std::move(instanceKey);
  return request;
}

inline constexpr std::string_view kOkLine = "ok";
inline constexpr std::string_view kErrorPrefix = "error ";
inline constexpr std::string_view kDeviceLinePrefix = "device ";
inline constexpr std::string_view kPortLinePrefix = "port ";

inline bool IsControlCharacter(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// `text` made fit for one field of a line: control characters become '?'.
inline std::string LineField(std::string_view text) {
  std::string field(text);
  for (char& c : field) {
    if (IsControlCharacter(c)) c = '?';
  }
  return field;
}

inline std::string_view SerialOpText(SerialOp op) {
  for (const SerialOpName& entry : kSerialOps) {
    if (entry.op == op) return entry.name;
  }
  return {};
}

// The request line, "\n" included. Its fields must hold no control characters and, except the
// instance key, no spaces.
inline std::string FormatRequest(const Request& request) {
  switch (request.verb) {
    case Verb::Install:
      return "install " + request.instanceKey + "\n";
    case Verb::Remove:
      return "remove " + request.instanceKey + "\n";
    case Verb::Ports:
      return "ports\n";
    case Verb::Serial: {
      std::string line = "serial " + request.port + " " + std::string(SerialOpText(request.op));
      for (const std::string& argument : request.arguments) line += " " + argument;
      return line + "\n";
    }
    case Verb::List:
      break;
  }
  return "list\n";
}

// The words of `text` separated by single spaces; nullopt when a word is empty.
inline std::optional<std::vector<std::string_view>> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    if (word.empty()) return std::nullopt;
    words.push_back(word);
    if (space == std::string_view::npos) return words;
    text.remove_prefix(space + 1);
  }
}

// Parses one request line (without its "\n"). nullopt with a one-line reason for anything else.
inline std::optional<Request> ParseRequest(std::string_view line, std::string* error) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLine) {
    *error = "the request is too long";
    return std::nullopt;
  }
  for (const char c : line) {
    if (IsControlCharacter(c)) {
      *error = "the request holds control characters";
      return std::nullopt;
    }
  }
  if (line.empty()) {
    *error = "empty request";
    return std::nullopt;
  }
  const size_t space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  Request request;
  if (verb == "list" || verb == "ports") {
    if (space != std::string_view::npos) {
      *error = std::string(verb) + " takes no argument";
      return std::nullopt;
    }
    request.verb = verb == "list" ? Verb::List : Verb::Ports;
    return request;
  }
  if (verb == "install" || verb == "remove") {
    if (argument.empty()) {
      *error = std::string(verb) + " needs an instance key";
      return std::nullopt;
    }
    request.verb = verb == "install" ? Verb::Install : Verb::Remove;
    request.instanceKey = std::string(argument);
    return request;
  }
  if (verb == "serial") {
    const std::optional<std::vector<std::string_view>> words = SplitWords(argument);
    if (!words || words->size() < 2) {
      *error = "serial needs a port and an operation, separated by single spaces";
      return std::nullopt;
    }
    request.verb = Verb::Serial;
    request.port = std::string((*words)[0]);
    const std::string_view name = (*words)[1];
    const size_t count = words->size() - 2;
    for (const SerialOpName& entry : kSerialOps) {
      if (entry.name != name) continue;
      if (count < entry.minArguments || count > entry.maxArguments ||
          (entry.op == SerialOp::Line && count == 1)) {
        *error = "wrong number of arguments for " + std::string(name);
        return std::nullopt;
      }
      request.op = entry.op;
      for (size_t i = 2; i < words->size(); ++i) request.arguments.emplace_back((*words)[i]);
      return request;
    }
    constexpr size_t kQuoted = 40;
    *error = "unknown serial operation '" + std::string(name.substr(0, kQuoted)) +
             (name.size() > kQuoted ? "...'" : "'");
    return std::nullopt;
  }
  constexpr size_t kQuoted = 40;
  *error = "unknown request '" + std::string(verb.substr(0, kQuoted)) +
           (verb.size() > kQuoted ? "...'" : "'");
  return std::nullopt;
}

}  // namespace vsplink::control
