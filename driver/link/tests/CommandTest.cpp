// Commands against devsim: what goes on the wire, and the result codes of both families for
// the replies a device may give.
#include "driver/link/tests/LinkFixture.h"

namespace vsplink::testing {
namespace {

// Runs a command at another baud rate.
LONG WithBaud(PortExtension* port, ULONG baud, LONG (*command)(PortExtension*)) {
  // The rate is put back after the command, so a table row run at 250000 does not change the rows
  // after it.
  const ULONG saved = port->CurrentBaud;
  port->CurrentBaud = baud;
  const LONG result = command(port);
  port->CurrentBaud = saved;
  return result;
}

class CommandTest : public LinkTest {
 protected:
  void StartDevice(std::vector<std::string> args = {}) {
    Start(std::move(args));
    ConnectBoth();
    // Empties devsim's log, so the frames a test reads are those of its own commands.
    Ok("clear 1");
  }
  // Runs `command` while devsim withholds its reply to `opcode`, then sends `reply` (hex) in
  // its place (none when empty).
  LONG WithReply(const std::function<LONG()>& command, int opcode, const std::string& reply) {
    // The order matters: the reply is withheld and the log cleared before the command starts, so
    // the wait below can only be met by this command's frame. The replacement goes out after that
    // frame has arrived and so cannot overtake it. With an empty `reply` the command runs into its
    // own timeout.
    Ok("reply 1 " + std::to_string(opcode) + " withhold 1");
    Ok("clear 1");
    // A value no case expects. It is read after the join, when the caller thread can no longer
    // write it.
    LONG result = 0x7FFF;
    std::thread caller([&] { result = command(); });
    Ok("wait 1 " + std::to_string(opcode) + " 1 10000");
    if (!reply.empty()) Ok("send 1 command " + reply);
    caller.join();
    return result;
  }
};

TEST_F(CommandTest, ReplyCodesOfBothFamilies) {
  StartDevice();
  port()->CurrentBaud = 9600;
  port()->LineControl = {STOP_BIT_1, NO_PARITY, 8};
  auto* p = port();
  // In the replies the first byte is the opcode in hex (10 is 16, 2C is 44), and 4F 4B is "OK".
  // The same kind of bad reply gives a different code in each family: a wrong opcode is -4 for 17
  // but -5 for 16. Status bytes come in the order DSR, CTS, DCD and become 0x20, 0x10 and 0x80, so
  // 01 00 01 gives 0xA0. All FF fails with -7 at 9600, yet reads as all three lines, 0xB0, at
  // 250000.
  const struct {
    const char* name;
    std::function<LONG()> command;
    int opcode;
    const char* reply;  // hex; empty: no reply
    LONG expected;
  } cases[] = {
      {"16 answered O X (family B)", [p] { return SendBaudAndLineControl(p); }, 16, "10 4F 58", -7},
      {"17 answered O X (family A)", [p] { return SendFlowControl(p); }, 17, "11 4F 58", -6},
      {"17 answered by a reply to 16", [p] { return SendFlowControl(p); }, 17, "10 4F 4B", -4},
      {"16 answered N K", [p] { return SendBaudAndLineControl(p); }, 16, "10 4E 4B", -6},
      {"16 answered by a reply to 17", [p] { return SendBaudAndLineControl(p); }, 16, "11 4F 4B",
       -5},
      {"18 answered N K", [p] { return SendModemControl(p); }, 18, "12 4E 4B", -5},
      {"51 answered O X", [p] { return SendXonState(p); }, 51, "33 4F 58", -7},
      {"19 modem lines DSR and DCD", [p] { return QueryModemStatus(p); }, 19, "13 03 01 00 01",
       0xA0},
      {"19 byte 1 not 3", [p] { return QueryModemStatus(p); }, 19, "13 04 00 00 00", -5},
      {"44 all status bytes FF", [p] { return SendPortInit(p); }, 44, "2C 03 FF FF FF", -7},
      {"44 CTS only", [p] { return SendPortInit(p); }, 44, "2C 03 00 01 00", 0x10},
      {"16 for a rate without a code, its 23 unanswered",
       [p] { return WithBaud(p, 250000, SendBaudAndLineControl); }, 23, "", -8},
      {"44 for a rate without a code, its 23 unanswered",
       [p] { return WithBaud(p, 250000, SendPortInit); }, 23, "", -6},
      {"44 for a rate without a code, all status bytes FF",
       [p] { return WithBaud(p, 250000, SendPortInit); }, 44, "2C 03 FF FF FF", 0xB0},
      {"18 without reply (family A)", [p] { return SendModemControl(p); }, 18, "", -2},
      {"54 without reply (family B)", [p] { return EndPurge(p); }, 54, "", -3},
  };
  // Shortened after StartDevice, because connecting uses NetTimeOut as its limit. The rows without
  // a reply then fail quickly. SetCommandTimeout has to follow, as commands wait by the poll count
  // it derives.
  port()->NetTimeOut = 300;
  SetCommandTimeout(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithReply(c.command, c.opcode, c.reply), c.expected);
  }
}

TEST_F(CommandTest, FramesOnTheWireAndDeviceAnswers) {
  StartDevice({"--extended"});
  port()->CurrentBaud = 250000;
  port()->LineControl = {STOP_BIT_1, EVEN_PARITY, 7};
  port()->DtrRtsState = 0x3;
  port()->HandFlow.ControlHandShake = SERIAL_CTS_HANDSHAKE | SERIAL_DTR_HANDSHAKE;
  port()->HandFlow.FlowReplace = SERIAL_AUTO_RECEIVE;
  port()->SpecialChars.XonChar = 0x11;
  port()->SpecialChars.XoffChar = 0x13;
  auto* p = port();
  // A frame is opcode, payload length, payload. The rate 250000 is 0x0003D090 and goes out low
  // byte first as 90 D0 03 00, after a 16 whose rate byte FF says there is no code. Commands
  // without a payload have length 00.
  const struct {
    const char* name;
    std::function<LONG()> command;
    LONG expected;
    std::vector<std::string> frames;
  } cases[] = {
      {"rate without a code: 16 with FF, then 23",
       [p] { return SendBaudAndLineControl(p); },
       0,
       {"10 02 FF 0A", "17 04 90 D0 03 00"}},
      {"flow control", [p] { return SendFlowControl(p); }, 0, {"11 04 01 02 00 01"}},
      {"modem lines", [p] { return SendModemControl(p); }, 0, {"12 02 01 01"}},
      {"XON/XOFF characters", [p] { return SendXonXoffChars(p); }, 0, {"18 02 11 13"}},
      {"break on", [p] { return SendBreak(p, true); }, 0, {"21 00"}},
      {"break off", [p] { return SendBreak(p, false); }, 0, {"22 00"}},
      {"flush both", [p] { return FlushRemote(p, kRemoteBoth); }, 0, {"14 01 02"}},
      {"FIFO enabled", [p] { return SendFifoMode(p); }, 0, {"30 01 10"}},
      {"DSR sensitivity", [p] { return SendDsrSensitivity(p, 1); }, 0, {"32 01 01"}},
      {"set XOFF", [p] { return SendXoffState(p); }, 0, {"34 00"}},
      {"end purge", [p] { return EndPurge(p); }, 0, {"36 00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so the comparison is with the complete list of frames and an extra one
    // fails it too.
    Ok("clear 1");
    EXPECT_EQ(c.command(), c.expected);
    EXPECT_EQ(LoggedFrames(1), c.frames);
  }
  // Invalid line control: nothing is sent.
  Ok("clear 1");
  // 3 is not a stop-bit value, and the 9 data bits further down are above the limit of 8. The log
  // is cleared once before all three calls, so the final check covers each of them.
  port()->LineControl = {3, NO_PARITY, 8};
  EXPECT_EQ(SendBaudAndLineControl(port()), -1);
  EXPECT_EQ(SendPortInit(port()), -1);
  port()->LineControl = {STOP_BITS_2, ODD_PARITY, 9};
  EXPECT_EQ(SendBaudAndLineControl(port()), -1);
  EXPECT_TRUE(LoggedFrames(1).empty());
}

TEST_F(CommandTest, PortInitCarriesTheComputerName) {
  StartDevice();
  std::u16string name = u"PC-0123456789AB";  // 15 characters
  Globals.ComputerName.Buffer = name.data();
  // Length counts bytes, not characters: 15 characters give 30.
  Globals.ComputerName.Length = static_cast<USHORT>(name.size() * 2);
  port()->CurrentBaud = 9600;
  port()->LineControl = {STOP_BIT_1, NO_PARITY, 8};
  const LONG result = SendPortInit(port());
  // Reset before the first check that can leave the test early, because Buffer points into the
  // local `name`.
  Globals.ComputerName = {};
  // Success is not plain 0 here: the result carries the modem line bits.
  EXPECT_GE(result, 0);
  const auto frames = LoggedFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  // Two hex digits and a space per byte, less the last space: 74 characters. The 25 bytes are the
  // opcode, the length and 0x17 = 23 bytes of payload.
  EXPECT_EQ(frames[0].size(), 25u * 3 - 1);  // 25 bytes
  EXPECT_EQ(frames[0].substr(0, 6), "2C 17 ");
}

TEST_F(CommandTest, DrainAndPurgeReports) {
  StartDevice({"--extended"});
  Ok("drain 1 40");
  Ok("purge 1 5 7");
  // The bare port has no current write, so without this flag the query would give up with -3, as
  // it does further down.
  port()->OpenCloseFlags = CLOSE_IN_PROGRESS;
  EXPECT_EQ(QueryTxDrain(port(), 1000, true), 40);
  EXPECT_EQ(port()->WriteBytesInRing, 40u);
  // 2F is 47, and the wait time 1000 is 0x3E8, sent low byte first in four bytes. The purge below
  // puts its direction byte ahead of the same four.
  EXPECT_EQ(LoggedFrames(1).back(), "2F 04 E8 03 00 00");
  ULONG rx = 0, tx = 0;
  EXPECT_EQ(PurgeWithReport(port(), kRemoteTransmit, &rx, &tx, 1000), 0);
  // devsim was told "5 7": the first figure is the transmit count, the second the receive count.
  EXPECT_EQ(tx, 5u);
  EXPECT_EQ(rx, 7u);
  EXPECT_EQ(LoggedFrames(1).back(), "35 05 01 E8 03 00 00");

  // No answer: 1 from the drain query, −4 from the purge, after about their wait time.
  Ok("reply 1 47 withhold");
  Ok("reply 1 53 withhold");
  int64_t start = NowMs();
  EXPECT_EQ(QueryTxDrain(port(), 100, false), 1);
  EXPECT_GE(NowMs() - start, 100);
  start = NowMs();
  EXPECT_EQ(PurgeWithReport(port(), kRemoteReceive, &rx, &tx, 100), -4);
  EXPECT_GE(NowMs() - start, 100);
  // Not closing and no current write: the query gives up.
  port()->OpenCloseFlags = 0;
  EXPECT_EQ(QueryTxDrain(port(), 1000, true), -3);
  // The command channel goes down while waiting.
  port()->OpenCloseFlags = CLOSE_IN_PROGRESS;
  // Counted before the query starts, so a longer log means that this query has reached devsim.
  const size_t framesBefore = LoggedFrames(1).size();
  std::thread closer([this, framesBefore] {
    // The query is out: the driver waits for its answer.
    EXPECT_TRUE(WaitUntil([&] { return LoggedFrames(1).size() > framesBefore; }));
    Ok("close 1 command");
  });
  // Replies to 47 are still withheld, so the query is waiting when the channel closes. It must
  // then return -1 and not the 1 of an expired wait.
  EXPECT_EQ(QueryTxDrain(port(), 5000, true), -1);
  closer.join();
  // Down: nothing can be reserved.
  EXPECT_EQ(QueryTxDrain(port(), 100, true), -2);
  // With the channel down the reservation fails, and these commands of different kinds all report
  // that as -2.
  EXPECT_EQ(PurgeWithReport(port(), kRemoteReceive, &rx, &tx, 100), -2);
  EXPECT_EQ(FlushRemote(port(), kRemoteBoth), -2);
  EXPECT_EQ(SendRawBaud(port(), 1234), -2);
}

constexpr UCHAR kPollValue = 5;

TEST_F(CommandTest, PollAnswerAndCommandsFromSeveralThreadsTakeTurns) {
  StartDevice();
  // 9600 has a code, so each SendBaudAndLineControl is a single frame. A rate without one would
  // add a 23 per round and upset the total of 3 * 20 = 60 counted below.
  port()->CurrentBaud = 9600;
  port()->LineControl = {STOP_BIT_1, NO_PARITY, 8};
  constexpr int kRounds = 20;
  std::thread a([this] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(SendModemControl(port()), 0);
  });
  std::thread b([this] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(SendBaudAndLineControl(port()), 0);
  });
  std::thread c([this] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(SendPollAnswers(port(), &kPollValue, 1));
  });
  a.join();
  b.join();
  c.join();
  // Poll answers get no reply: the last ones may still be on their way.
  Ok("wait 1 40 " + std::to_string(kRounds) + " 10000");
  const auto frames = LoggedFrames(1);
  // Frames mixed together on the wire would be logged as something else, so the total and the
  // exact poll frames show that the threads took turns.
  EXPECT_EQ(frames.size(), 3u * kRounds);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "28 01 05"), kRounds);
}

