// Serial control requests against devsim: what each code checks, what it changes in the port, and
// the command frames the device server receives.
#include <gtest/gtest.h>

#include "driver/port/tests/ControlFixture.h"

namespace vsplink::testing {
namespace {

using Frames = std::vector<std::string>;

// Fields go in the order SERIAL_HANDFLOW declares them. The limits default to zero so that a case
// about flags alone can leave them out.
SERIAL_HANDFLOW Hand(ULONG control, ULONG flow, LONG xonLimit = 0, LONG xoffLimit = 0) {
  return SERIAL_HANDFLOW{control, flow, xonLimit, xoffLimit};
}

// The rows share one port, so each starts from the rate the row before left. A refused row is
// therefore compared with the rate queried just ahead of it, not with a constant: once the third
// row succeeds, the later rows must all still read back 250000.
TEST_F(ControlTest, BaudRateGoesToTheDeviceAndStaysWhenRefused) {
  struct Case {
    ULONG rate;
    const char* fault;  // devsim command run first, or none
    NTSTATUS status;
    Frames frames;
  };
  // The 17 frame carries the rate itself in four bytes, low byte first: 14400 is 0x3840, sent as
  // 40 38 00 00, and 250000 is 0x3D090, sent as 90 D0 03 00. The devsim reply commands name a
  // command in decimal, so 16 is the 10 frame and 23 the 17 frame. A withheld answer has to end
  // like a refusal, with STATUS_INVALID_PARAMETER and the old rate kept.
  const Case cases[] = {
      // Rates with a device code go with the line control (8N1: 0x03).
      {9600, nullptr, STATUS_SUCCESS, {"10 02 06 03"}},
      {14400, nullptr, STATUS_SUCCESS, {"17 04 40 38 00 00"}},
      {250000, nullptr, STATUS_SUCCESS, {"17 04 90 D0 03 00"}},
      {0, nullptr, STATUS_INVALID_PARAMETER, {}},
      {19200, "refuse-baud 1 19200", STATUS_INVALID_PARAMETER, {"10 02 07 03"}},
      {57600, "reply 1 16 withhold 1", STATUS_INVALID_PARAMETER, {"10 02 09 03"}},
      {14400, "refuse-baud 1 14400", STATUS_INVALID_PARAMETER, {"17 04 40 38 00 00"}},
      {28800, "reply 1 23 withhold 1", STATUS_INVALID_PARAMETER, {"17 04 80 70 00 00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "rate " << c.rate << " fault " << (c.fault ? c.fault : "none"));
    const ULONG before = Query<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate;
    // The log is emptied before the request and the fault is armed after that, so the frames
    // compared below come from this row's set request alone.
    ClearLog();
    if (c.fault) Devsim(c.fault);
    Request set = ControlWith(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{c.rate});
    ASSERT_TRUE(set.Wait());
    EXPECT_EQ(set.Status(), c.status);
    EXPECT_EQ(set.Information(), 0u);
    EXPECT_EQ(DeviceFrames(), c.frames);
    const ULONG expected = c.status == STATUS_SUCCESS ? c.rate : before;
    EXPECT_EQ(Query<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, expected);
    // A fault left armed would spoil the rows that follow, which reuse the same commands.
    ResetDevsimFaults();
  }
}

TEST_F(ControlTest, LineControlIsCheckedThenSent) {
  struct Case {
    SERIAL_LINE_CONTROL line;  // StopBits, Parity, WordLength
    const char* frame;         // null: refused without a command
  };
  // The last byte packs the settings: word length minus 5 in bits 0 and 1, 4 for more than one
  // stop bit, and the parity from bit 3 up. Even is 0x08, odd 0x10, mark 0x18 and space 0x20, so
  // odd and even are swapped against the Windows numbering and cannot simply be shifted in. With 8
  // bits, odd parity and two stop bits that makes 3 + 4 + 0x10 = 0x17. The refused rows pair 1.5
  // stop bits with 8 data bits, 2 with 5, or step just outside a field's range.
  const Case cases[] = {
      {{STOP_BIT_1, NO_PARITY, 8}, "10 02 02 03"},
      {{STOP_BITS_1_5, NO_PARITY, 5}, "10 02 02 04"},
      {{STOP_BITS_2, ODD_PARITY, 8}, "10 02 02 17"},
      {{STOP_BIT_1, EVEN_PARITY, 7}, "10 02 02 0A"},
      {{STOP_BITS_2, MARK_PARITY, 6}, "10 02 02 1D"},
      {{STOP_BIT_1, SPACE_PARITY, 8}, "10 02 02 23"},
      {{STOP_BITS_1_5, NO_PARITY, 8}, nullptr},
      {{STOP_BITS_2, NO_PARITY, 5}, nullptr},
      {{3, NO_PARITY, 8}, nullptr},
      {{STOP_BIT_1, 5, 8}, nullptr},
      {{STOP_BIT_1, NO_PARITY, 4}, nullptr},
      {{STOP_BIT_1, NO_PARITY, 9}, nullptr},
  };
  for (const Case& c : cases) {
    // The fields are single bytes, which the stream would print as characters without the casts.
    SCOPED_TRACE(::testing::Message() << "stop " << int(c.line.StopBits) << " parity "
                                      << int(c.line.Parity) << " bits " << int(c.line.WordLength));
    const auto before = Query<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
    ClearLog();
    const NTSTATUS status = Run(ControlWith(IOCTL_SERIAL_SET_LINE_CONTROL, c.line));
    EXPECT_EQ(status, c.frame ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DeviceFrames(), c.frame ? Frames{c.frame} : Frames{});
    // A refused row must leave the last accepted setting, so the six refusals are all measured
    // against 8 bits with space parity.
    EXPECT_EQ(Query<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL), c.frame ? c.line : before);
  }

  // A line control the device refuses is not the port's.
  const auto before = Query<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
  // 7 bits with even parity passes the port's own checks, as the table shows, so here the refusal
  // can only come from the device. The setting in force is 8 bits with space parity, so a value
  // stored too early would show in the query.
  Devsim("reply 1 16 refuse 1");
  EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_LINE_CONTROL,
                            SERIAL_LINE_CONTROL{STOP_BIT_1, EVEN_PARITY, 7})),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Query<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL), before);
}

