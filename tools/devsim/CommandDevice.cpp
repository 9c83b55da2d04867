/*
 * Plays the device end of a serial port's command channel in memory. Handle checks a frame against
 * the command table, asks the fault state for a decision, counts the request, and works out the
 * new settings in a copy that replaces the current ones if the command is accepted. The outcome
 * carries the reply, a possible status report and a log note, and the caller does the sending.
 * Replies and reports read the same stored input lines, so a command that changes the outputs
 * under a loopback plug also changes what later replies say.
 */
#include "tools/devsim/CommandDevice.h"

#include <algorithm>
#include <cstdio>

namespace vsp::devsim {

namespace {

std::string Hex2(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

const char* OnOff(bool value) {
  return value ? "1" : "0";
}

// Values above 1 are refused by the callers rather than taken as true.
bool IsFlag(uint8_t value) {
  return value <= 1;
}

// The refusal a device gives instead of its normal answer.
std::vector<uint8_t> Refusal(uint8_t opcode) {
  // These two commands normally answer with a count of 3 and three line bytes that are 0 or 1, so
  // the refusal keeps that shape and 0xFF cannot be mistaken for a line state.
  if (opcode == CMD_MODEM_STATUS || opcode == CMD_PORT_INIT) {
    return {opcode, 3, 0xFF, 0xFF, 0xFF};
  }
  return {opcode, 'N', 'O'};
}

// Opcodes that have no refusal: no answer at all, or an answer that comes later.
bool AnswersLater(uint8_t opcode) {
  return opcode == CMD_POLL_ANSWER || opcode == CMD_TX_DRAIN || opcode == CMD_PURGE_REPORT;
}

}  // namespace

// A rate of 0 is refused whatever the configuration says, which matters for a raw baud command,
// where the driver sends the number itself.
bool CommandDevice::BaudRefused(uint32_t baud) const {
  return baud == 0 || std::find(config_.refusedBauds.begin(), config_.refusedBauds.end(), baud) !=
                          config_.refusedBauds.end();
}

// Byte 1 is the number of bytes after it. The lines go out as DSR, CTS, DCD, which is not the
// order of the ModemInputs fields; DescribeDeviceMessage reads them back in this order.
std::vector<uint8_t> CommandDevice::ModemReply(uint8_t opcode) const {
  return {opcode, 3, static_cast<uint8_t>(inputs_.dsr), static_cast<uint8_t>(inputs_.cts),
          static_cast<uint8_t>(inputs_.dcd)};
}

// An empty list becomes a single 0, and the new list is answered from its start, however far the
// old one had got.
void CommandDevice::SetDrainCounts(std::vector<uint16_t> counts) {
  config_.drainCounts = counts.empty() ? std::vector<uint16_t>{0} : std::move(counts);
  drainIndex_ = 0;
}

// Steps through the list and stays on its last entry: with {5, 3} the answers are 5, 3, 3 and so
// on. The index stops at the list's size, so it cannot run away however many queries come.
uint16_t CommandDevice::NextDrainCount() {
  // config() hands out the configuration for writing, so the list can be empty here; size() - 1
  // below would then wrap around.
  if (config_.drainCounts.empty()) return 0;
  const size_t index = std::min(drainIndex_, config_.drainCounts.size() - 1);
  if (drainIndex_ < config_.drainCounts.size()) ++drainIndex_;
  return config_.drainCounts[index];
}

CommandOutcome CommandDevice::Handle(const Frame& frame, FaultState& faults) {
  CommandOutcome outcome;
  const uint8_t opcode = frame.opcode;
  const std::vector<uint8_t>& p = frame.payload;
  const CommandInfo* info = FindCommand(opcode);
  // This length check is what makes the fixed p[n] reads and the ReadLe32 calls below valid, so a
  // new case must not read past its command's minimum payload without a check of its own.
  if (info == nullptr || p.size() < info->minPayload || p.size() > info->maxPayload) {
    outcome.note = "malformed: ignored";
    return outcome;
  }
  if (info->extended && !config_.extended) {
    // A device without the extended commands does not know the opcode.
    outcome.note = "extended commands are off: not answered";
    return outcome;
  }
  // Asked after the checks above, so an ignored frame does not reach the fault state. The one
  // decision serves for refusing, withholding and delaying alike.
  const FaultState::Decision decision = faults.Take(opcode);

  // Counters of what was asked, whatever the answer.
  switch (opcode) {
    // These go straight into settings_ before the copy below is made, so a refused command still
    // counts and an accepted one does not undo the count. The last-value fields likewise record
    // values that are then found invalid.
    case CMD_MODEM_STATUS:
      ++settings_.modemStatusQueries;
      break;
    case CMD_PORT_INIT:
      ++settings_.portInits;
      break;
    case CMD_FLUSH:
      ++settings_.flushes;
      settings_.lastFlush = p[0];
      break;
    case CMD_TX_DRAIN:
      ++settings_.drainQueries;
      settings_.lastDrainWait = ReadLe32(p.data());
      break;
    case CMD_PURGE_REPORT:
      ++settings_.purgeReports;
      settings_.lastPurgeSide = p[0];
      settings_.lastPurgeWait = ReadLe32(p.data() + 1);
      break;
    case CMD_PURGE_END:
      ++settings_.purgeEnds;
      break;
    case CMD_POLL_ANSWER:
      ++settings_.pollAnswers;
      settings_.lastPollAnswer = p[0];
      break;
    default:
      break;
  }

  // The settings as they will be if the device takes the command.
  DeviceSettings next = settings_;
  std::string invalid;  // why the device refuses the values
  std::optional<DeviceMessage> reply = DeviceMessage{{opcode, 'O', 'K'}, false, 0};
  // Takes a baud code into next or sets invalid. The code for "rate follows" leaves the old baud
  // in force and marks it pending until a raw baud command, or a code that names a rate, settles
  // it.
  auto takeBaudCode = [&](uint8_t code) {
    if (code == kNoBaudCode) {
      next.baudCode = code;
      next.rawBaudPending = true;
      return;
    }
    const uint32_t baud = BaudFromCode(code);
    if (baud == 0) {
      invalid = "unknown baud code " + Hex2(code);
    } else if (BaudRefused(baud)) {
      invalid = "baud " + std::to_string(baud) + " refused";
    } else {
      next.baudCode = code;
      next.baud = baud;
      next.rawBaudPending = false;
    }
  };
  // Runs after takeBaudCode and keeps an earlier reason, so the note names the first bad value of
  // the command.
  auto takeLineControl = [&](uint8_t byte) {
    if (!DecodeLineControl(byte)) {
      if (invalid.empty()) invalid = "invalid line control " + Hex2(byte);
    } else {
      next.lineControl = byte;
    }
  };

  switch (opcode) {
    case CMD_BAUD_LINE:
      takeBaudCode(p[0]);
      takeLineControl(p[1]);
      break;
    case CMD_FLOW_CONTROL:
      // Each of the first two bytes is a pair of bits: 1 is CTS or RTS, 2 is DSR or DTR. For
      // example, p[0] = 2 with p[1] = 1 turns on dsrFlow and rtsFlow and turns the other two off.
      if (p[0] > 3 || p[1] > 3 || !IsFlag(p[2]) || !IsFlag(p[3])) {
        invalid = "invalid flow control";
        break;
      }
      next.ctsFlow = p[0] & 1;
      next.dsrFlow = p[0] & 2;
      next.rtsFlow = p[1] & 1;
      next.dtrFlow = p[1] & 2;
      next.autoTransmit = p[2];
      next.autoReceive = p[3];
      break;
    case CMD_MODEM_CONTROL:
      if (!IsFlag(p[0]) || !IsFlag(p[1])) {
        invalid = "invalid DTR/RTS value";
        break;
      }
      next.dtr = p[0];
      next.rts = p[1];
      break;
    case CMD_MODEM_STATUS:
      reply->bytes = ModemReply(opcode);
      break;
    case CMD_FLUSH:
      if (p[0] > 2) invalid = "invalid buffer selection " + std::to_string(p[0]);
      break;
    case CMD_RAW_BAUD: {
      const uint32_t baud = ReadLe32(p.data());
      if (BaudRefused(baud)) {
        invalid = "baud " + std::to_string(baud) + " refused";
        break;
      }
      next.baud = baud;
      // A rate outside the table gets kNoBaudCode here too; rawBaudPending being false tells it
      // from a rate that is still awaited.
      next.baudCode = BaudToCode(baud);
      next.rawBaudPending = false;
      break;
    }
    case CMD_XONXOFF_CHARS:
      next.xonChar = p[0];
      next.xoffChar = p[1];
      break;
    case CMD_BREAK_ON:
      next.breakOn = true;
      break;
    case CMD_BREAK_OFF:
      next.breakOn = false;
      break;
    case CMD_POLL_ANSWER:
      reply.reset();
      break;
    case CMD_PORT_INIT:
      takeBaudCode(p[0]);
      takeLineControl(p[1]);
      // The six flags sit in bytes 2 to 7, which the minimum payload of 8 guarantees. Whatever
      // follows them is the computer name, possibly empty.
      if (!std::all_of(p.begin() + 2, p.begin() + 8, IsFlag)) {
        if (invalid.empty()) invalid = "invalid line or flow flag";
        break;
      }
      next.dtr = p[2];
      next.rts = p[3];
      next.ctsFlow = p[4];
      next.rtsFlow = p[5];
      next.autoTransmit = p[6];
      next.autoReceive = p[7];
      next.computerName.assign(p.begin() + 8, p.end());
      reply->bytes = ModemReply(opcode);
      break;
    case CMD_TX_DRAIN: {
      // The count goes out low byte first: 300 (0x012C) gives the bytes 2, 0x2C, 0x01 after the
      // opcode. It is taken from the list before a refusal is decided, so a query refused by a
      // fault uses one up as well.
      const uint16_t count = NextDrainCount();
      // Byte 1 carries the number of bytes that follow.
      reply = DeviceMessage{
          {opcode, 2, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)},
          true,
          0};
      break;
    }
    case CMD_TX_FIFO:
      if (p[0] != 16 && p[0] != 1) {
        invalid = "invalid FIFO mode " + std::to_string(p[0]);
        break;
      }
      next.fifo = p[0];
      break;
    case CMD_DSR_SENSITIVITY:
      if (!IsFlag(p[0])) {
        invalid = "invalid DSR sensitivity " + std::to_string(p[0]);
        break;
      }
      next.dsrSensitivity = p[0];
      break;
    case CMD_SET_XON:
      next.xonXoffState = DeviceSettings::XonXoffState::Xon;
      break;
    case CMD_SET_XOFF:
      next.xonXoffState = DeviceSettings::XonXoffState::Xoff;
      break;
    case CMD_PURGE_REPORT: {
      if (p[0] > 1) {
        invalid = "invalid purge side " + std::to_string(p[0]);
        break;
      }
      // Transmit comes before receive, low byte first: 5 and 258 give 4, 0x05, 0x00, 0x02, 0x01
      // after the opcode.
      const uint16_t tx = config_.purgeTransmitCount;
      const uint16_t rx = config_.purgeReceiveCount;
      reply =
          DeviceMessage{{opcode, 4, static_cast<uint8_t>(tx & 0xFF), static_cast<uint8_t>(tx >> 8),
                         static_cast<uint8_t>(rx & 0xFF), static_cast<uint8_t>(rx >> 8)},
                        true,
                        0};
      break;
    }
    case CMD_PURGE_END:
      break;
    default:
      break;
  }