TEST_F(CommandTest, ReservationFollowsTheCommandTimeout) {
  port()->NetTimeOut = 5000;
  SetCommandTimeout(port());
  // One poll stands for 10 ms: 5000 gives 500, and 9 rounds down to 0.
  EXPECT_EQ(Globals.CommandPollCount, 500u);
  Start({});
  ConnectBoth();
  // Lowered after ConnectBoth, which would otherwise have only 9 ms to connect. With a poll count
  // of 0 the reservation fails even though the channel is connected and free.
  port()->NetTimeOut = 9;
  SetCommandTimeout(port());
  EXPECT_EQ(Globals.CommandPollCount, 0u);
  EXPECT_FALSE(ReserveCommandChannel(port(), CMD_FLUSH));
  port()->NetTimeOut = 500;
  SetCommandTimeout(port());
  EXPECT_TRUE(ReserveCommandChannel(port(), CMD_FLUSH));
  // Held by another command: the next one gives up after about NetTimeOut.
  const int64_t start = NowMs();
  // The holder is this same thread, so a reservation cannot be nested: the second one waits its
  // time out and fails.
  EXPECT_FALSE(ReserveCommandChannel(port(), CMD_BREAK_ON));
  EXPECT_GE(NowMs() - start, 400);
  ReleaseCommandChannel(port());
  // Succeeds after a single release, so the attempt that timed out left nothing held.
  EXPECT_TRUE(ReserveCommandChannel(port(), CMD_BREAK_ON));
  ReleaseCommandChannel(port());
}

