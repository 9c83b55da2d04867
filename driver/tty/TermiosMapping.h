// How a tty's termios and a serial port's settings map onto each other: which serial requests
// carry an application's termios change to the port, and which termios show the port's
// settings. Pure functions; the termios flag values are Linux's.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/port/SerialInterface.h"

namespace vsplink::tty {

// The termios of a tty as the kernel's termios2 carries it, with both rates as numbers.
struct TtySettings {
  uint32_t iflag = 0;
  uint32_t oflag = 0;
  uint32_t cflag = 0;
  uint32_t lflag = 0;
  uint8_t line = 0;
  uint8_t cc[19] = {};
  uint32_t ispeed = 0;
  uint32_t ospeed = 0;

  bool operator==(const TtySettings&) const = default;
};

// A port's serial settings as GET_BAUD_RATE, GET_LINE_CONTROL, GET_HANDFLOW and GET_CHARS give
// them. The initial values are those a port starts with.
struct PortSettings {
  ULONG BaudRate = 1200;
  SERIAL_LINE_CONTROL LineControl{STOP_BIT_1, NO_PARITY, 8};
  SERIAL_HANDFLOW HandFlow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  SERIAL_CHARS Chars{0, 0, 0, 0, 0x11, 0x13};
};
bool SameLineControl(const SERIAL_LINE_CONTROL& a, const SERIAL_LINE_CONTROL& b);
bool SameHandFlow(const SERIAL_HANDFLOW& a, const SERIAL_HANDFLOW& b);
bool SameChars(const SERIAL_CHARS& a, const SERIAL_CHARS& b);
bool SamePortSettings(const PortSettings& a, const PortSettings& b);

// The requests that make a port follow a termios change. They are sent in the order of the
// fields: the rate, the line control, the characters (before the handshake, which sends them
// to the device), the handshake, and last the modem lines of a hang-up.
struct PortChanges {
  std::optional<ULONG> BaudRate;
  std::optional<SERIAL_LINE_CONTROL> LineControl;
  std::optional<SERIAL_CHARS> Chars;
  std::optional<SERIAL_HANDFLOW> HandFlow;
  // true: the hang-up rate was set, DTR and RTS go down; false: it was left, they go up again.
  std::optional<bool> HangUp;

  bool empty() const { return !BaudRate && !LineControl && !Chars && !HandFlow && !HangUp; }
};

// What the port must be told after the application changed the termios from `shown` (what the
// tty was last given) to `now`, the port's settings being `port` and its lines down for a
// hang-up when `hungUp`. Only what changed is sent, and only when the port does not have it
// already:
// - the output rate; 0, the hang-up rate, is no rate: reaching or leaving it is a HangUp;
// - stop bits (CSTOPB: two, or one and a half with five data bits), data bits and parity;
// - VSTART/VSTOP as XonChar/XoffChar, the other characters kept;
// - CRTSCTS as CTS handshake with RTS handshake, otherwise DTR and RTS control; IXON as
//   SERIAL_AUTO_TRANSMIT, IXOFF as SERIAL_AUTO_RECEIVE; the port's other handshake bits and
//   its XonLimit/XoffLimit kept.
PortChanges ChangesFor(const TtySettings& shown, const TtySettings& now, const PortSettings& port,
                       bool hungUp = false);

// `base` showing the port's settings: both rates (a rate without a Bnnn constant as BOTHER),
// data bits, parity, stop bits, CRTSCTS, IXON, IXOFF, VSTART and VSTOP. EXTPROC follows ICANON:
// set while line editing is off, so that the master hears of every termios change; cleared while
// it is on, since EXTPROC also turns line editing off. While `hungUp` both rates show as 0 (B0).
TtySettings ShowPort(const PortSettings& port, const TtySettings& base, bool hungUp = false);

// Line editing is on: termios changes are not reported to the master and must be looked for.
bool Canonical(const TtySettings& settings);

}  // namespace vsplink::tty