TEST_F(ControlTest, HandflowWithUnknownOrUnsupportedBitsIsRefused) {
  const auto before = Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
  // Each row spoils one thing in an otherwise valid handshake. DCD handshake is a defined flag
  // that this port does not support, SERIAL_DTR_MASK sets both DTR mode bits at once, which is no
  // mode, and the others add a bit that has no meaning in its word.
  const SERIAL_HANDFLOW refused[] = {
      Hand(SERIAL_DCD_HANDSHAKE, SERIAL_RTS_CONTROL),
      Hand(SERIAL_DTR_CONTROL | 0x04, SERIAL_RTS_CONTROL),
      Hand(SERIAL_DTR_CONTROL | 0x80, SERIAL_RTS_CONTROL),
      Hand(SERIAL_DTR_CONTROL | 0x40000000, SERIAL_RTS_CONTROL),
      Hand(SERIAL_DTR_MASK, SERIAL_RTS_CONTROL),
      Hand(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | 0x20),
      Hand(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | 0x100),
  };
  // The log is cleared once and read once after the last refusal, so the single empty comparison
  // covers every refused handshake and also shows that setting the escape character sends nothing.
  ClearLog();
  for (const SERIAL_HANDFLOW& hand : refused) {
    SCOPED_TRACE(::testing::Message() << std::hex << "control 0x" << hand.ControlHandShake
                                      << " flow 0x" << hand.FlowReplace);
    EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, hand)), STATUS_INVALID_PARAMETER);
  }
  // Error-character replacement and the line-status escape exclude each other.
  ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_LSRMST_INSERT, UCHAR{0x1B})), STATUS_SUCCESS);
  // The escape set just above is nonzero, and that alone makes this handshake unacceptable.
  // CharsAndEscapeCharacterRules checks the same rule from the other side, with error replacement
  // set first.
  EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW,
                            Hand(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR))),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(DeviceFrames(), Frames{});
  EXPECT_EQ(Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), before);
  // Both lines are still up: a refused handshake must not move DTR or RTS on its way out.
  EXPECT_EQ(Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS), SERIAL_DTR_STATE | SERIAL_RTS_STATE);

  // The top bits are flags of their own, and the limits have no range.
  const SERIAL_HANDFLOW taken =
      Hand(SERIAL_ERROR_ABORT | SERIAL_DTR_CONTROL, SERIAL_XOFF_CONTINUE, -1, 0x7FFFFFFF);
  // SERIAL_ERROR_ABORT and SERIAL_XOFF_CONTINUE are bit 31 of their words, directly above the bit
  // 30 refused earlier, so a check that masks too much fails here. The limits must come back
  // exactly as given, even -1.
  EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, taken)), STATUS_SUCCESS);
  EXPECT_EQ(Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), taken);
}