TEST(CommandValues, BaudCodesAndLineControl) {
  // 0xFF stands for a rate without a code. Codes do not follow the size of the rate: 921600 is 13,
  // but 150 is 14 and 50 is 18.
  const struct {
    ULONG baud;
    UCHAR code;
  } bauds[] = {{300, 0}, {9600, 6}, {921600, 13}, {150, 14}, {50, 18}, {250000, 0xFF}, {0, 0xFF}};
  for (const auto& b : bauds) EXPECT_EQ(BaudToCode(b.baud), b.code) << b.baud;
  // The low two bits are the data bits less 5, 0x04 means more than one stop bit, and parity adds
  // 0x08 for even, 0x10 odd, 0x18 mark and 0x20 space. Two stop bits, odd, 8 data bits: 0x04 +
  // 0x10 + 0x03 = 0x17. The invalid rows each have one field out of range: 4 data bits, parity 5,
  // stop bits 3.
  const struct {
    SERIAL_LINE_CONTROL line;
    bool valid;
    UCHAR byte;
  } lines[] = {
      {{STOP_BIT_1, EVEN_PARITY, 7}, true, 0x0A},
      {{STOP_BITS_2, ODD_PARITY, 8}, true, 0x17},
      {{STOP_BITS_1_5, SPACE_PARITY, 5}, true, 0x24},
      {{STOP_BIT_1, MARK_PARITY, 6}, true, 0x19},
      {{STOP_BIT_1, NO_PARITY, 4}, false, 0},
      {{STOP_BIT_1, 5, 8}, false, 0},
      {{3, NO_PARITY, 8}, false, 0},
  };
  for (const auto& l : lines) {
    UCHAR byte = 0;
    EXPECT_EQ(LineControlByte(l.line, &byte), l.valid);
    // For a rejected row the output byte is left unchecked.
    if (l.valid) {
      EXPECT_EQ(byte, l.byte);
    }
  }
}

}  // namespace
}  // namespace vsplink::testing
