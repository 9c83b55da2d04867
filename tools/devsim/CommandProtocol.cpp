/*
 * Holds the wire format of the command channel: which commands exist and how long their payloads
 * may be, the baud and line control codes, and the text forms used for logs. FrameSplitter turns a
 * byte stream into frames: Feed appends bytes and Next cuts off one frame at a time, checking each
 * against the command table. Once it meets a malformed frame it stays in that state until Reset,
 * because the start of the next frame is no longer known. The describing functions work on
 * finished frames and messages and keep no state.
 */
#include "tools/devsim/CommandProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

namespace vsp::devsim {

namespace {

// Each row gives the opcode, name, smallest and largest payload, and whether the command is an
// extended one. FrameSplitter, CommandDevice::Handle and DescribeCommand check lengths against it
// and then index the payload directly, so lowering a minimum means checking the reads in the
// latter two.
constexpr CommandInfo kCommands[] = {
    {CMD_BAUD_LINE, "CMD_BAUD_LINE", 2, 2, false},
    {CMD_FLOW_CONTROL, "CMD_FLOW_CONTROL", 4, 4, false},
    {CMD_MODEM_CONTROL, "CMD_MODEM_CONTROL", 2, 2, false},
    {CMD_MODEM_STATUS, "CMD_MODEM_STATUS", 0, 0, false},
    {CMD_FLUSH, "CMD_FLUSH", 1, 1, false},
    {CMD_RAW_BAUD, "CMD_RAW_BAUD", 4, 4, false},
    {CMD_XONXOFF_CHARS, "CMD_XONXOFF_CHARS", 2, 2, false},
    {CMD_BREAK_ON, "CMD_BREAK_ON", 0, 0, false},
    {CMD_BREAK_OFF, "CMD_BREAK_OFF", 0, 0, false},
    {CMD_POLL_ANSWER, "CMD_POLL_ANSWER", 1, 1, false},
    {CMD_PORT_INIT, "CMD_PORT_INIT", 8, 8 + kMaxComputerName, false},
    {CMD_TX_DRAIN, "CMD_TX_DRAIN", 4, 4, false},
    {CMD_TX_FIFO, "CMD_TX_FIFO", 1, 1, false},
    {CMD_DSR_SENSITIVITY, "CMD_DSR_SENSITIVITY", 1, 1, true},
    {CMD_SET_XON, "CMD_SET_XON", 0, 0, true},
    {CMD_SET_XOFF, "CMD_SET_XOFF", 0, 0, true},
    {CMD_PURGE_REPORT, "CMD_PURGE_REPORT", 5, 5, true},
    {CMD_PURGE_END, "CMD_PURGE_END", 0, 0, true},
};

// Index = code.
constexpr uint32_t kBaudByCode[] = {300,   600,   1200,  2400,   4800,   7200,   9600,
                                    19200, 38400, 57600, 115200, 230400, 460800, 921600,
                                    150,   134,   110,   75,     50};

std::string Hex2(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// EscapeText turns quotes inside the name into \x22, so the closing quote is unmistakable.
std::string QuotedName(const uint8_t* data, size_t size) {
  return "\"" + EscapeText(data, size) + "\"";
}

std::string BaudCodeText(uint8_t code) {
  // Must be tested first: BaudFromCode gives 0 for this code as well, and it would be shown as
  // unknown.
  if (code == kNoBaudCode) return "baud=(rate follows)";
  const uint32_t baud = BaudFromCode(code);
  if (baud == 0) return "baud-code=" + Hex2(code) + "(unknown)";
  return "baud=" + std::to_string(baud);
}

std::string LineByteText(uint8_t byte) {
  auto line = DecodeLineControl(byte);
  if (!line) return "line-control=" + Hex2(byte) + "(invalid)";
  return "line=" + LineControlText(*line);
}

// Prints the byte as it came, so a value that is no flag stays visible, as in " dtr=7".
std::string Flag(const char* name, uint8_t value) {
  return std::string(" ") + name + "=" + std::to_string(value);
}

}  // namespace

// The result points into the static table: it stays valid and is not to be freed. Null means that
// no command has this opcode.
const CommandInfo* FindCommand(uint8_t opcode) {
  for (const CommandInfo& info : kCommands) {
    if (info.opcode == opcode) return &info;
  }
  return nullptr;
}

std::string OpcodeName(uint8_t opcode) {
  if (const CommandInfo* info = FindCommand(opcode)) return info->name;
  if (opcode == MSG_STATUS_REPORT) return "MSG_STATUS_REPORT";
  if (opcode == MSG_POLL) return "MSG_POLL";
  return "opcode " + std::to_string(opcode);
}

// Takes a name in any letter case, a decimal number or a hexadecimal one with 0x: "38" and "0x26"
// give the same opcode. A number need not belong to a known command, but it must fit in a byte.
std::optional<uint8_t> ParseOpcode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const CommandInfo& info : kCommands) {
    if (upper == info.name) return info.opcode;
  }
  if (upper == "MSG_STATUS_REPORT") return MSG_STATUS_REPORT;
  if (upper == "MSG_POLL") return MSG_POLL;
  int base = 10;
  std::string_view digits = text;
  // A bare "0x" is too short for this branch, is read as decimal, and fails at the x.
  if (upper.size() > 2 && upper[0] == '0' && upper[1] == 'X') {
    base = 16;
    digits = text.substr(2);
  }
  unsigned value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checking after each digit keeps value at 255 or less before the next multiplication, so a
    // long string of digits cannot overflow it.
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

// Looks for an exact match: 9600 gives 6, while 100000 is not in the table and gives kNoBaudCode.
uint8_t BaudToCode(uint32_t baud) {
  for (size_t code = 0; code < std::size(kBaudByCode); ++code) {
    if (kBaudByCode[code] == baud) return static_cast<uint8_t>(code);
  }
  return kNoBaudCode;
}

// 0 stands for an unknown code, which works because no entry of the table is 0.
uint32_t BaudFromCode(uint8_t code) {
  return code < std::size(kBaudByCode) ? kBaudByCode[code] : 0;
}

// Bits 0-1 hold the data bits less 5, bit 2 the longer stop, bits 3-5 the parity; bits 6 and 7
// must be clear. For example, 0x0E is 7 data bits (5 + 2), long stop and even parity (0x08), shown
// as "7E2".
std::optional<LineControl> DecodeLineControl(uint8_t byte) {
  if (byte & 0xC0) return std::nullopt;
  LineControl line;
  line.dataBits = 5 + (byte & 0x03);
  line.longStop = (byte & 0x04) != 0;
  switch (byte & 0x38) {
    case 0x00:
      line.parity = Parity::None;
      break;
    case 0x10:
      line.parity = Parity::Odd;
      break;
    case 0x08:
      line.parity = Parity::Even;
      break;
    case 0x18:
      line.parity = Parity::Mark;
      break;
    case 0x20:
      line.parity = Parity::Space;
      break;
    // The parity patterns 0x28, 0x30 and 0x38 have no meaning here and make the whole byte
    // invalid.
    default:
      return std::nullopt;
  }
  return line;
}

// The reverse of DecodeLineControl. dataBits must be 5 to 8, since the mask would turn 9 into the
// code for 5. The parity table is indexed by the enum's value, so its order has to follow None,
// Odd, Even, Mark, Space.
uint8_t EncodeLineControl(const LineControl& line) {
  static constexpr uint8_t kParityBits[] = {0x00, 0x10, 0x08, 0x18, 0x20};
  return static_cast<uint8_t>(((line.dataBits - 5) & 0x03) | (line.longStop ? 0x04 : 0) |
                              kParityBits[static_cast<int>(line.parity)]);
}

const char* ParityName(Parity parity) {
  switch (parity) {
    case Parity::None:
      return "none";
    case Parity::Odd:
      return "odd";
    case Parity::Even:
      return "even";
    case Parity::Mark:
      return "mark";
    case Parity::Space:
      return "space";
  }
  return "?";
}

std::string LineControlText(const LineControl& line) {
  // Indexed by the Parity value, so a change in the order of the enum must be made here too.
  static constexpr char kLetters[] = {'N', 'O', 'E', 'M', 'S'};
  std::string text = std::to_string(line.dataBits);
  text += kLetters[static_cast<int>(line.parity)];
  if (!line.longStop) return text + "1";
  // The same stop bit setting means 1.5 stop bits with 5 data bits and 2 with more.
  return text + (line.dataBits == 5 ? "1.5" : "2");
}

// The length travels in one byte, so the payload must not exceed 255 bytes for the frame to be
// read back correctly.
std::vector<uint8_t> Frame::Bytes() const {
  std::vector<uint8_t> bytes(2 + payload.size());
  bytes[0] = opcode;
  bytes[1] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), bytes.begin() + 2);
  return bytes;
}

