// The device side of one serial port's command channel, without any I/O: it takes the frames
// of the driver, keeps the settings they carry, and builds the answers, status reports and
// polls a device server sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/CommandProtocol.h"
#include "tools/devsim/FaultState.h"

namespace vsp::devsim {

// Modem lines the device reads (inputs of its serial port).
struct ModemInputs {
  bool cts = false;
  bool dsr = false;
  bool dcd = false;
  bool ri = false;
};

// What the driver has set on the port, and how often it asked for what.
struct DeviceSettings {
  uint32_t baud = 9600;
  uint8_t baudCode = 6;
  bool rawBaudPending = false;  // a code 0xFF came; the rate itself is still to come
  uint8_t lineControl = 0x03;   // 8N1
  bool dtr = false;
  bool rts = false;
  bool ctsFlow = false;  // output held by CTS
  bool dsrFlow = false;  // output held by DSR
  bool rtsFlow = false;  // input flow control on RTS
  bool dtrFlow = false;  // input flow control on DTR
  bool autoTransmit = false;
  bool autoReceive = false;
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
  uint8_t fifo = 16;  // 16: transmit FIFO enabled, 1: disabled
  bool breakOn = false;
  bool dsrSensitivity = false;
  enum class XonXoffState { None, Xon, Xoff } xonXoffState = XonXoffState::None;
  std::string computerName;

  unsigned portInits = 0;
  unsigned modemStatusQueries = 0;
  unsigned flushes = 0;
  int lastFlush = -1;  // 0 receive, 1 transmit, 2 both
  unsigned drainQueries = 0;
  uint32_t lastDrainWait = 0;
  unsigned purgeReports = 0;
  int lastPurgeSide = -1;  // 0 receive, 1 transmit
  uint32_t lastPurgeWait = 0;
  unsigned purgeEnds = 0;
  unsigned pollAnswers = 0;
  uint8_t lastPollAnswer = 0;
};

// How the device is set up to behave.
struct DeviceConfig {
  bool extended = false;                 // accepts the extended commands; said in status reports
  std::vector<uint32_t> refusedBauds;    // rates it refuses
  std::vector<uint16_t> drainCounts{0};  // answers to drain queries in turn; the last repeats
  uint16_t purgeTransmitCount = 0;       // counts in purge reports
  uint16_t purgeReceiveCount = 0;
  // A loopback plug on the serial port: the inputs follow the outputs (CTS = RTS, DSR = DCD =
  // DTR), and a change of them is reported right after the reply of the command that made it.
  bool loopbackPlug = false;
};

struct DeviceMessage {
  std::vector<uint8_t> bytes;
  // Drain answers and purge reports come when the device is ready, not in command order.
  bool independent = false;
  int64_t delayMs = 0;
};

struct CommandOutcome {
  std::optional<DeviceMessage> reply;
  std::optional<DeviceMessage> report;  // a status report sent after the reply
  std::string note;  // why the answer differs from the normal one (for the log); empty if not
};

// One status report to send.
struct StatusRequest {
  std::optional<bool> cts, dsr, dcd, ri;
  bool parity = false;
  bool framing = false;
  bool overrun = false;
  bool rxOverrun = false;
  bool breakSeen = false;
  bool noModem = false;         // b2 not valid: leave bit 5 of b1 clear
  std::optional<uint8_t> hold;  // transmit-hold reasons, bits 0-4; kept until changed
};

class CommandDevice {
 public:
  explicit CommandDevice(DeviceConfig config = {}) : config_(std::move(config)) {}

  CommandOutcome Handle(const Frame& frame, FaultState& faults);

  // Builds [38, b1, b2, b3]; the requested lines become the device's inputs, and the change
  // bits come from comparing them with the previous inputs.
  std::vector<uint8_t> MakeStatusReport(const StatusRequest& request);
  static std::vector<uint8_t> MakePoll(uint8_t value);
  void SetInputs(const StatusRequest& request);
  // With the loopback plug: the status report that brings the inputs to what the outputs make
  // them, or nothing when they are there already.
  std::optional<std::vector<uint8_t>> FollowOutputs();

  DeviceConfig& config() { return config_; }
  const DeviceConfig& config() const { return config_; }
  void SetDrainCounts(std::vector<uint16_t> counts);
  const DeviceSettings& settings() const { return settings_; }
  const ModemInputs& inputs() const { return inputs_; }
  uint8_t holdReasons() const { return hold_; }

  // key/value pairs for the control socket's "settings".
  std::vector<std::pair<std::string, std::string>> SettingsList() const;

 private:
  bool BaudRefused(uint32_t baud) const;
  std::vector<uint8_t> ModemReply(uint8_t opcode) const;
  uint16_t NextDrainCount();

  DeviceConfig config_;
  DeviceSettings settings_;
  ModemInputs inputs_;
  uint8_t hold_ = 0;
  size_t drainIndex_ = 0;
};

}  // namespace vsp::devsim
