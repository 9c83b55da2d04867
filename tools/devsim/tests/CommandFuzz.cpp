// Arbitrary bytes on a command channel: cut into frames, handled by the device, described for
// the log. The first byte sets the device up (extended commands, faults, refused rates) and
// says in which pieces the rest arrives. Also feeds the same bytes to the greeting parser and
// the text parsers of the control socket's arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/devsim/CommandDevice.h"
#include "tools/devsim/CommandProtocol.h"
#include "tools/devsim/DataModes.h"
#include "tools/devsim/Greeting.h"
#include "tools/devsim/NameService.h"
#include "tools/devsim/SecureService.h"

using namespace vsp::devsim;

namespace {

// An answer of the device must be one the driver can take.
void CheckAnswer(const Frame& frame, const DeviceMessage& message) {
  const std::vector<uint8_t>& bytes = message.bytes;
  if (bytes.empty() || bytes[0] != frame.opcode) std::abort();
  switch (frame.opcode) {
    case CMD_MODEM_STATUS:
    case CMD_PORT_INIT:
      if (bytes.size() != 5 || bytes[1] != 3) std::abort();
      break;
    case CMD_TX_DRAIN:
      if (bytes.size() != 4 || !message.independent) std::abort();
      break;
    case CMD_PURGE_REPORT:
      if (bytes.size() != 6 || !message.independent) std::abort();
      break;
    case CMD_POLL_ANSWER:
      std::abort();  // never answered
    default:
      if (bytes.size() != 3 || message.independent) std::abort();
      break;
  }
  (void)DescribeDeviceMessage(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t setup = data[0];
  ++data;
  --size;

  CommandDevice device;
  FaultState faults;
  device.config().extended = (setup & 0x01) != 0;
  if (setup & 0x02) faults.SetAction(CMD_PORT_INIT, ReplyAction::Refuse, 1);
  if (setup & 0x04) faults.SetAction(std::nullopt, ReplyAction::Withhold, 2);
  if (setup & 0x08) device.config().refusedBauds = {9600, 250000};
  const size_t piece = 1 + (setup >> 4);

  FrameSplitter splitter;
  bool malformed = false;
  for (size_t at = 0; at < size && !malformed; at += piece) {
    splitter.Feed(data + at, std::min(piece, size - at));
    Frame frame;
    std::string error;
    while (true) {
      const FrameSplitter::Result result = splitter.Next(&frame, &error);
      if (result == FrameSplitter::Result::NeedMore) break;
      if (result == FrameSplitter::Result::Malformed) {
        if (error.empty()) std::abort();
        malformed = true;
        break;
      }
      (void)DescribeCommand(frame);
      const CommandOutcome outcome = device.Handle(frame, faults);
      if (outcome.reply) CheckAnswer(frame, *outcome.reply);
    }
    if (splitter.Buffered() > kMaxFrameSize) std::abort();
  }
  (void)device.SettingsList();
  (void)device.MakeStatusReport(StatusRequest{});

  uint32_t com = 0;
  std::string error;
  (void)ParseGreeting(data, size, &com, &error);
  (void)DescribeDeviceMessage(std::vector<uint8_t>(data, data + size));
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ParseOpcode(text);
  (void)ParseDataMode(text, &error);
  (void)ParseNameAnswer(text, &error);
  (void)ParseSecureRoute(text, &error);
  (void)EscapeText(data, size);
  return 0;
}