// Reads the lowest byte first, from four bytes the caller must have: 80 25 00 00 is 0x2580, or
// 9600. Each byte is widened before its shift so that the top one does not land in the sign bit of
// an int.
uint32_t ReadLe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void FrameSplitter::Feed(const uint8_t* data, size_t size) {
  // After a malformed frame, further bytes are dropped and do not pile up in the buffer.
  if (!malformed_.empty()) return;
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

// Call it repeatedly after each Feed until it returns NeedMore, as one Feed may complete several
// frames. *frame is written only with Result::Frame and *error only with Result::Malformed; an
// incomplete frame stays in the buffer for the next call.
FrameSplitter::Result FrameSplitter::Next(Frame* frame, std::string* error) {
  if (!malformed_.empty()) {
    *error = malformed_;
    return Result::Malformed;
  }
  const size_t available = buffer_.size() - start_;
  if (available == 0) return Result::NeedMore;
  const uint8_t opcode = buffer_[start_];
  const CommandInfo* info = FindCommand(opcode);
  // An unknown opcode is reported from its first byte, without waiting for a length.
  if (info == nullptr) {
    malformed_ = "unknown opcode " + std::to_string(opcode) + " (" + Hex2(opcode) + ")";
    *error = malformed_;
    return Result::Malformed;
  }
  if (available < 2) return Result::NeedMore;
  const uint8_t length = buffer_[start_ + 1];
  // Checked before the payload has arrived, so a wrong length is reported at once instead of
  // waiting for bytes that may never come.
  if (length < info->minPayload || length > info->maxPayload) {
    malformed_ = std::string(info->name) + " with payload length " + std::to_string(length) +
                 " (expected " + std::to_string(info->minPayload) +
                 (info->maxPayload != info->minPayload ? " to " + std::to_string(info->maxPayload)
                                                       : std::string()) +
                 ")";
    *error = malformed_;
    return Result::Malformed;
  }
  if (available < size_t{2} + length) return Result::NeedMore;
  frame->opcode = opcode;
  frame->payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 2),
                        buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 2 + length));
  start_ += size_t{2} + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096) {
    // Consumed bytes are skipped with start_ and erased only once more than 4096 have gathered, so
    // that small frames do not each shift the rest of the buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return Result::Frame;
}

