// The host's ports answer for machines: a JSON array (vspctl ports --json) and the Prometheus
// text exposition format (vspctl metrics), so that many hosts can be watched alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vsp::vspctl {

// One object per port: "port", then the line's fields ("app" as a boolean, "rx" and "tx" as
// numbers, "-" as null, the rest as strings). nullopt when a line is no port line or a count
// is no number.
std::optional<std::string> PortsJson(const std::vector<std::string>& lines);

// vsplink_ports, and per port (label port="COMn") the byte counters, whether a program holds
// it open, whether its link is up and its link state, and an info series with its server and
// tty. nullopt as for PortsJson.
std::optional<std::string> PortsMetrics(const std::vector<std::string>& lines);

}  // namespace vsp::vspctl