TEST_F(ControlTest, HandflowSendsFlowCharactersAndLines) {
  // CTS output handshake, DTR input handshake, DSR sensitivity, RTS on, XON/XOFF on transmit.
  const SERIAL_HANDFLOW hand =
      Hand(SERIAL_CTS_HANDSHAKE | SERIAL_DTR_HANDSHAKE | SERIAL_DSR_SENSITIVITY,
           SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT, 10, 20);
  struct Case {
    bool extended;
    const char* fault;
    Frames frames;
    NTSTATUS status;
  };
  // In the 11 frame the first byte is the CTS output handshake, the second the line that throttles
  // input (2 for DTR here, 1 for RTS in BasicSettingsRoundTrip) and the third XON/XOFF on
  // transmit. The 18 frame gives XON 0x11 and XOFF 0x13; BasicSettingsRoundTrip uses no XON/XOFF
  // and expects no such frame. The 12 frame holds DTR, then RTS. In the last row the remaining
  // frames still go out after the first is refused.
  const Case cases[] = {
      {false, nullptr, {"11 04 01 02 01 00", "18 02 11 13", "12 02 00 01"}, STATUS_SUCCESS},
      {true,
       nullptr,
       {"11 04 01 02 01 00", "18 02 11 13", "32 01 01", "12 02 00 01"},
       STATUS_SUCCESS},
      // The port takes the handshake whatever the device answers; the request says the device
      // did not.
      {false,
       "reply 1 all refuse",
       {"11 04 01 02 01 00", "18 02 11 13", "12 02 00 01"},
       STATUS_IO_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "extended " << c.extended << " fault " << (c.fault ? c.fault : "none"));
    SetExtended(c.extended);
    // Every row starts from plain DTR and RTS control, so DTR is up again and switching to the
    // handshake is a real change each time. This has to succeed, so it runs before the fault is
    // armed, and before the log is cleared of nothing that matters to the row.
    ASSERT_EQ(
        Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, Hand(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL))),
        STATUS_SUCCESS);
    ClearLog();
    if (c.fault) Devsim(c.fault);
    EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, hand)), c.status);
    EXPECT_EQ(DeviceFrames(), c.frames);
    EXPECT_EQ(Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), hand);
    // DTR handshake takes DTR off the application's hands.
    EXPECT_EQ(Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS), SERIAL_RTS_STATE);
    ResetDevsimFaults();
  }
}

TEST_F(ControlTest, RtsBelongsToTheHandshakeWhileItRunsRts) {
  struct Case {
    ULONG rtsMode;
    bool taken;
  };
  // RTS mode 0 leaves the line to the application just as SERIAL_RTS_CONTROL does.
  // SERIAL_TRANSMIT_TOGGLE is both mode bits together, so a test for the handshake bit or for the
  // control bit alone would misjudge one of these rows.
  const Case cases[] = {{0, true},
                        {SERIAL_RTS_CONTROL, true},
                        {SERIAL_RTS_HANDSHAKE, false},
                        {SERIAL_TRANSMIT_TOGGLE, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, Hand(SERIAL_DTR_CONTROL, c.rtsMode))),
              STATUS_SUCCESS);
    for (const bool on : {false, true}) {
      SCOPED_TRACE(::testing::Message() << std::hex << "RTS mode 0x" << c.rtsMode << " set " << on);
      // Under a handshake the port decides the RTS state itself, so the expected value after a
      // refusal is read here instead of assumed.
      const ULONG before = Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS);
      ClearLog();
      const NTSTATUS status = Run(Control(on ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS));
      if (c.taken) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(DeviceFrames(), Frames{on ? "12 02 01 01" : "12 02 01 00"});
        // DTR is 1 and RTS is 2, so with DTR held up throughout the result is 3 with RTS on and 1
        // with it off. The frame likewise repeats DTR as 1, since one command sets both lines.
        EXPECT_EQ(Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS), on ? 3u : 1u);
      } else {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(DeviceFrames(), Frames{});
        EXPECT_EQ(Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS), before);
      }
    }
  }
}

TEST_F(ControlTest, ModemLinesAndBreakFollowTheRequests) {
  struct Step {
    ULONG code;
    const char* frame;
    ULONG lines;  // GET_DTRRTS afterwards
  };
  // The steps depend on their order. Each 12 frame carries both lines, so it shows what the steps
  // before it left: both up at the start, then DTR down (00 01), then RTS down too (00 00), then
  // up one after the other. The round ends with both lines up again, which is where the next round
  // must begin. Break has commands of its own and leaves the two lines alone.
  const Step steps[] = {
      {IOCTL_SERIAL_CLR_DTR, "12 02 00 01", SERIAL_RTS_STATE},
      {IOCTL_SERIAL_CLR_RTS, "12 02 00 00", 0},
      {IOCTL_SERIAL_SET_DTR, "12 02 01 00", SERIAL_DTR_STATE},
      {IOCTL_SERIAL_SET_RTS, "12 02 01 01", SERIAL_DTR_STATE | SERIAL_RTS_STATE},
      {IOCTL_SERIAL_SET_BREAK_ON, "21 00", SERIAL_DTR_STATE | SERIAL_RTS_STATE},
      {IOCTL_SERIAL_SET_BREAK_OFF, "22 00", SERIAL_DTR_STATE | SERIAL_RTS_STATE},
  };
  // Refused or answered, the port's lines change; the request succeeds only when the device
  // took the command.
  for (const char* fault : {"reply 1 all normal", "reply 1 all refuse"}) {
    // The expected status comes from the text of the command, so a new fault in this list that
    // should fail has to end in "refuse".
    const bool refused = std::string(fault).ends_with("refuse");
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::Message() << fault << ": " << step.frame);
      ClearLog();
      Devsim(fault);
      EXPECT_EQ(Run(Control(step.code)), refused ? STATUS_IO_TIMEOUT : STATUS_SUCCESS);
      EXPECT_EQ(DeviceFrames(), Frames{step.frame});
      ResetDevsimFaults();
      // In the refused round this also guards the next step, whose frame is built from the lines
      // the port remembers.
      EXPECT_EQ(Query<ULONG>(IOCTL_SERIAL_GET_DTRRTS), step.lines);
    }
  }
}

