// What vsplinkd and the device setup program (trpnpupg) agree on: where port devices live in the
// hive, how a device is marked as installed, and the line protocol of the host's control socket.
//
// The control socket is a Unix stream socket at <root>/vsplinkd.sock. A client connects, sends
// one request line and reads the answer: zero or more data lines, then "ok" or
// "error <reason>"; the host then closes the connection. Requests:
//   install <instance key>   add the driver to that port device and start it
//   remove <instance key>    ask the device whether it can go, send it the remove request
//   list                     one data line per running device:
//                            "device <instance key>\t<device name>[\t<symbolic link>...]"
// An instance key is a hive path "SYSTEM\CurrentControlSet\Enum\Root\PORTS\<instance>".
// Lines end with "\n" (a "\r" before it is ignored), are at most kMaxLine bytes long and hold
// no control characters, except the tabs that separate the fields of data lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vsplink::control {

inline constexpr char kSocketFileName[] = "vsplinkd.sock";
inline constexpr size_t kMaxLine = 4096;

// Port devices are the instance keys below this key; one is installed when its "Service"
// value names the driver.
inline constexpr char kPortsEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS";
inline constexpr char kServiceValue[] = "Service";
inline constexpr char kDriverService[] = "vsplink";

enum class Verb { Install, Remove, List };

struct Request {
  Verb verb = Verb::List;
  std::string instanceKey;  // empty for List
};

inline constexpr std::string_view kOkLine = "ok";
inline constexpr std::string_view kErrorPrefix = "error ";
inline constexpr std::string_view kDeviceLinePrefix = "device ";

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

// The request line, "\n" included. The instance key must hold no control characters.
inline std::string FormatRequest(const Request& request) {
  switch (request.verb) {
    case Verb::Install:
      return "install " + request.instanceKey + "\n";
    case Verb::Remove:
      return "remove " + request.instanceKey + "\n";
    case Verb::List:
      break;
  }
  return "list\n";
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
  if (verb == "list") {
    if (space != std::string_view::npos) {
      *error = "list takes no argument";
      return std::nullopt;
    }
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
  constexpr size_t kQuoted = 40;
  *error = "unknown request '" + std::string(verb.substr(0, kQuoted)) +
           (verb.size() > kQuoted ? "...'" : "'");
  return std::nullopt;
}

}  // namespace vsplink::control
