/*
 * Turns the data lines of a ports answer into one JSON array or one page of Prometheus metrics.
 * Both writers start with ParseAll, which refuses the whole answer for a single bad line, so a
 * caller gets complete text or nullopt. Parsing also checks the byte counts, which lets the
 * writers copy them out as bare numbers. Names and other texts go through Ascii before they are
 * quoted.
 */
#include "tools/vspctl/Monitoring.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "tools/vspctl/PortLine.h"

namespace vsp::vspctl {
namespace {

// PortsMetrics writes one sample per entry for each port, in this order; a link value not listed
// here gives 0 in all three.
constexpr std::array<std::string_view, 3> kLinkStates = {"up", "reconnecting", "down"};

// Digits only, so "-3", "1.5" and empty text fail. The value is copied as text, not converted; 20
// digits is the length of the largest unsigned 64-bit number.
bool IsCount(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes outside printable ASCII become '?': the host's texts are not promised to be UTF-8.
std::string Ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast compares a byte as 0 to 255 whether or not char is signed: 0xC3 is 195 and becomes
    // '?'. Tabs and line feeds are replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return out;
}

// Ascii leaves no control characters, so quote and backslash are all that JSON still needs
// escaped: \Device becomes "\\Device".
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : Ascii(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<std::vector<PortLine>> ParseAll(const std::vector<std::string>& lines) {
  std::vector<PortLine> ports;
  for (const std::string& line : lines) {
    std::optional<PortLine> port = ParsePortLine(line);
    if (!port) return std::nullopt;
    for (const std::string_view key : {"rx", "tx"}) {
      const std::optional<std::string_view> count = port->Field(key);
      // A missing count is accepted; one that is present must be a number, since it is later
      // written without quotes.
      if (count && !IsCount(*count)) return std::nullopt;
    }
    ports.push_back(std::move(*port));
  }
  return ports;
}

// A label value of the exposition format: backslash, quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  // Ascii has already made a line feed '?', so two characters remain to escape. The surrounding
  // quotes are the caller's part.
  std::string out;
  for (const char c : Ascii(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The help text is written unescaped, so it must stay on one line and hold no backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::optional<std::string> PortsJson(const std::vector<std::string>& lines) {
  const std::optional<std::vector<PortLine>> ports = ParseAll(lines);
  if (!ports) return std::nullopt;
  std::string out = "[";
  for (const PortLine& port : *ports) {
    // A length of 1 means only "[" is there, so this is the first object and takes no comma.
    out += out.size() == 1 ? "\n" : ",\n";
    out += "  {\"port\": " + JsonString(port.name);
    for (const auto& [key, value] : port.fields) {
      out += ", " + JsonString(key) + ": ";
      if (key == "rx" || key == "tx") {
        out += value;
      } else if (key == "app" && (value == "yes" || value == "no")) {
        // Any other app value falls through to the branches below and becomes null or a string.
        out += value == "yes" ? "true" : "false";
      } else if (value == "-") {
        out += "null";
      } else {
        out += JsonString(value);
      }
    }
    out += "}";
  }
  return out + (ports->empty() ? "]\n" : "\n]\n");
}

std::optional<std::string> PortsMetrics(const std::vector<std::string>& lines) {
  const std::optional<std::vector<PortLine>> ports = ParseAll(lines);
  if (!ports) return std::nullopt;
  std::string out;
  Family(out, "vsplink_ports", "gauge", "Ports of vsplinkd that this user may open.");
  out += "vsplink_ports " + std::to_string(ports->size()) + "\n";

  // One family at a time, as the format asks. `samples` gives a port's samples: the labels
  // after port="COMn" (empty, or ",name=\"value\"...") and the value.
  using Samples = std::vector<std::pair<std::string, std::string>>;
  auto family = [&](const char* name, const char* type, const char* help, auto samples) {
    Family(out, name, type, help);
    for (const PortLine& port : *ports) {
      // Three kinds of callable come in as `samples`; each returns a list, and an empty one leaves
      // the port out of this family.
      for (const auto& [labels, value] : Samples(samples(port))) {
        out += std::string(name) + "{port=\"" + LabelValue(port.name) + "\"" + labels + "} " +
               value + "\n";
      }
    }
  };
  auto field = [](const char* key) {
    // The inner lambda runs after field() has returned, so it keeps its own copy of the key
    // pointer.
    return [key](const PortLine& port) {
      const std::optional<std::string_view> value = port.Field(key);
      // A port without the field gets no sample, as a 0 would look like a real count.
      return value ? Samples{{"", std::string(*value)}} : Samples{};
    };
  };
  auto flag = [](const char* key, std::string_view on) {
    return [key, on](const PortLine& port) {
      // A missing field compares unequal to `on` and so gives 0.
      return Samples{{"", port.Field(key) == on ? "1" : "0"}};
    };
  };
  family("vsplink_port_received_bytes_total", "counter",
         "Bytes received from the device server since the port started.", field("rx"));
  family("vsplink_port_transmitted_bytes_total", "counter",
         "Bytes sent to the device server since the port started.", field("tx"));
  family("vsplink_port_open", "gauge", "1 while a program holds the port's tty open.",
         flag("app", "yes"));
  family("vsplink_port_link_up", "gauge", "1 while the link to the device server is up.",
         flag("link", "up"));
  family("vsplink_port_link_state", "gauge", "1 for the state the port's link is in.",
         [](const PortLine& port) {
           // A port line without a link field counts as down; "reconnecting" gives 0, 1, 0.
           const std::string_view state = port.Field("link").value_or("down");
           Samples samples;
           for (const std::string_view known : kLinkStates) {
             samples.emplace_back(",state=\"" + std::string(known) + "\"",
                                  state == known ? "1" : "0");
           }
           return samples;
         });
  family("vsplink_port_info", "gauge", "The port's device server and tty.",
         [](const PortLine& port) {
           return Samples{{",server=\"" + LabelValue(port.Field("server").value_or("-")) +
                               "\",tty=\"" + LabelValue(port.Field("tty").value_or("-")) + "\"",
                           "1"}};
         });
  return out;
}

}  // namespace vsp::vspctl