// Without extended commands the two requests still succeed but nothing reaches the device. With
// them, XOFF goes out as 34 and XON as 33.
TEST_F(ControlTest, XonXoffStateOnlyWithExtendedCommands) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "extended " << extended);
    SetExtended(extended);
    ClearLog();
    EXPECT_EQ(Run(Control(IOCTL_SERIAL_SET_XOFF)), STATUS_SUCCESS);
    EXPECT_EQ(Run(Control(IOCTL_SERIAL_SET_XON)), STATUS_SUCCESS);
    EXPECT_EQ(DeviceFrames(), (extended ? Frames{"34 00", "33 00"} : Frames{}));
  }
}

TEST_F(ControlTest, CharsAndEscapeCharacterRules) {
  // The last two fields are XonChar and XoffChar. Equal flow characters are refused only while
  // XON/XOFF runs in at least one direction, whereas a clash with the escape character is refused
  // even with flow control off.
  const SERIAL_CHARS same{0, 0, 0, 0, 0x11, 0x11};
  const SERIAL_CHARS escapeAsXon{0, 0, 0, 0x7E, 0x1B, 0x13};
  const SERIAL_CHARS escapeAsXoff{0, 0, 0, 0x7E, 0x11, 0x1B};
  const SERIAL_CHARS plain{0x1A, 0x3F, 0, 0x7E, 0x11, 0x13};
  struct Case {
    ULONG flow;    // FlowReplace of the handshake in force
    UCHAR escape;  // line-status escape in force
    SERIAL_CHARS chars;
    bool taken;
  };
  const Case cases[] = {
      {SERIAL_AUTO_TRANSMIT, 0, same, false},
      {SERIAL_AUTO_RECEIVE, 0, same, false},
      {0, 0, same, true},
      {0, 0x1B, escapeAsXon, false},
      {0, 0x1B, escapeAsXoff, false},
      {0, 0x1B, plain, true},
      {SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 0x1B, plain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flow " << c.flow << " escape " << int(c.escape) << " xon "
                                      << int(c.chars.XonChar) << " xoff " << int(c.chars.XoffChar));
    // The setup order matters. The pair 0x11 and 0x13 is distinct and differs from 0x1B, so it is
    // accepted whatever state the row before left, such as XON and XOFF both 0x11 after the third
    // row. The row's escape goes in last, once the flow characters it must differ from are known.
    ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_CHARS, SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13})),
              STATUS_SUCCESS);
    ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_LSRMST_INSERT, UCHAR{0})), STATUS_SUCCESS);
    ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, Hand(SERIAL_DTR_CONTROL, c.flow))),
              STATUS_SUCCESS);
    ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_LSRMST_INSERT, c.escape)), STATUS_SUCCESS);
    const auto before = Query<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    ClearLog();
    EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_CHARS, c.chars)),
              c.taken ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Query<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS), c.taken ? c.chars : before);
    // The device learns the characters with the next handshake or open.
    EXPECT_EQ(DeviceFrames(), Frames{});
  }

  // The escape character may be neither flow character, nor set under error replacement; 0 is
  // always taken.
  ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_CHARS, plain)), STATUS_SUCCESS);
  struct Escape {
    ULONG flow;
    UCHAR escape;
    bool taken;
  };
  // The flow characters in force are 0x11 and 0x13 from the set just above, which is what the
  // first two rows collide with. 0xFF is taken or refused depending only on error replacement.
  const Escape escapes[] = {{0, 0x11, false},
                            {0, 0x13, false},
                            {0, 0xFF, true},
                            {SERIAL_ERROR_CHAR, 0xFF, false},
                            {SERIAL_ERROR_CHAR, 0, true}};
  for (const Escape& e : escapes) {
    SCOPED_TRACE(::testing::Message() << "flow " << e.flow << " escape " << int(e.escape));
    // The old escape has to go before the handshake is set. The third row leaves 0xFF in force,
    // and with it the fourth row's SERIAL_ERROR_CHAR handshake would be refused before the escape
    // rule was even reached.
    ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_LSRMST_INSERT, UCHAR{0})), STATUS_SUCCESS);
    ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, Hand(SERIAL_DTR_CONTROL, e.flow))),
              STATUS_SUCCESS);
    EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_LSRMST_INSERT, e.escape)),
              e.taken ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    // A refused escape reads as 0 because the row cleared it first, not because the refusal resets
    // it.
    EXPECT_EQ(Locked([&] { return port_->EscapeChar; }), e.taken ? e.escape : 0);
  }
}

