/*
 * Turns the data lines of a host answer into the text to print. Render chooses a formatter by the
 * Show value; the single-line answers go through OnlyLine, which checks and strips the leading
 * word, and then through Split, Parse and Value, which cut the rest up and put it into words. A
 * piece that does not fit makes the formatters here return nullopt, so a damaged answer is refused
 * whole instead of being shown in part. Nothing is kept between calls, and the string views point
 * into the caller's lines, which must stay alive until Render returns.
 */
#include "tools/vspctl/Answers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "tools/vspctl/ModemLines.h"
#include "tools/vspctl/Monitoring.h"
#include "tools/vspctl/PortLine.h"

namespace vsp::vspctl {
namespace {

// One bit of a mask and the words for it. Flags lists the names in table order, so the order of
// the tables below is the order on the screen.
struct Flag {
  uint32_t bit;
  const char* name;
};

// Line errors as the port reports them.
constexpr Flag kErrorFlags[] = {
    {0x01, "break"},          {0x02, "framing"}, {0x04, "overrun"},
    {0x08, "buffer overrun"}, {0x10, "parity"},
};

// Why the port holds back what it sends (and, for DSR, what it receives).
constexpr Flag kHoldFlags[] = {
    {0x01, "waiting for CTS"},         {0x02, "waiting for DSR"}, {0x04, "waiting for DCD"},
    {0x08, "waiting for XON"},         {0x10, "XOFF sent"},       {0x20, "break"},
    {0x40, "receive waiting for DSR"},
};

// Decides how Value reads a field: Count and Bytes are decimal, Errors and Hold are hexadecimal
// masks, and YesNo accepts exactly "0" or "1".
enum class Kind { Count, Bytes, YesNo, Errors, Hold };

struct Field {
  std::string_view key;
  const char* label;
  Kind kind;
};

// Keys are matched exactly, case included. The order here does not affect the output, since
// FieldLines keeps the order of the answer.
constexpr Field kFields[] = {
    {"errors", "Errors", Kind::Errors},
    {"hold", "Hold reasons", Kind::Hold},
    {"inq", "Input queue", Kind::Bytes},
    {"outq", "Output queue", Kind::Bytes},
    {"eof", "EOF character received", Kind::YesNo},
    {"immediate", "Immediate character waiting", Kind::YesNo},
    {"received", "Bytes received", Kind::Count},
    {"transmitted", "Bytes transmitted", Kind::Count},
    {"frame", "Framing errors", Kind::Count},
    {"overrun", "Overruns", Kind::Count},
    {"buffer-overrun", "Buffer overruns", Kind::Count},
    {"parity", "Parity errors", Kind::Count},
};

// Empty parts are kept: "a  b" cut at spaces gives "a", "" and "b", and an empty text gives one
// empty part. A doubled space therefore makes FieldLines and LineControl refuse the answer. The
// parts are views into the text passed in.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole text must be one number that fits 64 bits; trailing characters, a sign or an overflow
// give nullopt. std::from_chars does not take a "0x" prefix, so it is removed first, and "0x"
// alone is then refused as empty.
std::optional<uint64_t> Parse(std::string_view text, int base) {
  if (base == 16 && (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)) text.remove_prefix(2);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The one data line of an answer, without its leading "<word> "; nullopt for anything else.
std::optional<std::string_view> OnlyLine(const std::vector<std::string>& lines,
                                         std::string_view word) {
  if (lines.size() != 1) return std::nullopt;
  std::string_view line = lines[0];
  // The size is tested first so that the character after the word can be read. With the word
  // "outq", "outq 5" leaves "5", while "outq" and "outqueue 5" are refused.
  if (line.size() <= word.size() || line.substr(0, word.size()) != word ||
      line[word.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(word.size() + 1);
}

// With kErrorFlags, 0x12 becomes "0x12 (framing, parity)". The hexadecimal value is always shown
// for a nonzero mask, so bits without a name still reach the reader.
std::string Flags(uint64_t value, const Flag* begin, const Flag* end) {
  if (value == 0) return "none";
  // A 64-bit value takes at most 16 hexadecimal digits, so the conversion cannot run out of room
  // and its error code needs no test.
  char hex[24];
  const auto written = std::to_chars(hex, hex + sizeof(hex), value, 16);
  std::string text = "0x" + std::string(hex, written.ptr);
  std::string names;
  for (const Flag* flag = begin; flag != end; ++flag) {
    if ((value & flag->bit) == 0) continue;
    names += names.empty() ? "" : ", ";
    names += flag->name;
  }
  return names.empty() ? text : text + " (" + names + ")";
}

std::optional<std::string> Value(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::Count:
    case Kind::Bytes: {
      const std::optional<uint64_t> n = Parse(text, 10);
      if (!n) return std::nullopt;
      return std::to_string(*n) + (kind == Kind::Bytes ? (*n == 1 ? " byte" : " bytes") : "");
    }
    case Kind::YesNo:
      if (text == "0") return "no";
      if (text == "1") return "yes";
      return std::nullopt;
    case Kind::Errors:
    case Kind::Hold: {
      const std::optional<uint64_t> n = Parse(text, 16);
      if (!n) return std::nullopt;
      return kind == Kind::Errors ? Flags(*n, std::begin(kErrorFlags), std::end(kErrorFlags))
                                  : Flags(*n, std::begin(kHoldFlags), std::end(kHoldFlags));
    }
  }
  // Every Kind above returns inside the switch; this covers a value outside the enumeration.
  return std::nullopt;
}

// "key=value key=value ..." as "Label:  value" lines with the values in one column. A key this
// program does not know yet is shown under its own name.
std::optional<std::string> FieldLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string_view pair : Split(text, ' ')) {
    const size_t equals = pair.find('=');
    // A part without '=' or with an empty key spoils the whole answer. An empty value passes here,
    // but Value refuses it for a known key.
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    const auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&](const Field& f) { return f.key == key; });
    if (field == std::end(kFields)) {
      // Both texts come straight from the host, so control characters are replaced. The other rows
      // need no such step: their labels are from the table and Value builds its own text.
      rows.emplace_back(Printable(key), Printable(value));
      continue;
    }
    std::optional<std::string> shown = Value(field->kind, value);
    if (!shown) return std::nullopt;
    rows.emplace_back(field->label, std::move(*shown));
  }
  // The rows are collected before any is written because the padding depends on the longest label.
  // With "Errors" and "Input queue" alone the width is 11, so "Errors:" gets 7 spaces and "Input
  // queue:" gets 2.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [label, value] : rows) {
    out += label + ":" + std::string(width - label.size() + 2, ' ') + value + "\n";
  }
  return out;
}

