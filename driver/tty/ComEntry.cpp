/*
 * Turns a comma-separated profile entry into port settings. ReadComEntry fetches the text, or the
 * default entry when there is none, and WithComEntry lays its fields over a copy of the settings
 * it is given. Parsing never fails: a field that is missing or not understood gets a default
 * value. Neither function keeps any state.
 */
#include "driver/tty/ComEntry.h"

#include <algorithm>
#include <array>

#include "platform/profile/Profile.h"

namespace vsplink::tty {
namespace {

// The rates the manager offers.
constexpr std::array<ULONG, 20> kRates = {50,    75,    110,    134,    150,    300,   600,
                                          1200,  1800,  2400,   4800,   7200,   9600,  19200,
                                          38400, 57600, 115200, 230400, 460800, 921600};
constexpr size_t kProfileEntryMax = 80;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The null character matches no case below, so an empty field takes the default branch.
char First(std::string_view field) {
  return field.empty() ? '\0' : field.front();
}

}  // namespace

PortSettings WithComEntry(const PortSettings& base, std::string_view text) {
  std::string_view fields[5];
  // Stops after five fields or at the last comma. Fields not reached stay empty: "9600,,7" gives a
  // rate, no parity, 7 data bits, and defaults for the rest. Text after a fifth comma is ignored.
  for (size_t count = 0; count < 5;) {
    const size_t comma = text.find(',');
    fields[count++] = Trim(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  ULONG rate = 0;
  for (const char c : fields[0]) {
    // Reading ends at the first character that is not a digit, so "9600x" is 9600. The bound is
    // checked before multiplying: at most 100000000 * 10 + 9 is formed, which fits in 32 bits.
    if (c < '0' || c > '9' || rate > 100000000) break;
    rate = rate * 10 + static_cast<ULONG>(c - '0');
  }
  PortSettings settings = base;
  settings.BaudRate =
      std::find(kRates.begin(), kRates.end(), rate) != kRates.end() ? rate : ULONG{9600};

  // The first letter decides and case matters: "odd" is odd parity, while "O" falls to no parity.
  switch (First(fields[1])) {
    case 'o':
      settings.LineControl.Parity = ODD_PARITY;
      break;
    case 'e':
      settings.LineControl.Parity = EVEN_PARITY;
      break;
    case 'm':
      settings.LineControl.Parity = MARK_PARITY;
      break;
    case 's':
      settings.LineControl.Parity = SPACE_PARITY;
      break;
    default:
      settings.LineControl.Parity = NO_PARITY;
  }
  const char bits = First(fields[2]);
  settings.LineControl.WordLength = bits >= '5' && bits <= '8' ? static_cast<UCHAR>(bits - '0') : 8;
  // Compared as a whole, since the first character cannot tell "1" from "1.5". Any other text,
  // "2.0" included, means one stop bit.
  settings.LineControl.StopBits = fields[3] == "1.5" ? STOP_BITS_1_5
                                  : fields[3] == "2" ? STOP_BITS_2
                                                     : STOP_BIT_1;

  // The handshake as the tty's own flow settings make it (see ChangesFor).
  SERIAL_HANDFLOW& hand = settings.HandFlow;
  // Cleared first so that flow control from `base` does not mix with the entry's. Bits outside
  // these masks, and the limits, pass through unchanged.
  hand.ControlHandShake &= ~(SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE);
  hand.FlowReplace &= ~(SERIAL_RTS_MASK | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE);
  switch (First(fields[4])) {
    case 'p':
      hand.ControlHandShake |= SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
      hand.FlowReplace |= SERIAL_RTS_HANDSHAKE;
      break;
    case 'x':
      hand.ControlHandShake |= SERIAL_DTR_CONTROL;
      hand.FlowReplace |= SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE;
      break;
    default:
      hand.ControlHandShake |= SERIAL_DTR_CONTROL;
      hand.FlowReplace |= SERIAL_RTS_CONTROL;
  }
  return settings;
}

std::string ReadComEntry(const std::filesystem::path& profile, const std::string& portName) {
  std::string text = vsp::profile::Profile(profile).GetString("Ports", portName + ":", "");
  // Cut before parsing, so fields past the 80th character are lost and then get their defaults.
  if (text.size() > kProfileEntryMax) text.resize(kProfileEntryMax);
  return text.empty() ? std::string(kDefaultComEntry) : text;
}

}  // namespace vsplink::tty