TEST_F(ControlTest, TimeoutsAreKeptUnlessReadsCouldNeverEnd) {
  // The first three fields are the read interval, multiplier and constant. MAXULONG in the
  // interval together with just one of the others is still accepted; it takes all three to be
  // refused.
  const SERIAL_TIMEOUTS taken[] = {{1, 2, 3, 4, 5},
                                   {MAXULONG, MAXULONG, 0, 0, 0},
                                   {MAXULONG, 0, MAXULONG, 7, 8},
                                   {0, 0, 0, 0, 0}};
  for (const SERIAL_TIMEOUTS& t : taken) {
    EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_TIMEOUTS, t)), STATUS_SUCCESS);
    EXPECT_EQ(Query<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS), t);
  }
  const SERIAL_TIMEOUTS never{MAXULONG, MAXULONG, MAXULONG, 9, 9};
  EXPECT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_TIMEOUTS, never)), STATUS_INVALID_PARAMETER);
  // The last accepted record is all zeros, so this also shows that the write values of 9 were not
  // stored from the refused request.
  EXPECT_EQ(Query<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS), taken[3]);
}

TEST_F(ControlTest, CommStatusReportsAndClearsLineErrors) {
  Devsim("status 1 parity framing hold=cts,xoff");
  Devsim("sendtext 1 data abc");
  // Status and data arrive on their own time, so both are awaited before the first query. The wait
  // reads the port's error word directly, because a status query would clear the errors it is
  // waiting for.
  ASSERT_TRUE(Eventually([&] { return Locked([&] { return port_->ErrorWord; }) != 0; }));
  ASSERT_TRUE(Eventually([&] { return RxHeld() == 3; }));

  const auto first = Query<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS);
  EXPECT_EQ(first.Errors, SERIAL_ERROR_PARITY | SERIAL_ERROR_FRAMING);
  EXPECT_EQ(first.HoldReasons, SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_XOFF_SENT);
  EXPECT_EQ(first.AmountInInQueue, 3u);
  EXPECT_EQ(first.AmountInOutQueue, 0u);
  EXPECT_FALSE(first.EofReceived);
  EXPECT_FALSE(first.WaitForImmediate);

  // Only the errors are used up by a query. The hold reasons and the queue count describe the
  // present state and must repeat unchanged.
  const auto second = Query<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS);
  EXPECT_EQ(second.Errors, 0u) << "errors are reported once";
  EXPECT_EQ(second.HoldReasons, first.HoldReasons);
  EXPECT_EQ(second.AmountInInQueue, 3u);
}

TEST_F(ControlTest, QueriesReportThePortsState) {
  Devsim("status 1 cts=1 dcd=1");
  Devsim("sendtext 1 data abcde");
  ASSERT_TRUE(Eventually([&] { return RxHeld() == 5; }));
  ASSERT_TRUE(Eventually([&] { return Locked([&] { return port_->ModemStatus; }) != 0; }));
  ASSERT_EQ(Run(SetWaitMask(SERIAL_EV_RXCHAR | SERIAL_EV_CTS)), STATUS_SUCCESS);

  struct Case {
    ULONG code;
    ULONG value;
  };
  // The expected values follow from the setup above: cts=1 and dcd=1 give the two modem bits, the
  // five letters of "abcde" are the receive count, and nothing has been written, so no output is
  // pending.
  const Case cases[] = {
      {IOCTL_SERIAL_GET_MODEMSTATUS, SERIAL_MSR_CTS | SERIAL_MSR_DCD},
      {IOCTL_SERIAL_GET_WAIT_MASK, SERIAL_EV_RXCHAR | SERIAL_EV_CTS},
      {IOCTL_SERIAL_GET_DTRRTS, SERIAL_DTR_STATE | SERIAL_RTS_STATE},
      {IOCTL_SERIAL_CONFIG_SIZE, 0},
      {IOCTL_PORT_QUERY_ID, 1029},
      {IOCTL_PORT_GET_RX_COUNT, 5},
      {IOCTL_PORT_GET_TX_PENDING, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code);
    EXPECT_EQ(Query<ULONG>(c.code), c.value);
  }

  // Reads count received bytes until the statistics are cleared.
  Request read = Read(5);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(Query<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, 5u);
  EXPECT_EQ(Query<ULONG>(IOCTL_PORT_GET_RX_COUNT), 0u);
  EXPECT_EQ(Run(Control(IOCTL_SERIAL_CLEAR_STATS)), STATUS_SUCCESS);
  EXPECT_EQ(Query<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, 0u);

  // These requests are sent without buffers and must still succeed, SERIAL_SET_QUEUE_SIZE
  // included. They complete without a priority boost, unlike the internal requests in the tests
  // below.
  for (const ULONG code :
       {IOCTL_SERIAL_SET_QUEUE_SIZE, IOCTL_SERIAL_RESET_DEVICE, IOCTL_PORT_NOP}) {
    Request request = Control(code);
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    EXPECT_EQ(request.Boost(), IO_NO_INCREMENT);
  }
}

