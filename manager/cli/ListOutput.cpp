/*
 * Renders the working list as a text table or as JSON. Both formats walk the rows in the order
 * ByComNumber gives and look up each row's port through its portIndex, leaving the list itself
 * unchanged. The table takes its wording from the string table and its column widths from
 * FormatTable; the JSON is put together by hand, with JsonString quoting the texts.
 */
#include "manager/cli/ListOutput.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <vector>

#include "manager/model/IpText.h"
#include "manager/model/ListText.h"
#include "manager/model/StringTable.h"

namespace vsp::manager::cli {
namespace {

// Row indices in order of their ports' COM numbers.
std::vector<size_t> ByComNumber(const TDsList& list) {
  // Sorts indices instead of rows: rows with comIndex 4, 0 and 2 give the order 1, 2, 0. The
  // stable sort keeps rows with equal numbers in list order.
  std::vector<size_t> order(list.rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto comOf = [&list](size_t row) { return list.ports[list.rows[row].portIndex].comIndex; };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return comOf(a) < comOf(b); });
  return order;
}

// "Classical, FIFO=0 (enabled), FastFlush=1 (enabled)", then the secure options when set.
std::string ModeKeysText(const _COMINFO& port) {
  std::string text = LoadStr(port.txMode ? kStrClassical : kStrHiPerformance);
  text += ", FIFO=" + std::to_string(port.fifo) + (port.fifo ? " (disabled)" : " (enabled)");
  // Only the value 1 reads as enabled. The raw number is printed as well, so an odd value such as
  // 2 remains visible.
  text += ", FastFlush=" + std::to_string(port.fastFlush) +
          (port.fastFlush == 1 ? " (enabled)" : " (disabled)");
  if (port.enableSecure) {
    text += ", " + LoadStr(kStrSecure);
    if (port.keepSecureConn) text += ", " + LoadStr(kStrKeepConn);
  }
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and would be widened to more
    // than four hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Registry text may hold anything; only plain ASCII is passed through.
      char escaped[8];
      // Six characters and the terminating zero, which fit the buffer because a byte needs at most
      // two of the four digits.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The order of the tests matters: `current` wins over the other flags, and a port that is neither
// current nor added is reported as modified without a look at that flag.
std::string StateText(const _COMINFO& port) {
  if (port.current) return "mapped";
  if (port.added && port.modified) return "added modified";
  if (port.added) return "added";
  return "modified";
}

}  // namespace

std::string FormatList(const TDsList& list) {
  using Line = std::array<std::string, 5>;
  std::vector<Line> lines;
  // The header goes in as an ordinary line, so its texts count towards the column widths.
  lines.push_back({LoadStr(kStrColumnNo), LoadStr(kStrColumnComPort), LoadStr(kStrColumnIpAddress),
                   LoadStr(kStrColumnMode), LoadStr(kStrColumnParameter)});
  int number = 1;
  for (const size_t row : ByComNumber(list)) {
    const _COMINFO& port = list.ports[list.rows[row].portIndex];
    // The number is the position in the sorted output, not the row's index in the list.
    lines.push_back({std::to_string(number++), RowText(port), AddressText(port), ModeKeysText(port),
                     ParameterText(port)});
  }
  return FormatTable(lines) + LoadStr(kStrTotalComPorts) + " - " +
         std::to_string(list.rows.size()) + "\n";
}

std::string FormatListJson(const TDsList& list) {
  std::string text = "{\"ports\": [";
  // Written before each object and switched to the comma form after the first, so no comma follows
  // the last one.
  const char* separator = "\n  ";
  for (const size_t row : ByComNumber(list)) {
    const _COMINFO& p = list.ports[list.rows[row].portIndex];
    text += separator;
    separator = ",\n  ";
    text += "{\"COMNO\": " + std::to_string(p.comIndex + 1) +
            ", \"IP\": " + JsonString(FormatIp(p.ip, false)) +
            ", \"DataPort\": " + std::to_string(PortFromField(p.dataPort)) +
            ", \"CommandPort\": " + std::to_string(PortFromField(p.commandPort)) +
            ", \"TransmissionMode\": " + std::to_string(p.txMode) +
            ", \"FIFO\": " + std::to_string(p.fifo) +
            ", \"FastFlush\": " + std::to_string(p.fastFlush) +
            ", \"NetworkTimeout\": " + std::to_string(p.netTimeout) +
            ", \"ReturnError\": " + std::to_string(p.returnError) +
            ", \"Reconnection\": " + std::to_string(p.sessionRecovery) +
            ", \"Parameter\": " + JsonString(ParameterText(p)) +
            ", \"state\": " + JsonString(StateText(p)) +
            ", \"HardwareID\": " + JsonString(p.hardwareId) + "}";
  }
  // An empty list closes on the same line, as {"ports": []}.
  return text + (list.rows.empty() ? "]}\n" : "\n]}\n");
}

}  // namespace vsp::manager::cli
