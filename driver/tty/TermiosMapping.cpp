/*
 * Translates between termios flag words and serial port settings in both directions, holding no
 * state. ChangesFor goes from the tty to the port: it takes the termios bits that flipped since
 * the last showing and drops whatever the port already has. ShowPort goes back, writing the port's
 * settings over a copy of the termios. TtyPort keeps what ShowPort yielded as the next call's
 * `shown`, so values that came from the port are not taken for the application's changes.
 */
#include "driver/tty/TermiosMapping.h"

// The kernel's own termios definitions: glibc's <termios.h> lacks termios2 and BOTHER. Never
// include both in one file.
#include <asm/termbits.h>

namespace vsplink::tty {
namespace {

struct RateFlag {
  uint32_t rate;
  uint32_t flag;
};
constexpr RateFlag kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};

// BOTHER makes the kernel take the rate from the numeric field: 250000 is not in the table, so it
// travels in ospeed alone.
uint32_t RateFlagOf(uint32_t rate) {
  for (const RateFlag& entry : kRates) {
    if (entry.rate == rate) return entry.flag;
  }
  return BOTHER;
}

// CSIZE is a two-bit field, so the default case is exactly CS8.
UCHAR WordLengthOf(uint32_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

uint32_t CsizeOf(UCHAR wordLength) {
  switch (wordLength) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// PARODD and CMSPAR count only with PARENB set; under CMSPAR, PARODD picks mark over space.
UCHAR ParityOf(uint32_t cflag) {
  if ((cflag & PARENB) == 0) return NO_PARITY;
  const bool odd = (cflag & PARODD) != 0;
  if (cflag & CMSPAR) return odd ? MARK_PARITY : SPACE_PARITY;
  return odd ? ODD_PARITY : EVEN_PARITY;
}

uint32_t ParityFlagsOf(UCHAR parity) {
  switch (parity) {
    case ODD_PARITY:
      return PARENB | PARODD;
    case EVEN_PARITY:
      return PARENB;
    case MARK_PARITY:
      return PARENB | PARODD | CMSPAR;
    case SPACE_PARITY:
      return PARENB | CMSPAR;
    default:
      return 0;
  }
}

// Two stop bits are one and a half with five data bits, as on a UART.
UCHAR StopBitsOf(uint32_t cflag, UCHAR wordLength) {
  if ((cflag & CSTOPB) == 0) return STOP_BIT_1;
  return wordLength == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
}

bool Changed(uint32_t before, uint32_t after, uint32_t bits) {
  return ((before ^ after) & bits) != 0;
}

}  // namespace

bool SameLineControl(const SERIAL_LINE_CONTROL& a, const SERIAL_LINE_CONTROL& b) {
  return a.StopBits == b.StopBits && a.Parity == b.Parity && a.WordLength == b.WordLength;
}

bool SameHandFlow(const SERIAL_HANDFLOW& a, const SERIAL_HANDFLOW& b) {
  return a.ControlHandShake == b.ControlHandShake && a.FlowReplace == b.FlowReplace &&
         a.XonLimit == b.XonLimit && a.XoffLimit == b.XoffLimit;
}

bool SameChars(const SERIAL_CHARS& a, const SERIAL_CHARS& b) {
  return a.EofChar == b.EofChar && a.ErrorChar == b.ErrorChar && a.BreakChar == b.BreakChar &&
         a.EventChar == b.EventChar && a.XonChar == b.XonChar && a.XoffChar == b.XoffChar;
}

bool SamePortSettings(const PortSettings& a, const PortSettings& b) {
  return a.BaudRate == b.BaudRate && SameLineControl(a.LineControl, b.LineControl) &&
         SameHandFlow(a.HandFlow, b.HandFlow) && SameChars(a.Chars, b.Chars);
}

PortChanges ChangesFor(const TtySettings& shown, const TtySettings& now, const PortSettings& port,
                       bool hungUp) {
  PortChanges changes;

  // With 9600 shown, 115200 now and the port at 9600, the request is 115200; a port already at
  // 115200 gets none.
  if (now.ospeed != shown.ospeed && now.ospeed != 0 && now.ospeed != port.BaudRate) {
    changes.BaudRate = now.ospeed;
  }
  // Measured against the state of the lines, not against `shown`: going from 0 back to 9600 on a
  // port still at 9600 yields HangUp = false and no BaudRate.
  if ((now.ospeed == 0) != hungUp) changes.HangUp = now.ospeed == 0;

  // Starting from the port's own values keeps each field whose termios bits did not flip.
  SERIAL_LINE_CONTROL line = port.LineControl;
  const bool sizeChanged = Changed(shown.cflag, now.cflag, CSIZE);
  if (sizeChanged) line.WordLength = WordLengthOf(now.cflag);
  if (Changed(shown.cflag, now.cflag, PARENB | PARODD | CMSPAR)) line.Parity = ParityOf(now.cflag);
  // The data bits decide what CSTOPB means: going from CS8 to CS5 with CSTOPB left set turns
  // STOP_BITS_2 into STOP_BITS_1_5. The new word length must therefore be in `line` by now.
  if (sizeChanged || Changed(shown.cflag, now.cflag, CSTOPB)) {
    line.StopBits = StopBitsOf(now.cflag, line.WordLength);
  }
  if (!SameLineControl(line, port.LineControl)) changes.LineControl = line;

  if (now.cc[VSTART] != shown.cc[VSTART] || now.cc[VSTOP] != shown.cc[VSTOP]) {
    SERIAL_CHARS chars = port.Chars;
    chars.XonChar = now.cc[VSTART];
    chars.XoffChar = now.cc[VSTOP];
    if (!SameChars(chars, port.Chars)) changes.Chars = chars;
  }

  SERIAL_HANDFLOW hand = port.HandFlow;
  if (Changed(shown.cflag, now.cflag, CRTSCTS)) {
    // The DTR and RTS modes are multi-bit fields, so the old mode is cleared first: RTS control
    // (0x40) ORed with RTS handshake (0x80) would read as transmit toggle (0xC0).
    hand.ControlHandShake &= ~(SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE);
    hand.FlowReplace &= ~SERIAL_RTS_MASK;
    if (now.cflag & CRTSCTS) {
      hand.ControlHandShake |= SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
      hand.FlowReplace |= SERIAL_RTS_HANDSHAKE;
    } else {
      hand.ControlHandShake |= SERIAL_DTR_CONTROL;
      hand.FlowReplace |= SERIAL_RTS_CONTROL;
    }
  }
  if (Changed(shown.iflag, now.iflag, IXON)) {
    hand.FlowReplace = (now.iflag & IXON) ? hand.FlowReplace | SERIAL_AUTO_TRANSMIT
                                          : hand.FlowReplace & ~SERIAL_AUTO_TRANSMIT;
  }
  if (Changed(shown.iflag, now.iflag, IXOFF)) {
    hand.FlowReplace = (now.iflag & IXOFF) ? hand.FlowReplace | SERIAL_AUTO_RECEIVE
                                           : hand.FlowReplace & ~SERIAL_AUTO_RECEIVE;
  }
  if (!SameHandFlow(hand, port.HandFlow)) changes.HandFlow = hand;
  return changes;
}

TtySettings ShowPort(const PortSettings& port, const TtySettings& base, bool hungUp) {
  TtySettings shown = base;
  // Fields must be emptied before the OR below: CS6 left under CS7 would read as CS8. An empty
  // CIBAUD means the input rate follows the output rate.
  shown.cflag &= ~(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  shown.cflag |= RateFlagOf(port.BaudRate) | CsizeOf(port.LineControl.WordLength) |
                 ParityFlagsOf(port.LineControl.Parity);
  // One and a half and two stop bits both show as CSTOPB; StopBitsOf tells them apart again by the
  // word length.
  if (port.LineControl.StopBits != STOP_BIT_1) shown.cflag |= CSTOPB;
  // Only the CTS side decides CRTSCTS. A port with CTS handshake but another RTS mode keeps that
  // mode until the application flips the flag.
  if (port.HandFlow.ControlHandShake & SERIAL_CTS_HANDSHAKE) shown.cflag |= CRTSCTS;
  shown.ispeed = shown.ospeed = port.BaudRate;
  // Comes after the rate was set above, and overrides it; CBAUD also covers the BOTHER bit.
  if (hungUp) {
    shown.cflag &= ~(CBAUD | CIBAUD);  // B0, and the input rate that of the output
    shown.ispeed = shown.ospeed = 0;
  }

  shown.iflag &= ~(IXON | IXOFF);
  if (port.HandFlow.FlowReplace & SERIAL_AUTO_TRANSMIT) shown.iflag |= IXON;
  if (port.HandFlow.FlowReplace & SERIAL_AUTO_RECEIVE) shown.iflag |= IXOFF;
  shown.cc[VSTART] = port.Chars.XonChar;
  shown.cc[VSTOP] = port.Chars.XoffChar;

  // ICANON still has the value from `base`, as nothing above touches lflag.
  if (Canonical(shown)) {
    shown.lflag &= ~EXTPROC;
  } else {
    shown.lflag |= EXTPROC;
  }
  return shown;
}

bool Canonical(const TtySettings& settings) {
  return (settings.lflag & ICANON) != 0;
}

}  // namespace vsplink::tty