// The record applications parse, by offset.
TEST_F(ControlTest, PropertiesDescribeTheVirtualPort) {
  // The buffer is larger than the record, so the 64 returned is the size of the record and not
  // that of the buffer.
  Request request = Control(IOCTL_SERIAL_GET_PROPERTIES, {}, 80);
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(request.Status(), STATUS_SUCCESS);
  ASSERT_EQ(request.Information(), 64u);
  const Bytes out = request.Output();
  // Values are put together low byte first, so bytes 07 1F at offset 42 read as 0x1F07. The cast
  // to ULONG keeps the later shift by 16 unsigned.
  auto word = [&](size_t at) { return ULONG(out[at] | out[at + 1] << 8); };
  auto dword = [&](size_t at) { return word(at) | word(at + 2) << 16; };
  EXPECT_EQ(word(0), 64u);                          // PacketLength
  EXPECT_EQ(word(2), 2u);                           // PacketVersion
  EXPECT_EQ(dword(4), 1u);                          // ServiceMask
  EXPECT_EQ(dword(8), 0u);                          // Reserved1
  EXPECT_EQ(dword(12), 4096u);                      // MaxTxQueue
  EXPECT_EQ(dword(16), 4096u);                      // MaxRxQueue
  EXPECT_EQ(dword(20), 0x10000000u);                // MaxBaud
  EXPECT_EQ(dword(24), 1u);                         // ProvSubType
  EXPECT_EQ(dword(28), 0xFFu);                      // ProvCapabilities
  EXPECT_EQ(dword(32), 0x7Fu);                      // SettableParams
  EXPECT_EQ(dword(36), 0x10066F7Fu);                // SettableBaud
  EXPECT_EQ(word(40), 0x000Fu);                     // SettableData
  EXPECT_EQ(word(42), 0x1F07u);                     // SettableStopParity
  EXPECT_EQ(dword(44), 4096u);                      // CurrentTxQueue
  EXPECT_EQ(dword(48), 4096u);                      // CurrentRxQueue
  // The OR is zero only if each of the three fields is, so one check is enough.
  EXPECT_EQ(dword(52) | dword(56) | word(60), 0u);  // ProvSpec1, ProvSpec2, ProvChar
}

TEST_F(ControlTest, WaitSentAsksTheDeviceOnceNothingIsLeftHere) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // devsim commands
    ULONG waitMs;
    ULONG sent;
    NTSTATUS status;
    size_t queries;
  };
  // The output tells whether everything was sent, and the status whether the device answered in
  // time. Bytes left with no time to wait is therefore a success with 0, while silence is
  // STATUS_TIMEOUT. "drain 1 7 0" makes the device report 7 and then 0, hence two queries. A late
  // or absent answer must not cause a second query.
  const Case cases[] = {
      {"drained", {}, 0, 1, STATUS_SUCCESS, 1},
      {"device still sending, no time", {"drain 1 5"}, 0, 0, STATUS_SUCCESS, 1},
      {"device drains on the second query", {"drain 1 7 0"}, 5000, 1, STATUS_SUCCESS, 2},
      // The answer comes later than the query's own short wait, but within the caller's time.
      {"late answer", {"delay 1 47 150"}, 5000, 1, STATUS_SUCCESS, 1},
      {"no answer", {"reply 1 47 withhold"}, 300, 0, STATUS_TIMEOUT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    for (const std::string& command : c.setup) Devsim(command);
    const auto start = Clock::now();
    Request wait = ControlDword(IOCTL_PORT_WAIT_SENT, c.waitMs, sizeof(ULONG));
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(wait.Status(), c.status);
    // STATUS_TIMEOUT is not an error code to the I/O manager, so the output is returned in that
    // case too and must be filled in.
    EXPECT_EQ(wait.Information(), sizeof(ULONG));
    EXPECT_EQ(wait.OutputDword(), c.sent);
    const Frames frames = DeviceFrames();
    EXPECT_EQ(frames.size(), c.queries);
    // Only the opcode and length are compared in general; the four argument bytes are checked just
    // for a wait of 0, where they must be zero.
    for (const std::string& frame : frames) EXPECT_EQ(frame.substr(0, 5), "2F 04");
    // A failed size check above does not stop the test, so the empty case is tested before the
    // first frame is used.
    if (c.waitMs == 0 && !frames.empty()) {
      EXPECT_EQ(frames[0], "2F 04 00 00 00 00");
    }
    if (c.status == STATUS_TIMEOUT) {
      // Only the lower bound is checked, since a busy machine can make the wait longer but never
      // shorter.
      EXPECT_GE(ElapsedMs(start), static_cast<int>(c.waitMs));
    }
    ResetDevsimFaults();
  }
}