  // Either an invalid value or a fault refuses the command, and next is then dropped whole, so no
  // part of a half-valid command takes effect. When both apply, the note gives the invalid value.
  const bool refused = !invalid.empty() || decision.action == ReplyAction::Refuse;
  if (refused) {
    outcome.note = invalid.empty() ? "refused (fault)" : "refused: " + invalid;
    if (AnswersLater(opcode)) {
      reply.reset();
      outcome.note += ", not answered";
    } else {
      reply = DeviceMessage{Refusal(opcode), false, 0};
    }
  } else {
    // Must come before FollowOutputs, which derives the inputs from the DTR and RTS in settings_.
    settings_ = next;
    if (auto report = FollowOutputs()) {
      // The reply already reads the looped-back lines; the report tells of the change.
      if (opcode == CMD_PORT_INIT && reply) reply->bytes = ModemReply(opcode);
      outcome.report = DeviceMessage{std::move(*report), false, 0};
    }
  }
  // Comes after the settings are stored: the command has taken effect and just its answer is
  // missing. A loopback status report still goes out.
  if (decision.action == ReplyAction::Withhold && reply) {
    reply.reset();
    outcome.note += std::string(outcome.note.empty() ? "" : "; ") + "answer withheld (fault)";
  }
  // The delay applies to the reply alone; the report keeps a delay of 0. Notes add up, as in
  // "refused (fault); answer delayed 50ms".
  if (reply && decision.delayMs > 0) {
    reply->delayMs = decision.delayMs;
    outcome.note += std::string(outcome.note.empty() ? "" : "; ") + "answer delayed " +
                    std::to_string(decision.delayMs) + "ms";
  }
  outcome.reply = std::move(reply);
  return outcome;
}

// A line without a value in the request keeps its state.
void CommandDevice::SetInputs(const StatusRequest& request) {
  if (request.cts) inputs_.cts = *request.cts;
  if (request.dsr) inputs_.dsr = *request.dsr;
  if (request.dcd) inputs_.dcd = *request.dcd;
  if (request.ri) inputs_.ri = *request.ri;
}

// Besides building the report, this stores the new inputs, so a second call without a change of
// outputs returns nothing. RI has no output to follow and keeps its state. Example: with all lines
// low, no hold reasons and extended off, raising RTS gives b1 = 0x20, b2 = 0x11 (CTS high and
// changed), b3 = 0.
std::optional<std::vector<uint8_t>> CommandDevice::FollowOutputs() {
  if (!config_.loopbackPlug) return std::nullopt;
  const bool cts = settings_.rts, dsr = settings_.dtr, dcd = settings_.dtr;
  if (inputs_.cts == cts && inputs_.dsr == dsr && inputs_.dcd == dcd) return std::nullopt;
  StatusRequest request;
  request.cts = cts;
  request.dsr = dsr;
  request.dcd = dcd;
  return MakeStatusReport(request);
}

std::vector<uint8_t> CommandDevice::MakeStatusReport(const StatusRequest& request) {
  // The old lines must be copied before SetInputs overwrites them, or no change bit could ever be
  // set.
  const ModemInputs before = inputs_;
  SetInputs(request);
  // The mask keeps the hold reasons clear of bit 7 of b3, which says whether extended commands are
  // accepted.
  if (request.hold) hold_ = *request.hold & 0x1F;
  uint8_t b1 = 0;
  if (request.parity) b1 |= 0x01;
  if (request.framing) b1 |= 0x02;
  if (request.overrun) b1 |= 0x04;
  if (request.rxOverrun) b1 |= 0x08;
  if (request.breakSeen) b1 |= 0x10;
  uint8_t b2 = 0;
  if (!request.noModem) {
    b1 |= 0x20;
    if (before.cts != inputs_.cts) b2 |= 0x01;
    if (before.dsr != inputs_.dsr) b2 |= 0x02;
    if (before.ri && !inputs_.ri) b2 |= 0x04;  // trailing edge of the ring indicator
    if (before.dcd != inputs_.dcd) b2 |= 0x08;
    if (inputs_.cts) b2 |= 0x10;
    if (inputs_.dsr) b2 |= 0x20;
    if (inputs_.dcd) b2 |= 0x80;
  }
  const uint8_t b3 = static_cast<uint8_t>(hold_ | (config_.extended ? 0x80 : 0));
  return {MSG_STATUS_REPORT, b1, b2, b3};
}

std::vector<uint8_t> CommandDevice::MakePoll(uint8_t value) {
  return {MSG_POLL, 0, value};
}

std::vector<std::pair<std::string, std::string>> CommandDevice::SettingsList() const {
  const DeviceSettings& s = settings_;
  std::vector<std::pair<std::string, std::string>> list;
  auto add = [&](const char* key, std::string value) { list.emplace_back(key, std::move(value)); };
  add("baud", std::to_string(s.baud));
  add("baud-code", std::to_string(s.baudCode));
  add("raw-baud-pending", OnOff(s.rawBaudPending));
  const auto line = DecodeLineControl(s.lineControl);
  add("line-control", Hex2(s.lineControl));
  // takeLineControl lets through only bytes that decode, and the default does too, so the 0 and
  // "?" fallbacks stand for a broken rule rather than a normal state.
  add("data-bits", std::to_string(line ? line->dataBits : 0));
  add("parity", line ? ParityName(line->parity) : "?");
  add("stop-bits", !line ? "?" : !line->longStop ? "1" : line->dataBits == 5 ? "1.5" : "2");
  add("dtr", OnOff(s.dtr));
  add("rts", OnOff(s.rts));
  add("cts-flow", OnOff(s.ctsFlow));
  add("dsr-flow", OnOff(s.dsrFlow));
  add("rts-flow", OnOff(s.rtsFlow));
  add("dtr-flow", OnOff(s.dtrFlow));
  add("auto-transmit", OnOff(s.autoTransmit));
  add("auto-receive", OnOff(s.autoReceive));
  add("xon", Hex2(s.xonChar));
  add("xoff", Hex2(s.xoffChar));
  add("fifo", std::to_string(s.fifo));
  add("break", OnOff(s.breakOn));
  add("dsr-sensitivity", OnOff(s.dsrSensitivity));
  add("xon-xoff-state", s.xonXoffState == DeviceSettings::XonXoffState::Xon    ? "xon"
                        : s.xonXoffState == DeviceSettings::XonXoffState::Xoff ? "xoff"
                                                                               : "none");
  // The name is raw bytes from the driver; escaping keeps line breaks and quotes out of the
  // listing.
  add("computer-name",
      EscapeText(reinterpret_cast<const uint8_t*>(s.computerName.data()), s.computerName.size()));
  add("port-inits", std::to_string(s.portInits));
  add("modem-status-queries", std::to_string(s.modemStatusQueries));
  add("flushes", std::to_string(s.flushes));
  add("last-flush", std::to_string(s.lastFlush));
  add("drain-queries", std::to_string(s.drainQueries));
  add("last-drain-wait", std::to_string(s.lastDrainWait));
  add("purge-reports", std::to_string(s.purgeReports));
  add("last-purge-side", std::to_string(s.lastPurgeSide));
  add("last-purge-wait", std::to_string(s.lastPurgeWait));
  add("purge-ends", std::to_string(s.purgeEnds));
  add("poll-answers", std::to_string(s.pollAnswers));
  add("last-poll-answer", std::to_string(s.lastPollAnswer));
  add("extended", OnOff(config_.extended));
  add("cts", OnOff(inputs_.cts));
  add("dsr", OnOff(inputs_.dsr));
  add("dcd", OnOff(inputs_.dcd));
  add("ri", OnOff(inputs_.ri));
  add("hold", Hex2(hold_));
  return list;
}

}  // namespace vsp::devsim