void FrameSplitter::Reset() {
  buffer_.clear();
  start_ = 0;
  malformed_.clear();
}

// Describes invalid values instead of rejecting them, so the log shows what was sent; only a wrong
// payload length or an unknown opcode stops at "(malformed)".
std::string DescribeCommand(const Frame& frame) {
  const std::vector<uint8_t>& p = frame.payload;
  std::string text = OpcodeName(frame.opcode);
  const CommandInfo* info = FindCommand(frame.opcode);
  if (info == nullptr || p.size() < info->minPayload || p.size() > info->maxPayload) {
    return text + " (malformed)";
  }
  switch (frame.opcode) {
    case CMD_BAUD_LINE:
      text += " " + BaudCodeText(p[0]) + " " + LineByteText(p[1]);
      break;
    case CMD_FLOW_CONTROL:
      text +=
          " cts-flow=" + std::to_string(p[0] & 1) + " dsr-flow=" + std::to_string((p[0] >> 1) & 1) +
          " rts-flow=" + std::to_string(p[1] & 1) + " dtr-flow=" + std::to_string((p[1] >> 1) & 1) +
          Flag("auto-transmit", p[2]) + Flag("auto-receive", p[3]);
      // The OR exceeds 3 exactly when either byte has a bit above the two that are defined.
      if ((p[0] | p[1]) > 3) text += " (invalid)";
      break;
    case CMD_MODEM_CONTROL:
      text += Flag("dtr", p[0]) + Flag("rts", p[1]);
      break;
    case CMD_FLUSH:
      text += p[0] == 0   ? " buffers=receive"
              : p[0] == 1 ? " buffers=transmit"
              : p[0] == 2 ? " buffers=both"
                          : " buffers=" + std::to_string(p[0]) + "(invalid)";
      break;
    case CMD_RAW_BAUD:
      text += " baud=" + std::to_string(ReadLe32(p.data()));
      break;
    case CMD_XONXOFF_CHARS:
      text += " xon=" + Hex2(p[0]) + " xoff=" + Hex2(p[1]);
      break;
    case CMD_POLL_ANSWER:
      text += Flag("value", p[0]);
      break;
    case CMD_PORT_INIT:
      text += " " + BaudCodeText(p[0]) + " " + LineByteText(p[1]) + Flag("dtr", p[2]) +
              Flag("rts", p[3]) + Flag("cts-flow", p[4]) + Flag("rts-flow", p[5]) +
              Flag("auto-transmit", p[6]) + Flag("auto-receive", p[7]) +
              " computer=" + QuotedName(p.data() + 8, p.size() - 8);
      break;
    case CMD_TX_DRAIN:
      text += " wait=" + std::to_string(ReadLe32(p.data())) + "ms";
      break;
    case CMD_TX_FIFO:
      text += p[0] == 16  ? " fifo=enabled"
              : p[0] == 1 ? " fifo=disabled"
                          : " fifo=" + std::to_string(p[0]) + "(invalid)";
      break;
    case CMD_DSR_SENSITIVITY:
      text += Flag("dsr-sensitivity", p[0]);
      break;
    case CMD_PURGE_REPORT:
      text += p[0] == 1   ? " side=transmit"
              : p[0] == 0 ? " side=receive"
                          : " side=" + std::to_string(p[0]) + "(invalid)";
      text += " wait=" + std::to_string(ReadLe32(p.data() + 1)) + "ms";
      break;
    default:
      break;
  }
  return text;
}