std::optional<std::string> ModemLines(const std::vector<std::string>& lines) {
  const std::optional<std::string_view> text = OnlyLine(lines, "modem");
  if (!text) return std::nullopt;
  // The mask is sent in decimal here, unlike the masks of the status answer. Bits that kModemLines
  // does not list are ignored.
  const std::optional<uint64_t> mask = Parse(*text, 10);
  if (!mask) return std::nullopt;
  std::string out;
  for (const ModemLine& line : kModemLines) {
    out += out.empty() ? "" : "  ";
    out += std::string(line.name) + ((*mask & line.bit) != 0 ? " on" : " off");
  }
  return out + "\n";
}

// "8 none 1" becomes "8N1 (8 data bits, no parity, 1 stop bit)" and "7 even 2" becomes "7E2 (7
// data bits, even parity, 2 stop bits)".
std::optional<std::string> LineControl(const std::vector<std::string>& lines) {
  const std::optional<std::string_view> text = OnlyLine(lines, "line");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> parts = Split(*text, ' ');
  if (parts.size() != 3) return std::nullopt;
  const std::string_view bits = parts[0], parity = parts[1], stop = parts[2];
  if (bits.size() != 1 || bits[0] < '5' || bits[0] > '8') return std::nullopt;
  constexpr std::array<std::string_view, 5> kParities = {"none", "odd", "even", "mark", "space"};
  if (std::find(kParities.begin(), kParities.end(), parity) == kParities.end()) {
    return std::nullopt;
  }
  if (stop != "1" && stop != "1.5" && stop != "2") return std::nullopt;
  // The parity is one of the listed words by now, so it has a first letter. The cast is there
  // because std::toupper is undefined for negative values of char.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0])));
  return std::string(bits) + letter + std::string(stop) + " (" + std::string(bits) +
         " data bits, " + (parity == "none" ? "no" : std::string(parity)) + " parity, " +
         std::string(stop) + (stop == "1" ? " stop bit" : " stop bits") + ")\n";
}

