// The command channel of one serial port, as the device sees it.
//
// Driver to device: frames [opcode, n, n payload bytes]; multi-byte integers are 32-bit, low
// byte first. Device to driver: the ordinary reply [opcode, "O", "K"], the modem-line reply
// [opcode, 3, DSR, CTS, DCD] (opcodes 19 and 44), the drain answer [47, x, count low, count high],
// the purge report [53, x, tx count (2), rx count (2)], and of the device's own accord the status
// report [38, b1, b2, b3] and the poll [39, x, value].
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsp::devsim {

// Commands of the driver.
inline constexpr uint8_t CMD_BAUD_LINE = 16;
inline constexpr uint8_t CMD_FLOW_CONTROL = 17;
inline constexpr uint8_t CMD_MODEM_CONTROL = 18;
inline constexpr uint8_t CMD_MODEM_STATUS = 19;
inline constexpr uint8_t CMD_FLUSH = 20;
inline constexpr uint8_t CMD_RAW_BAUD = 23;
inline constexpr uint8_t CMD_XONXOFF_CHARS = 24;
inline constexpr uint8_t CMD_BREAK_ON = 33;
inline constexpr uint8_t CMD_BREAK_OFF = 34;
inline constexpr uint8_t CMD_POLL_ANSWER = 40;
inline constexpr uint8_t CMD_PORT_INIT = 44;
inline constexpr uint8_t CMD_TX_DRAIN = 47;
inline constexpr uint8_t CMD_TX_FIFO = 48;
inline constexpr uint8_t CMD_DSR_SENSITIVITY = 50;  // extended
inline constexpr uint8_t CMD_SET_XON = 51;          // extended
inline constexpr uint8_t CMD_SET_XOFF = 52;         // extended
inline constexpr uint8_t CMD_PURGE_REPORT = 53;     // extended
inline constexpr uint8_t CMD_PURGE_END = 54;        // extended

// Messages the device sends of its own accord.
inline constexpr uint8_t MSG_STATUS_REPORT = 38;
inline constexpr uint8_t MSG_POLL = 39;

// The port initialisation carries at most this many characters of the host's computer name.
inline constexpr size_t kMaxComputerName = 32;
// Largest frame a driver can send: opcode, length byte and 255 payload bytes.
inline constexpr size_t kMaxFrameSize = 257;

struct CommandInfo {
  uint8_t opcode;
  const char* name;
  uint8_t minPayload;
  uint8_t maxPayload;
  bool extended;  // accepted only by a device that announces the extended commands
};

// The commands a driver sends; nullptr for any other opcode.
const CommandInfo* FindCommand(uint8_t opcode);
// Name of a command or device message ("CMD_FLUSH", "MSG_POLL"), or "opcode N".
std::string OpcodeName(uint8_t opcode);
// "16", "0x10" or "CMD_BAUD_LINE" (case-insensitive) → 16.
std::optional<uint8_t> ParseOpcode(std::string_view text);

// Baud-rate codes of opcodes 16 and 44; 0xFF means "no code, the rate follows as opcode 23".
inline constexpr uint8_t kNoBaudCode = 0xFF;
uint8_t BaudToCode(uint32_t baud);    // kNoBaudCode when the rate has no code
uint32_t BaudFromCode(uint8_t code);  // 0 for kNoBaudCode and for codes outside the table

// The line-control byte: bits 0-1 data bits 5-8, bit 2 the longer stop (1.5 or 2), bits 3-5
// parity (none 0x00, odd 0x10, even 0x08, mark 0x18, space 0x20). Bits 6-7 are never set.
enum class Parity { None, Odd, Even, Mark, Space };
struct LineControl {
  int dataBits = 8;
  Parity parity = Parity::None;
  bool longStop = false;
};
std::optional<LineControl> DecodeLineControl(uint8_t byte);
uint8_t EncodeLineControl(const LineControl& line);
const char* ParityName(Parity parity);
// "8N1", "7E2", "5N1.5".
std::string LineControlText(const LineControl& line);

struct Frame {
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> Bytes() const;
};

uint32_t ReadLe32(const uint8_t* bytes);

// Cuts the byte stream of a command channel into frames. A frame may arrive in any number of
// pieces. An opcode the driver never sends, or a payload length that does not fit the opcode,
// makes the stream malformed: nothing after it can be trusted, and Next() keeps reporting it.
class FrameSplitter {
 public:
  enum class Result { NeedMore, Frame, Malformed };

  void Feed(const uint8_t* data, size_t size);
  Result Next(Frame* frame, std::string* error);
  size_t Buffered() const { return buffer_.size() - start_; }
  void Reset();

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  std::string malformed_;
};

// One line of text for a received frame: name and decoded fields.
std::string DescribeCommand(const Frame& frame);
// The same for a message of the device (reply, report, poll).
std::string DescribeDeviceMessage(const std::vector<uint8_t>& bytes);
// Printable ASCII as it is, '\\' doubled, any other byte as \xNN: safe in one line of text.
std::string EscapeText(const uint8_t* data, size_t size);
// "10 02 06 03"
std::string HexBytes(const uint8_t* data, size_t size);
inline std::string HexBytes(const std::vector<uint8_t>& bytes) {
  return HexBytes(bytes.data(), bytes.size());
}

}  // namespace vsp::devsim