// Tries the messages with a form of their own by opcode and size, then the plain OK and NO
// answers. A known opcode with an unexpected size falls through to these and ends as "(raw)", so
// no branch reads past the end.
std::string DescribeDeviceMessage(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return "(empty)";
  const uint8_t opcode = bytes[0];
  std::string text = OpcodeName(opcode);
  // Reads two bytes, low one first: 2C 01 gives 300. The caller must have checked that at + 1 is
  // inside the message.
  auto u16 = [&](size_t at) { return std::to_string(bytes[at] | bytes[at + 1] << 8); };
  if (opcode == MSG_STATUS_REPORT && bytes.size() == 4) {
    static constexpr const char* kErrors[] = {"parity", "framing", "overrun", "rx-overrun",
                                              "break"};
    std::string errors;
    for (int bit = 0; bit < 5; ++bit) {
      if (bytes[1] & (1 << bit)) errors += (errors.empty() ? "" : ",") + std::string(kErrors[bit]);
    }
    text += " errors=" + (errors.empty() ? std::string("none") : errors);
    // Without this bit the modem byte carries no information and is not read. With b1 = 0x20 and
    // b2 = 0x11 the text is "cts=1(changed) dsr=0 dcd=0".
    if (bytes[1] & 0x20) {
      const uint8_t b2 = bytes[2];
      text += " cts=" + std::to_string((b2 >> 4) & 1) + ((b2 & 0x01) ? "(changed)" : "");
      text += " dsr=" + std::to_string((b2 >> 5) & 1) + ((b2 & 0x02) ? "(changed)" : "");
      text += " dcd=" + std::to_string((b2 >> 7) & 1) + ((b2 & 0x08) ? "(changed)" : "");
      if (b2 & 0x04) text += " ring";
    } else {
      text += " modem=(not valid)";
    }
    static constexpr const char* kHolds[] = {"cts", "dsr", "dcd", "xon", "xoff-sent"};
    std::string holds;
    for (int bit = 0; bit < 5; ++bit) {
      if (bytes[3] & (1 << bit)) holds += (holds.empty() ? "" : ",") + std::string(kHolds[bit]);
    }
    text += " hold=" + (holds.empty() ? std::string("none") : holds);
    text += " extended=" + std::to_string(bytes[3] >> 7);
    return text;
  }
  if (opcode == MSG_POLL && bytes.size() == 3) return text + Flag("value", bytes[2]);
  if (opcode == CMD_TX_DRAIN && bytes.size() == 4) return text + " remaining=" + u16(2);
  if (opcode == CMD_PURGE_REPORT && bytes.size() == 6) {
    return text + " transmit=" + u16(2) + " receive=" + u16(4);
  }
  if ((opcode == CMD_MODEM_STATUS || opcode == CMD_PORT_INIT) && bytes.size() == 5) {
    // CommandDevice sends 0 or 1 for a line, so three 0xFF bytes can stand for a refusal; this
    // must be tested before the lines are shown as flags.
    if (bytes[2] == 0xFF && bytes[3] == 0xFF && bytes[4] == 0xFF) return text + " refused";
    return text + Flag("dsr", bytes[2] != 0) + Flag("cts", bytes[3] != 0) +
           Flag("dcd", bytes[4] != 0);
  }
  if (bytes.size() == 3 && bytes[1] == 'O' && bytes[2] == 'K') return text + " OK";
  if (bytes.size() == 3 && bytes[1] == 'N' && bytes[2] == 'O') return text + " refused";
  return text + " (raw)";
}

std::string EscapeText(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = data[i];
    // Backslashes are doubled so that a literal \x41 in the data cannot be confused with an escape
    // made here.
    if (c == '\\') {
      text += "\\\\";
    } else if (c >= 0x20 && c < 0x7F && c != '"') {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  return text;
}

std::string HexBytes(const uint8_t* data, size_t size) {
  std::string text;
  text.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    // Exactly enough for a space, two digits and the terminator. The first byte gets no space, so
    // 1 and 255 give "01 FF".
    char byte[4];
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
    text += byte;
  }
  return text;
}

}  // namespace vsp::devsim
