// Termios to serial settings and back, as tables of cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/tty/TermiosMapping.h"

// The kernel's flag values, as the mapping uses them.
#include <asm/termbits.h>

namespace vsplink::tty {
namespace {

// Checks the mapping in both directions without a tty or a device: ShowPort turns a port's
// settings into the termios a tty shows, and ChangesFor turns an edited termios into requests to
// the port. Small builders make the ports and the edits, and the requests are compared as one line
// of text, so a request too many fails a case just as a missing one does. The last test joins both
// directions: it applies the requests to a port and expects the settings the new termios was made
// from.
std::string Describe(const PortChanges& changes) {
  std::string text;
  char part[96];
  // A request that is absent adds no text. The order of these blocks is the order the expected
  // strings must use.
  if (changes.BaudRate) {
    std::snprintf(part, sizeof part, "baud=%u ", static_cast<unsigned>(*changes.BaudRate));
    text += part;
  }
  if (changes.LineControl) {
    std::snprintf(part, sizeof part, "line=%u/%u/%u ", changes.LineControl->StopBits,
                  changes.LineControl->Parity, changes.LineControl->WordLength);
    text += part;
  }
  if (changes.Chars) {
    // Only three of the characters are printed; the others have a test of their own, which
    // compares the whole structure.
    std::snprintf(part, sizeof part, "chars=%02X,%02X,%02X ", changes.Chars->EventChar,
                  changes.Chars->XonChar, changes.Chars->XoffChar);
    text += part;
  }
  if (changes.HandFlow) {
    std::snprintf(part, sizeof part, "hand=0x%X/0x%X/%d/%d ",
                  static_cast<unsigned>(changes.HandFlow->ControlHandShake),
                  static_cast<unsigned>(changes.HandFlow->FlowReplace),
                  static_cast<int>(changes.HandFlow->XonLimit),
                  static_cast<int>(changes.HandFlow->XoffLimit));
    text += part;
  }
  // Three states: absent asks nothing of the lines, true takes them down, false raises them.
  if (changes.HangUp) text += *changes.HangUp ? "hangup " : "lines-up ";
  // Each part ends in a space, and the last one goes. The check matters because pop_back on an
  // empty string is undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

// The characters are left at PortSettings' defaults, which is where the 11 and 13 for start and
// stop in the expected texts come from.
PortSettings Port(ULONG rate, SERIAL_LINE_CONTROL line = {STOP_BIT_1, NO_PARITY, 8},
                  SERIAL_HANDFLOW hand = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0}) {
  PortSettings port;
  port.BaudRate = rate;
  port.LineControl = line;
  port.HandFlow = hand;
  return port;
}

// A raw-mode application's view of `port`.
TtySettings RawView(const PortSettings& port) {
  return ShowPort(port, TtySettings{});
}

// Sets the rate code and the numeric speeds together, as the kernel keeps them. With BOTHER the
// code says nothing of the rate and the number alone carries it.
void SetRate(TtySettings& t, uint32_t flag, uint32_t rate) {
  t.cflag = (t.cflag & ~CBAUD) | flag;
  t.ispeed = t.ospeed = rate;
}

struct ChangeCase {
  const char* name;
  PortSettings port;
  // Applied to a copy of what the port shows, so a case names only what the application changes.
  std::function<void(TtySettings&)> edit;
  const char* expected;
};

TEST(TermiosMappingTest, TermiosChangesBecomeOnlyTheRequestsForWhatChanged) {
  // The starting point for switching RTS/CTS off, and for adding XON/XOFF beside it.
  const SERIAL_HANDFLOW rtsCts{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 0,
                               0};
  // The handshake words in hex are sums of flags. RTS/CTS adds 0x8 (CTS) to DTR control's 0x1,
  // giving 0x9, and puts RTS handshake 0x80 in place of RTS control 0x40. XON/XOFF adds 0x1 and
  // 0x2 to the second word, so 0x40 becomes 0x43. DSR sensitivity (0x40) and null stripping (0x8)
  // are kept: 0x49/0x88.
  const ChangeCase cases[] = {
      {"nothing", Port(1200), [](TtySettings&) {}, ""},
      {"echo and output processing only", Port(1200),
       [](TtySettings& t) {
         // Echo and output processing are the tty's own work and have no counterpart on the port.
         t.lflag |= ECHO;
         t.oflag |= OPOST;
       },
       ""},
      {"rate with a constant", Port(1200), [](TtySettings& t) { SetRate(t, B9600, 9600); },
       "baud=9600"},
      {"rate without a constant", Port(1200), [](TtySettings& t) { SetRate(t, BOTHER, 14400); },
       "baud=14400"},
      {"hang-up rate is no rate but a hang-up", Port(1200),
       [](TtySettings& t) { SetRate(t, B0, 0); }, "hangup"},
      {"two stop bits", Port(1200), [](TtySettings& t) { t.cflag |= CSTOPB; }, "line=2/0/8"},
      {"two stop bits on five data bits are one and a half", Port(1200, {STOP_BIT_1, NO_PARITY, 5}),
       [](TtySettings& t) { t.cflag |= CSTOPB; }, "line=1/0/5"},
      {"seven bits even parity", Port(1200),
       [](TtySettings& t) { t.cflag = (t.cflag & ~CSIZE) | CS7 | PARENB; }, "line=0/2/7"},
      {"mark parity", Port(1200), [](TtySettings& t) { t.cflag |= PARENB | PARODD | CMSPAR; },
       "line=0/3/8"},
      {"space parity", Port(1200), [](TtySettings& t) { t.cflag |= PARENB | CMSPAR; },
       "line=0/4/8"},
      {"hardware flow control on", Port(1200), [](TtySettings& t) { t.cflag |= CRTSCTS; },
       "hand=0x9/0x80/0/0"},
      {"hardware flow control off", Port(1200, {STOP_BIT_1, NO_PARITY, 8}, rtsCts),
       [](TtySettings& t) { t.cflag &= ~CRTSCTS; }, "hand=0x1/0x40/0/0"},
      {"software flow control keeps the limits",
       Port(1200, {STOP_BIT_1, NO_PARITY, 8}, {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 100, 200}),
       [](TtySettings& t) { t.iflag |= IXON | IXOFF; }, "hand=0x1/0x43/100/200"},
      {"output flow control beside hardware flow control",
       Port(1200, {STOP_BIT_1, NO_PARITY, 8}, rtsCts), [](TtySettings& t) { t.iflag |= IXON; },
       "hand=0x9/0x81/0/0"},
      {"other handshake bits stay",
       Port(1200, {STOP_BIT_1, NO_PARITY, 8},
            {SERIAL_DTR_CONTROL | SERIAL_DSR_SENSITIVITY,
             SERIAL_RTS_CONTROL | SERIAL_NULL_STRIPPING, 0, 0}),
       [](TtySettings& t) { t.cflag |= CRTSCTS; }, "hand=0x49/0x88/0/0"},
      {"start and stop characters", Port(1200),
       [](TtySettings& t) {
         t.cc[VSTART] = 0x01;
         t.cc[VSTOP] = 0x02;
       },
       "chars=00,01,02"},
      {"all at once", Port(1200),
       [](TtySettings& t) {
         SetRate(t, B57600, 57600);
         t.cflag |= CSTOPB | CRTSCTS;
         // One character changes, but the request carries the whole set: 11 is the old start
         // character, 14 the new stop character.
         t.cc[VSTOP] = 0x14;
       },
       "baud=57600 line=2/0/8 chars=00,11,14 hand=0x9/0x80/0/0"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The unedited view is the baseline that ChangesFor compares with, so it is kept apart from
    // the copy being edited.
    const TtySettings shown = RawView(c.port);
    TtySettings now = shown;
    c.edit(now);
    EXPECT_EQ(Describe(ChangesFor(shown, now, c.port)), c.expected);
  }
  // What the port has already is not asked for again, whatever the tty showed before.
  EXPECT_EQ(Describe(ChangesFor(RawView(Port(1200)), RawView(Port(9600)), Port(9600))), "");

  // Leaving the hang-up rate raises the lines, with a new rate or the port's own.
  const TtySettings hungUp = ShowPort(Port(1200), TtySettings{}, true);
  EXPECT_EQ(hungUp.ospeed, 0u);
  // B0 is zero, so this also demands that no separate input rate is left behind.
  EXPECT_EQ(hungUp.cflag & (CBAUD | CIBAUD), static_cast<uint32_t>(B0));
  EXPECT_EQ(Describe(ChangesFor(hungUp, RawView(Port(9600)), Port(1200), true)),
            "baud=9600 lines-up");
  // The rate returns to the port's own 1200, so only the lines are asked for, with no baud
  // request.
  EXPECT_EQ(Describe(ChangesFor(hungUp, RawView(Port(1200)), Port(1200), true)), "lines-up");
  EXPECT_EQ(Describe(ChangesFor(hungUp, hungUp, Port(1200), true)), "");
  // The lines follow the port's state, not what the tty was shown: a rate set again before the
  // tty showed the hang-up still raises them, and a tty left at the hang-up rate takes them down.
  EXPECT_EQ(Describe(ChangesFor(RawView(Port(1200)), RawView(Port(1200)), Port(1200), true)),
            "lines-up");
  EXPECT_EQ(Describe(ChangesFor(hungUp, hungUp, Port(1200), false)), "hangup");
}

TEST(TermiosMappingTest, CharactersOtherThanStartAndStopStay) {
  PortSettings port = Port(1200);
  // Six different values, so a character moved to the wrong field would show.
  port.Chars = SERIAL_CHARS{0x1A, 0x3F, 0x00, 0x7E, 0x11, 0x13};
  const TtySettings shown = RawView(port);
  TtySettings now = shown;
  now.cc[VSTART] = 0x05;
  const PortChanges changes = ChangesFor(shown, now, port);
  // Fatal, because the comparison below dereferences the optional.
  ASSERT_TRUE(changes.Chars);
  const SERIAL_CHARS expected{0x1A, 0x3F, 0x00, 0x7E, 0x05, 0x13};
  EXPECT_TRUE(SameChars(*changes.Chars, expected));
}

struct ShowCase {
  const char* name;
  PortSettings port;
  // Whether the base has line editing on, which decides if EXTPROC is expected in the result.
  bool canonical;
  uint32_t cflag;  // rate, size, parity, stop bits, CRTSCTS
  uint32_t speed;
  uint32_t iflag;  // IXON, IXOFF
};

TEST(TermiosMappingTest, TheTtyShowsThePortsSettings) {
  // The control bits that belong to the port. CIBAUD is among them though no case sets it, so a
  // leftover input rate code fails the comparison.
  const uint32_t shownBits = CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  const ShowCase cases[] = {
      {"a port as it starts", PortSettings{}, true, B1200 | CS8, 1200, 0},
      {"9600, two stop bits, RTS/CTS",
       Port(9600, {STOP_BITS_2, NO_PARITY, 8},
            {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 0, 0}),
       false, B9600 | CS8 | CSTOPB | CRTSCTS, 9600, 0},
      {"a rate without a constant", Port(14400), false, BOTHER | CS8, 14400, 0},
      {"five bits, one and a half stop bits, even parity",
       Port(300, {STOP_BITS_1_5, EVEN_PARITY, 5}), false, B300 | CS5 | CSTOPB | PARENB, 300, 0},
      {"odd parity", Port(2400, {STOP_BIT_1, ODD_PARITY, 7}), false, B2400 | CS7 | PARENB | PARODD,
       2400, 0},
      {"software flow control",
       Port(1200, {STOP_BIT_1, NO_PARITY, 8},
            {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 0,
             0}),
       true, B1200 | CS8, 1200, IXON | IXOFF},
  };
  for (const ShowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A base full of what the port does not have: all of it must go.
    TtySettings base;
    // CREAD and HUPCL are not the port's and must survive. B110 shifted by IBSHIFT is an input
    // rate code, which has to go or the tty would show two different rates.
    base.cflag = B38400 | (B110 << IBSHIFT) | CS6 | CSTOPB | CRTSCTS | PARENB | CREAD | HUPCL;
    base.iflag = IXON | IXOFF | ICRNL;
    // EXTPROC is set even for the canonical cases, where ShowPort must clear it and not merely
    // refrain from setting it.
    base.lflag = (c.canonical ? ICANON : 0) | ECHO | EXTPROC;
    base.cc[VSTART] = 0x01;
    const TtySettings shown = ShowPort(c.port, base);
    EXPECT_EQ(shown.cflag & shownBits, c.cflag);
    // The complement of the mask: together with the line above, it accounts for every control bit.
    EXPECT_EQ(shown.cflag & ~shownBits, CREAD | HUPCL);
    EXPECT_EQ(shown.ospeed, c.speed);
    EXPECT_EQ(shown.ispeed, c.speed);
    // The base's IXON and IXOFF give way to the port's, while ICRNL, which is the tty's own,
    // stays.
    EXPECT_EQ(shown.iflag, c.iflag | ICRNL);
    EXPECT_EQ(shown.cc[VSTART], c.port.Chars.XonChar);
    EXPECT_EQ(shown.cc[VSTOP], c.port.Chars.XoffChar);
    // EXTPROC only while line editing is off; the rest of the local modes untouched.
    EXPECT_EQ(shown.lflag, (c.canonical ? ICANON : EXTPROC) | ECHO);
  }
}

// An application that sets the termios another port would show gets that port's settings.
TEST(TermiosMappingTest, SettingWhatAnotherPortShowsGivesThatPortsSettings) {
  const SERIAL_HANDFLOW plain{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  const SERIAL_HANDFLOW hardware{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 0,
                                 0};
  const SERIAL_HANDFLOW software{
      SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 0, 0};
  // Only what termios can express, or the round trip could not succeed. One and a half stop bits
  // go with five data bits, because CSTOPB means two at the other sizes, and the limits are all 0,
  // because termios has no place for them.
  const std::vector<PortSettings> ports = {
      Port(1200),
      Port(9600, {STOP_BITS_2, NO_PARITY, 8}, hardware),
      Port(14400, {STOP_BIT_1, NO_PARITY, 8}, software),
      Port(115200, {STOP_BITS_1_5, SPACE_PARITY, 5}, plain),
      Port(300, {STOP_BITS_2, MARK_PARITY, 7},
           {hardware.ControlHandShake, hardware.FlowReplace | SERIAL_AUTO_TRANSMIT, 0, 0}),
  };
  // Each ordered pair, including a port with itself, where nothing may change.
  for (size_t from = 0; from < ports.size(); ++from) {
    for (size_t to = 0; to < ports.size(); ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      PortSettings port = ports[from];
      // A start character of its own for each port (0x11 for the first, 0x15 for the fifth), so
      // that each move between different ports changes the characters too.
      port.Chars.XonChar = static_cast<UCHAR>(0x11 + from);
      PortSettings target = ports[to];
      target.Chars.XonChar = static_cast<UCHAR>(0x11 + to);
      const PortChanges changes = ChangesFor(RawView(port), RawView(target), port);
      // Applies the requests that are present and leaves the rest of the port alone, so a change
      // that ChangesFor missed shows up in the comparison below.
      if (changes.BaudRate) port.BaudRate = *changes.BaudRate;
      if (changes.LineControl) port.LineControl = *changes.LineControl;
      if (changes.Chars) port.Chars = *changes.Chars;
      if (changes.HandFlow) port.HandFlow = *changes.HandFlow;
      EXPECT_TRUE(SamePortSettings(port, target));
      // The same change seen again asks the port for nothing it has already.
      EXPECT_EQ(Describe(ChangesFor(RawView(ports[from]), RawView(target), port)), "");
    }
  }
}

}  // namespace
}  // namespace vsplink::tty