TEST_F(ControlTest, BasicSettingsRoundTrip) {
  const SERIAL_TIMEOUTS timeouts{1, 2, 3, 4, 5};
  const SERIAL_HANDFLOW hand =
      Hand(SERIAL_CTS_HANDSHAKE | SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 100, 200);
  ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_TIMEOUTS, timeouts)), STATUS_SUCCESS);
  ASSERT_EQ(Run(ControlWith(IOCTL_SERIAL_SET_HANDFLOW, hand)), STATUS_SUCCESS);
  // The value is taken now because the basic settings request overwrites it with 1.
  const ULONG fifo = port_->FIFO;
  ClearLog();

  Request basic = Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, sizeof(SERIAL_BASIC_SETTINGS));
  ASSERT_TRUE(basic.Wait());
  EXPECT_EQ(basic.Status(), STATUS_SUCCESS);
  EXPECT_EQ(basic.Boost(), IO_SERIAL_INCREMENT);
  ASSERT_EQ(basic.Information(), sizeof(SERIAL_BASIC_SETTINGS));
  // This record is the port's only way back: it is handed unchanged to the restore request below.
  // It holds 20 bytes of timeouts, 16 of handshake and two FIFO values of 4, 44 in all, which is
  // why ShortBuffersAreTooSmall uses 43.
  const auto saved = OutputAs<SERIAL_BASIC_SETTINGS>(basic);
  EXPECT_EQ(saved.Timeouts, timeouts);
  EXPECT_EQ(saved.HandFlow, hand);
  EXPECT_EQ(saved.RxFifo, fifo);
  EXPECT_EQ(saved.TxFifo, fifo);
  // Basic: no timeouts, no handshake, FIFO 1; the device hears of the handshake.
  EXPECT_EQ(Query<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS), SERIAL_TIMEOUTS{});
  EXPECT_EQ(Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), SERIAL_HANDFLOW{});
  EXPECT_EQ(port_->FIFO, 1u);
  EXPECT_EQ(DeviceFrames(), Frames{"11 04 00 00 00 00"});

  ClearLog();
  Request restore = Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, BytesOfRecord(saved));
  ASSERT_TRUE(restore.Wait());
  EXPECT_EQ(restore.Status(), STATUS_SUCCESS);
  EXPECT_EQ(restore.Boost(), IO_SERIAL_INCREMENT);
  EXPECT_EQ(restore.Information(), 0u);
  EXPECT_EQ(Query<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS), timeouts);
  EXPECT_EQ(Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), hand);
  EXPECT_EQ(port_->FIFO, fifo);
  EXPECT_EQ(DeviceFrames(), Frames{"11 04 01 01 00 00"});
}

bool wakeCancelled = false;
// A cancel routine is entered with the cancel spin lock held and must release it at the IRQL saved
// in the request. It does not complete the request, so the test still owns it and can look at it
// afterwards.
void WakeCancelRoutine(PDEVICE_OBJECT, PIRP irp) {
  wakeCancelled = true;
  IoReleaseCancelSpinLock(irp->CancelIrql);
}

TEST_F(ControlTest, WaitWakeIsSwitchedAndItsRequestCancelled) {
  Request enable = Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE);
  ASSERT_TRUE(enable.Wait());
  EXPECT_EQ(enable.Status(), STATUS_SUCCESS);
  EXPECT_EQ(enable.Boost(), IO_SERIAL_INCREMENT);
  EXPECT_EQ(Locked([&] { return port_->WaitWakeEnabled; }), 1);

  // A wake request the port holds is cancelled with the switch.
  PIRP wake = IoAllocateIrp(1, FALSE);
  ASSERT_NE(wake, nullptr);
  // The flag outlives the test, so a repeated run would otherwise start with it already true.
  wakeCancelled = false;
  // Cancelling a request that has no cancel routine merely marks it, so without this the flag
  // could not show that the port really cancelled it.
  IoSetCancelRoutine(wake, WakeCancelRoutine);
  Locked([&] { return port_->PendingWakeIrp = wake; });
  EXPECT_EQ(Run(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE)), STATUS_SUCCESS);
  EXPECT_EQ(Locked([&] { return port_->WaitWakeEnabled; }), 0);
  // The port has to drop its pointer, because the request is freed a few lines further on.
  EXPECT_EQ(Locked([&] { return port_->PendingWakeIrp; }), nullptr);
  EXPECT_TRUE(wakeCancelled);
  EXPECT_TRUE(IoIsIrpCancelled(wake));
  IoFreeIrp(wake);

  // Without one it only switches.
  EXPECT_EQ(Run(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE)), STATUS_SUCCESS);
}