std::optional<std::string> OutQueue(const std::vector<std::string>& lines) {
  const std::optional<std::string_view> text = OnlyLine(lines, "outq");
  if (!text) return std::nullopt;
  const std::optional<std::string> bytes = Value(Kind::Bytes, *text);
  if (!bytes) return std::nullopt;
  return "Output queue: " + *bytes + "\n";
}

// One row per "port <COMn>\tkey=value..." line, columns padded to their widest cell; the byte
// counts are right-aligned.
std::optional<std::string> PortsTable(const std::vector<std::string>& lines) {
  // No lines at all is a valid answer here, whereas OnlyLine treats it as a mismatch.
  if (lines.empty()) return "no ports\n";
  constexpr std::array<std::string_view, 6> kKeys = {"tty", "app", "link", "server", "rx", "tx"};
  constexpr size_t kColumns = kKeys.size() + 1;
  // Column 0 holds the port name, so key i lands in column i + 1 and "rx", key 4, in column 5. A
  // key added before it shifts this number and the heading row as well.
  constexpr size_t kFirstNumber = 5;  // rx and tx
  std::vector<std::array<std::string, kColumns>> rows;
  rows.push_back({"COM", "TTY", "APP", "LINK", "SERVER", "RX", "TX"});
  for (const std::string& line : lines) {
    const std::optional<PortLine> port = ParsePortLine(line);
    if (!port) return std::nullopt;
    std::array<std::string, kColumns> row;
    // A field the host left out keeps the dash, while a line that cannot be parsed at all refuses
    // the whole table.
    row.fill("-");
    row[0] = Printable(port->name);
    for (size_t c = 0; c < kKeys.size(); ++c) {
      if (const std::optional<std::string_view> value = port->Field(kKeys[c])) {
        row[c + 1] = Printable(*value);
      }
    }
    rows.push_back(std::move(row));
  }
  // The headings are the first row, so a column is never narrower than its title.
  std::array<size_t, kColumns> width{};
  for (const auto& row : rows) {
    for (size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string text;
    for (size_t c = 0; c < kColumns; ++c) {
      const std::string pad(width[c] - row[c].size(), ' ');
      if (c > 0) text += "  ";
      // Numbers get their padding on the left and texts on the right; the padding a text in the
      // last columns would leave at the end of the row is cut off below.
      text += c >= kFirstNumber ? pad + row[c] : row[c] + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
  // 0x20 and turn UTF-8 text into question marks. Each character is replaced one for one, so the
  // length stays the same.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::optional<std::string> Render(Show show, const std::vector<std::string>& lines) {
  switch (show) {
    case Show::Nothing:
      // An empty string is a success with nothing to print, and the lines are not looked at;
      // nullopt would mean a wrong answer.
      return std::string();
    case Show::Ports:
      return PortsTable(lines);
    case Show::PortsJson:
      return PortsJson(lines);
    case Show::Metrics:
      return PortsMetrics(lines);
    case Show::Line:
      return LineControl(lines);
    case Show::Modem:
      return ModemLines(lines);
    case Show::Status:
    case Show::Stats: {
      // Both answers share the key=value form and differ only in their leading word.
      const std::optional<std::string_view> text =
          OnlyLine(lines, show == Show::Status ? "status" : "stats");
      if (!text) return std::nullopt;
      return FieldLines(*text);
    }
    case Show::OutQueue:
      return OutQueue(lines);
  }
  return std::nullopt;
}

}  // namespace vsp::vspctl