TEST_F(ControlTest, ShortBuffersAreTooSmall) {
  struct Case {
    ULONG code;
    ULONG input;
    ULONG output;
    bool internal;
  };
  // Most rows are one byte short of the record they need, such as 15 for the 16 bytes of a
  // handshake. IOCTL_PORT_WAIT_SENT needs a buffer in each direction, so it appears twice, short
  // on one side at a time.
  const Case cases[] = {
      {IOCTL_SERIAL_SET_BAUD_RATE, 3, 0, false},
      {IOCTL_SERIAL_GET_BAUD_RATE, 0, 3, false},
      {IOCTL_SERIAL_SET_LINE_CONTROL, 2, 0, false},
      {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 2, false},
      {IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0, false},
      {IOCTL_SERIAL_SET_TIMEOUTS, 19, 0, false},
      {IOCTL_SERIAL_GET_TIMEOUTS, 0, 19, false},
      {IOCTL_SERIAL_GET_WAIT_MASK, 0, 3, false},
      {IOCTL_SERIAL_SET_WAIT_MASK, 3, 0, false},
      {IOCTL_SERIAL_WAIT_ON_MASK, 0, 3, false},
      {IOCTL_SERIAL_PURGE, 3, 0, false},
      {IOCTL_SERIAL_GET_CHARS, 0, 5, false},
      {IOCTL_SERIAL_SET_CHARS, 5, 0, false},
      {IOCTL_SERIAL_GET_HANDFLOW, 0, 15, false},
      {IOCTL_SERIAL_SET_HANDFLOW, 15, 0, false},
      {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 3, false},
      {IOCTL_SERIAL_GET_COMMSTATUS, 0, 19, false},
      {IOCTL_SERIAL_GET_PROPERTIES, 0, 63, false},
      {IOCTL_SERIAL_GET_DTRRTS, 0, 3, false},
      {IOCTL_SERIAL_LSRMST_INSERT, 0, 0, false},
      {IOCTL_SERIAL_CONFIG_SIZE, 0, 3, false},
      {IOCTL_SERIAL_GET_STATS, 0, 23, false},
      {IOCTL_PORT_QUERY_ID, 0, 3, false},
      {IOCTL_PORT_READ_TO_CHAR, 0, 0, false},
      {IOCTL_PORT_READ_TO_CHAR, 2, 0, false},
      {IOCTL_PORT_GET_TX_PENDING, 0, 3, false},
      {IOCTL_PORT_GET_RX_COUNT, 0, 3, false},
      {IOCTL_PORT_WAIT_SENT, 3, 4, false},
      {IOCTL_PORT_WAIT_SENT, 4, 3, false},
      {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0, 43, true},
      {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, 43, 0, true},
  };
  const auto hand = Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
  ClearLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code << std::dec << " in "
                                      << c.input << " out " << c.output);
    // The input is filled with 0xFF so that a short record applied in part would change the
    // handshake compared at the end.
    const Bytes input(c.input, 0xFF);
    Request request =
        c.internal ? Internal(c.code, input, c.output) : Control(c.code, input, c.output);
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.Status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(request.Information(), 0u);
  }
  EXPECT_EQ(DeviceFrames(), Frames{});
  EXPECT_EQ(Query<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), hand);
}

TEST_F(ControlTest, UnknownCodesAreInvalid) {
  struct Case {
    ULONG code;
    bool internal;
  };
  // The two request paths know different codes: IOCTL_SERIAL_GET_BAUD_RATE works as an ordinary
  // request but is unknown as an internal one.
  const Case cases[] = {
      {IOCTL_SERIAL_XOFF_COUNTER, false},
      {IOCTL_SERIAL_GET_COMMCONFIG, false},
      {IOCTL_SERIAL_SET_COMMCONFIG, false},
      {IOCTL_SERIAL_GET_MODEM_CONTROL, false},
      {IOCTL_SERIAL_SET_MODEM_CONTROL, false},
      {IOCTL_SERIAL_SET_FIFO_CONTROL, false},
      {SerialControlCode(0x801), false},
      {SerialControlCode(0x81F), false},
      {CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), false},
      {SerialControlCode(5), true},
      {IOCTL_SERIAL_GET_BAUD_RATE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << "code 0x" << c.code << " internal " << c.internal);
    // With 64 bytes each way, the refusal comes from the code itself and not from a buffer being
    // too small.
    const Bytes input(64, 0);
    Request request = c.internal ? Internal(c.code, input, 64) : Control(c.code, input, 64);
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.Status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request.Information(), 0u);
  }
}

// Which commands a clearing purge sends depends on FastFlush and the device's extended commands.
TEST_F(ControlTest, PurgeClearsTheDeviceAsFastFlushAndExtendedCommandsSay) {
  // The byte after the length picks the side, 01 for transmit and 00 for receive. The other four
  // are the value 1000 (0x3E8), low byte first.
  const std::string txReport = "35 05 01 E8 03 00 00";
  const std::string rxReport = "35 05 00 E8 03 00 00";
  struct Case {
    ULONG fastFlush;
    bool extended;
    Frames frames;
  };
  // With FastFlush 0 the port handles transmit and then receive, and with extended commands it
  // polls each side before its 36 command. With FastFlush 1 there is no polling: one 36 goes out
  // if extended commands are available, otherwise nothing, and the purge still succeeds.
  const Case cases[] = {
      {0, false, {"14 01 01", "14 01 00"}},
      // Each side is purged until the device reports 0 three times in a row.
      {0, true, {txReport, txReport, txReport, "36 00", rxReport, rxReport, rxReport, "36 00"}},
      {1, false, {}},
      {1, true, {"36 00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "FastFlush " << c.fastFlush << " extended " << c.extended);
    SetExtended(c.extended);
    port_->FastFlush = c.fastFlush;
    ClearLog();
    Request purge = Purge(SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR);
    ASSERT_TRUE(purge.Wait());
    EXPECT_EQ(purge.Status(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceFrames(), c.frames);
  }
}

}  // namespace
}  // namespace vsplink::testing
