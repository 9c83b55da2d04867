// The command channel as the driver sees it: the answer to every opcode, refusals, status
// reports and polls on request, drain and purge counts, faults in the answers, and bytes that
// are not frames.
#include <gtest/gtest.h>

#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim::testing {
namespace {

// Drives the simulator's command channel over real TCP connections and compares the answers byte
// for byte as hex text. Most tests walk a table: ExpectAnswer sends a frame and reads the reply,
// then ExpectSettings checks what the device kept, looking only at the keys a row names. Rows
// share one simulator and mostly one connection, so settings and counters carry over and their
// order matters. Text commands passed to Ok change the device's behaviour between frames, and the
// frame log shows what it received.
class CommandChannelTest : public DevsimTest {
 protected:
  // Sends `frame` and reads the answer of `expected`'s length; "" expects no answer at all.
  void ExpectAnswer(TcpClient& client, const Bytes& frame, const std::string& expected) {
    // Names the frame in each failure message, since the same check runs for many rows.
    SCOPED_TRACE(Hex(frame));
    ASSERT_TRUE(client.Send(frame));
    if (expected.empty()) {
      // Silence can only be shown by waiting, so each row without an answer costs about 200 ms.
      EXPECT_EQ(Hex(client.ReadFor(200)), "");
      return;
    }
    // Each byte is two hex digits and a separator, except that the last has no separator: "10 4F
    // 4B" is 8 characters, and (8 + 1) / 3 gives 3 bytes.
    const size_t length = (expected.size() + 1) / 3;
    EXPECT_EQ(Hex(client.Read(length)), expected);
  }
  void ExpectSettings(int port, const std::map<std::string, std::string>& expected) {
    const auto settings = Settings(port);
    for (const auto& [key, value] : expected) {
      auto it = settings.find(key);
      // Stops before the iterator is dereferenced when the device does not report the key.
      ASSERT_NE(it, settings.end()) << key;
      EXPECT_EQ(it->second, value) << key;
    }
  }
};

TEST_F(CommandChannelTest, AnswersEveryOpcodeAndKeepsWhatItCarries) {
  Start({"--extended"});
  TcpClient command = ConnectCommand(1);
  // A frame is opcode, payload length, payload. In opcode 16, 0x0A is 2 (7 data bits) plus 0x08
  // (even), and 0x17 is 3 (8 data bits) plus 0x04 (2 stop bits) plus 0x10 (odd). In opcode 17, bit
  // 0 of the first two bytes is CTS and RTS, bit 1 is DSR and DTR. Wider numbers go low byte
  // first: 90 D0 03 00 is 0x0003D090, or 250000. The opcode 44 row has length 13, 8 fixed bytes
  // and the 5 of "PC-01".
  const struct {
    Bytes frame;
    const char* answer;  // "" when the device sends none
    std::map<std::string, std::string> settings;
  } cases[] = {
      {{16, 2, 6, 0x0A},
       "10 4F 4B",
       {{"baud", "9600"}, {"data-bits", "7"}, {"parity", "even"}, {"stop-bits", "1"}}},
      {{16, 2, 10, 0x17},
       "10 4F 4B",
       {{"baud", "115200"}, {"data-bits", "8"}, {"parity", "odd"}, {"stop-bits", "2"}}},
      {{17, 4, 3, 3, 1, 1},
       "11 4F 4B",
       {{"cts-flow", "1"},
        {"dsr-flow", "1"},
        {"rts-flow", "1"},
        {"dtr-flow", "1"},
        {"auto-transmit", "1"},
        {"auto-receive", "1"}}},
      {{17, 4, 1, 2, 0, 1},
       "11 4F 4B",
       {{"cts-flow", "1"},
        {"dsr-flow", "0"},
        {"rts-flow", "0"},
        {"dtr-flow", "1"},
        {"auto-transmit", "0"},
        {"auto-receive", "1"}}},
      {{18, 2, 1, 0}, "12 4F 4B", {{"dtr", "1"}, {"rts", "0"}}},
      {{19, 0}, "13 03 00 00 00", {{"modem-status-queries", "1"}}},
      {{20, 1, 2}, "14 4F 4B", {{"flushes", "1"}, {"last-flush", "2"}}},
      {{23, 4, 0x90, 0xD0, 0x03, 0x00}, "17 4F 4B", {{"baud", "250000"}}},
      {{24, 2, 0x51, 0x53}, "18 4F 4B", {{"xon", "0x51"}, {"xoff", "0x53"}}},
      {{33, 0}, "21 4F 4B", {{"break", "1"}}},
      {{34, 0}, "22 4F 4B", {{"break", "0"}}},
      {{40, 1, 5}, "", {{"poll-answers", "1"}, {"last-poll-answer", "5"}}},
      {{44, 13, 2, 0x03, 1, 1, 0, 0, 0, 0, 'P', 'C', '-', '0', '1'},
       "2C 03 00 00 00",
       {{"baud", "1200"},
        {"line-control", "0x03"},
        {"dtr", "1"},
        {"rts", "1"},
        {"cts-flow", "0"},
        {"rts-flow", "0"},
        {"computer-name", "PC-01"},
        {"port-inits", "1"}}},
      {{47, 4, 0xE8, 0x03, 0, 0},
       "2F 02 00 00",
       {{"drain-queries", "1"}, {"last-drain-wait", "1000"}}},
      {{48, 1, 1}, "30 4F 4B", {{"fifo", "1"}}},
      {{48, 1, 16}, "30 4F 4B", {{"fifo", "16"}}},
      {{50, 1, 1}, "32 4F 4B", {{"dsr-sensitivity", "1"}}},
      {{51, 0}, "33 4F 4B", {{"xon-xoff-state", "xon"}}},
      {{52, 0}, "34 4F 4B", {{"xon-xoff-state", "xoff"}}},
      {{53, 5, 1, 100, 0, 0, 0},
       "35 04 00 00 00 00",
       {{"purge-reports", "1"}, {"last-purge-side", "1"}, {"last-purge-wait", "100"}}},
      {{54, 0}, "36 4F 4B", {{"purge-ends", "1"}}},
  };
  for (const auto& c : cases) {
    ExpectAnswer(command, c.frame, c.answer);
    ExpectSettings(1, c.settings);
  }
  // Every frame is in the log, in order, as it came.
  const auto logged = LoggedFrames(1);
  // The sizes must agree before the loop uses the same index in both lists.
  ASSERT_EQ(logged.size(), std::size(cases));
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], Hex(cases[i].frame));
}

TEST_F(CommandChannelTest, RefusesRatesAndValuesItCannotTakeAndKeepsItsSettings) {
  Start({"--refuse-baud", "19200,250000"});
  TcpClient command = ConnectCommand(1);
  // The rows build on each other. Baud code 0xFF announces a raw rate and sets raw-baud-pending; a
  // refused raw rate leaves it set, and the accepted 100000 (A0 86 01 00) clears it. Later rows
  // expect that 100000 to survive their refusals. A refused port initialisation still counts in
  // port-inits but changes no other setting, so the line control stays 0x03 although the frame
  // carries 0x0A.
  const struct {
    const char* name;
    Bytes frame;
    const char* answer;
    std::map<std::string, std::string> settings;
  } cases[] = {
      {"refused rate by code", {16, 2, 7, 0x03}, "10 4E 4F", {{"baud", "9600"}}},
      {"refused rate in the port initialisation",
       {44, 10, 7, 0x0A, 1, 1, 0, 0, 0, 0, 'P', 'C'},
       "2C 03 FF FF FF",
       {{"baud", "9600"},
        {"line-control", "0x03"},
        {"dtr", "0"},
        {"computer-name", ""},
        {"port-inits", "1"}}},
      {"rate follows", {16, 2, 0xFF, 0x03}, "10 4F 4B", {{"raw-baud-pending", "1"}}},
      {"refused raw rate",
       {23, 4, 0x90, 0xD0, 0x03, 0x00},
       "17 4E 4F",
       {{"baud", "9600"}, {"raw-baud-pending", "1"}}},
      {"raw rate zero", {23, 4, 0, 0, 0, 0}, "17 4E 4F", {{"baud", "9600"}}},
      {"accepted raw rate",
       {23, 4, 0xA0, 0x86, 0x01, 0x00},
       "17 4F 4B",
       {{"baud", "100000"}, {"raw-baud-pending", "0"}}},
      {"unknown baud code", {16, 2, 19, 0x03}, "10 4E 4F", {{"baud", "100000"}}},
      {"parity code 0x28", {16, 2, 6, 0x28}, "10 4E 4F", {{"baud", "100000"}}},
      {"line control bit 6", {16, 2, 6, 0x43}, "10 4E 4F", {{"line-control", "0x03"}}},
      {"DTR value 2", {18, 2, 2, 0}, "12 4E 4F", {{"dtr", "0"}}},
      {"flow byte 4", {17, 4, 4, 0, 0, 0}, "11 4E 4F", {{"cts-flow", "0"}}},
      {"auto-transmit 2", {17, 4, 0, 0, 2, 0}, "11 4E 4F", {{"auto-transmit", "0"}}},
      {"flush selection 3", {20, 1, 3}, "14 4E 4F", {{"flushes", "1"}}},
      {"FIFO mode 5", {48, 1, 5}, "30 4E 4F", {{"fifo", "16"}}},
      {"port init flag 2",
       {44, 8, 6, 0x03, 1, 2, 0, 0, 0, 0},
       "2C 03 FF FF FF",
       {{"rts", "0"}, {"port-inits", "2"}}},
      // Without the extended commands the device does not know these opcodes.
      {"extended command while off", {50, 1, 1}, "", {{"dsr-sensitivity", "0"}}},
      {"purge while off", {53, 5, 0, 10, 0, 0, 0}, "", {{"purge-reports", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(command, c.frame, c.answer);
    ExpectSettings(1, c.settings);
  }
  // The refusals can be changed at run time.
  Ok("refuse-baud 1 none");
  // Baud code 7 is 19200, the rate refused in the first row, so the same frame now succeeds.
  ExpectAnswer(command, {16, 2, 7, 0x03}, "10 4F 4B");
  ExpectSettings(1, {{"baud", "19200"}});
  const auto log = Ok("log 1");
  // The oldest line belongs to the first row, whose refusal is logged with its reason.
  EXPECT_NE(log[0].find("refused: baud 19200 refused"), std::string::npos) << log[0];
}

TEST_F(CommandChannelTest, StatusReportsAndPollsOnRequest) {
  Start({});
  TcpClient command = ConnectCommand(1);
  // The control reply is the frame that was sent. 0x21 marks the parity error, and in 0x11 the
  // high half holds the inputs that are on and the low half those that changed, here CTS in both.
  EXPECT_EQ(Ok("status 1 cts=1 parity"), std::vector<std::string>{"26 21 11 00"});
  EXPECT_EQ(Hex(command.Read(4)), "26 21 11 00");
  Ok("status 1 dsr=1 dcd=1 hold=cts,xoff framing");
  // CTS is still on from before, so the states are 0xB0 (CTS, DSR and DCD) but only DSR and DCD
  // count as changed, 0x0A; together they give BA. 0x22 marks the framing error and the last byte
  // holds both hold reasons.
  EXPECT_EQ(Hex(command.Read(4)), "26 22 BA 11");
  Ok("status 1 raw 0x21 0x13 0x80");
  EXPECT_EQ(Hex(command.Read(4)), "26 21 13 80");
  // The extended flag rides in every report.
  Ok("extended 1 on");
  Ok("status 1 hold=none");
  // The raw report did not touch the kept inputs: they are still 0xB0, with nothing changed.
  EXPECT_EQ(Hex(command.Read(4)), "26 20 B0 80");

  // Modem inputs without a report show in the modem-line answers.
  Ok("lines 1 cts=0 dsr=1 dcd=0");
  ASSERT_TRUE(command.Send(Bytes{19, 0}));
  // The three value bytes are DSR, CTS and DCD in that order, so DSR alone reads 01 00 00.
  EXPECT_EQ(Hex(command.Read(5)), "13 03 01 00 00");

  Ok("poll 1 5");
  EXPECT_EQ(Hex(command.Read(3)), "27 00 05");
  // The device sends nothing back for opcode 40, so the wait command stands in for an answer
  // before the settings are checked.
  ASSERT_TRUE(command.Send(Bytes{40, 1, 5}));
  Ok("wait 1 40 1 10000");
  ExpectSettings(1, {{"poll-answers", "1"}, {"last-poll-answer", "5"}});
  EXPECT_EQ(LoggedFrames(1).back(), "28 01 05");

  // Nothing to send to: an error, and the request changes nothing on the wire.
  command.Close();
  // The device notices the close some time later; without this wait the requests below could still
  // find a connection.
  ASSERT_TRUE(WaitForPortState(1, "command-peer=none"));
  for (const char* request : {"status 1 cts=1", "poll 1 7", "send 1 command 13 00"}) {
    const ControlResult result = Control(request);
    EXPECT_EQ(result.code, 1) << request;
    EXPECT_NE(result.error.find("command channel not connected"), std::string::npos)
        << result.error;
  }
}

TEST_F(CommandChannelTest, DrainAndPurgeCounts) {
  // Each drain query takes the next count from the list, and the last one then repeats: 40, 40, 0
  // and 0 again. 40 is 0x28.
  Start({"--extended", "--drain", "40,40,0"});
  TcpClient command = ConnectCommand(1);
  const Bytes drain{47, 4, 0xE8, 0x03, 0, 0};
  for (const char* expected : {"2F 02 28 00", "2F 02 28 00", "2F 02 00 00", "2F 02 00 00"}) {
    ExpectAnswer(command, drain, expected);
  }
  // A count above 255 goes low byte first; a new list starts from its beginning.
  Ok("drain 1 300 7");
  // 300 is 0x012C, sent as 2C 01; the 7 after it repeats once the list is used up.
  for (const char* expected : {"2F 02 2C 01", "2F 02 07 00", "2F 02 07 00"}) {
    ExpectAnswer(command, drain, expected);
  }
  Ok("purge 1 10 513");
  // Two counts, each low byte first: 10 is 0A 00 and 513 is 0x0201, sent as 01 02.
  ExpectAnswer(command, {53, 5, 0, 100, 0, 0, 0}, "35 04 0A 00 01 02");
  // Seven queries: four on the first list and three on the second. The purge does not count as
  // one.
  ExpectSettings(1, {{"last-purge-side", "0"}, {"drain-queries", "7"}});
}

TEST_F(CommandChannelTest, RefusesWithholdsAndDelaysAnswersOnRequest) {
  Start({});
  TcpClient command = ConnectCommand(1);
  // A fault with a count wears off after that many answers, while one without a count lasts until
  // "normal", which is why rows that reset come between the others. A refused drain query, opcode
  // 47, gets no answer at all instead of "NO". The setup lines also show that an opcode can be
  // given as a decimal number, a hex number, a name or "all".
  const struct {
    const char* setup;
    Bytes frame;
    std::vector<const char*> answers;  // to the same frame sent again and again
  } cases[] = {
      {"reply 1 17 refuse 1", {17, 4, 1, 0, 0, 0}, {"11 4E 4F", "11 4F 4B", "11 4F 4B"}},
      {"reply 1 CMD_PORT_INIT refuse 2",
       {44, 8, 6, 3, 1, 1, 0, 0, 0, 0},
       {"2C 03 FF FF FF", "2C 03 FF FF FF", "2C 03 00 00 00"}},
      {"reply 1 0x12 withhold 1", {18, 2, 1, 1}, {"", "12 4F 4B"}},
      {"reply 1 47 refuse", {47, 4, 10, 0, 0, 0}, {"", ""}},
      {"reply 1 all normal", {47, 4, 10, 0, 0, 0}, {"2F 02 00 00"}},
      {"reply 1 all withhold", {24, 2, 0x11, 0x13}, {"", ""}},
      {"reply 1 all normal", {24, 2, 0x11, 0x13}, {"18 4F 4B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    Ok(c.setup);
    for (const char* answer : c.answers) ExpectAnswer(command, c.frame, answer);
  }
  // A withheld answer still means the device acted on the command.
  Ok("reply 1 18 withhold 1");
  ExpectAnswer(command, {18, 2, 0, 1}, "");
  ExpectSettings(1, {{"dtr", "0"}, {"rts", "1"}});
  // A refused command changes nothing.
  Ok("reply 1 18 refuse 1");
  ExpectAnswer(command, {18, 2, 1, 0}, "12 4E 4F");
  ExpectSettings(1, {{"dtr", "0"}, {"rts", "1"}});
  // Counted faults that are used up vanish from the port's description, so nothing is left over
  // here.
  EXPECT_NE(Ok("ports")[0].find("faults=none"), std::string::npos);
}

TEST_F(CommandChannelTest, DelayedAnswersKeepCommandOrderButDrainAnswersDoNotWait) {
  Start({});
  TcpClient command = ConnectCommand(1);
  // 600 ms is well above the 150 ms of silence checked next, so an answer that ignored the delay
  // would show up there.
  Ok("delay 1 16 600");
  // The delayed answer is not there early, and the next command's answer waits behind it.
  ASSERT_TRUE(command.Send(Bytes{16, 2, 6, 3, 17, 4, 0, 0, 0, 0}));
  EXPECT_EQ(Hex(command.ReadFor(150)), "");
  // Both answers arrive in command order, although only opcode 16 has a delay of its own.
  EXPECT_EQ(Hex(command.Read(6)), "10 4F 4B 11 4F 4B");
  // A drain answer comes when the device is ready, not behind a delayed ordinary answer.
  ASSERT_TRUE(command.Send(Bytes{16, 2, 6, 3, 47, 4, 0, 0, 0, 0}));
  // The drain query was sent second but is answered first; the delayed answer follows it.
  EXPECT_EQ(Hex(command.Read(4)), "2F 02 00 00");
  EXPECT_EQ(Hex(command.Read(3)), "10 4F 4B");
  // Delays end with the connection: a new one gets no stale answer.
  ASSERT_TRUE(command.Send(Bytes{16, 2, 6, 3}));
  command.Close();
  TcpClient again = ConnectCommand(1);
  // Removes the delay for the new connection, so whatever still came late could only be left from
  // the old one.
  Ok("delay 1 all 0");
  ASSERT_TRUE(again.Send(Bytes{19, 0}));
  EXPECT_EQ(Hex(again.Read(5)), "13 03 00 00 00");
  // Listening for 800 ms outlasts the 600 ms delay of the frame sent before the close, so a stale
  // answer would be caught.
  EXPECT_EQ(Hex(again.ReadFor(800)), "");
}

TEST_F(CommandChannelTest, FramesInPiecesAndSeveralInOneSegment) {
  Start({});
  TcpClient command = ConnectCommand(1);
  const Bytes init{44, 13, 2, 0x03, 1, 1, 0, 0, 0, 0, 'P', 'C', '-', '0', '1'};
  // The pause gives the device time to read each byte by itself, so the frame has to be put
  // together from up to 15 reads.
  for (uint8_t byte : init) {
    ASSERT_TRUE(command.Send(Bytes{byte}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Hex(command.Read(5)), "2C 03 00 00 00");
  // Three frames in one send, of 3, 4 and 3 bytes; each must be cut off by its own length byte and
  // answered with 3 bytes.
  ASSERT_TRUE(command.Send(Bytes{48, 1, 16, 24, 2, 0x11, 0x13, 20, 1, 2}));
  EXPECT_EQ(Hex(command.Read(9)), "30 4F 4B 18 4F 4B 14 4F 4B");
  // The log holds whole frames however the bytes were split: one entry for the 15 single bytes and
  // three for the single send.
  EXPECT_EQ(LoggedFrames(1),
            (std::vector<std::string>{Hex(init), "30 01 10", "18 02 11 13", "14 01 02"}));
}

TEST_F(CommandChannelTest, MalformedBytesCloseTheConnectionAndNothingElse) {
  Start({});
  // Opened once, outside the loop, so that every row proves this same connection outlived the
  // malformed command bytes.
  TcpClient data = ConnectData(1);
  Bytes garbage(300);
  // A fixed pattern keeps the noise the same on every run. It begins with 11 and 48, and its row
  // expects only the general event text.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  // Opcode 16 takes 2 payload bytes, so a length of 3 is malformed in itself. In the mixed row the
  // good query must be answered before the bytes after it close the connection.
  const struct {
    const char* name;
    Bytes bytes;
    const char* answerFirst;  // answer to the good frames before the bad bytes
    const char* event;        // part of the logged event
  } cases[] = {
      {"unknown opcode", {99, 0}, "", "unknown opcode 99"},
      {"status report echoed back", {38, 0x21, 0x13, 0x80}, "", "unknown opcode 38"},
      {"length too long", {16, 3, 6, 3, 0}, "", "payload length 3"},
      {"computer name too long", {44, 41}, "", "payload length 41"},
      {"good frame, then garbage", {19, 0, 0xFF, 0xFF}, "13 03 00 00 00", "unknown opcode 255"},
      {"noise", garbage, "", "malformed command bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new command connection, because the device closes the one that carried the
    // bad bytes.
    TcpClient command = ConnectCommand(1);
    ASSERT_TRUE(command.Send(c.bytes));
    if (*c.answerFirst) {
      EXPECT_EQ(Hex(command.Read(5)), c.answerFirst);
    }
    EXPECT_TRUE(command.WaitClosed());
    const auto log = Ok("log 1 all");
    bool found = false;
    for (const std::string& line : log) {
      // The text must start the line, which ties the reason to the closing of the command channel.
      found = found || (line.rfind("event command channel closed: malformed", 0) == 0 &&
                        line.find(c.event) != std::string::npos);
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(log);
    // Empties the log so that the next row cannot match an event left by this one.
    Ok("clear 1");
    // The port still serves: a new command connection is answered, the data channel stayed.
    TcpClient next = ConnectCommand(1);
    ASSERT_TRUE(next.Send(Bytes{19, 0}));
    EXPECT_EQ(Hex(next.Read(5)), "13 03 00 00 00");
    ASSERT_TRUE(data.Send(std::string("x")));
    EXPECT_EQ(Hex(data.Read(1)), "78");
  }
}

TEST_F(CommandChannelTest, ANewConnectionReplacesTheOldOne) {
  Start({});
  TcpClient first = ConnectCommand(1);
  TcpClient second;
  // Connects while the first connection is still open; the port serves one command connection, and
  // the newest wins.
  ASSERT_EQ(second.Connect(CommandPort(1)), 0);
  EXPECT_TRUE(first.WaitClosed());
  ASSERT_TRUE(second.Send(Bytes{19, 0}));
  EXPECT_EQ(Hex(second.Read(5)), "13 03 00 00 00");
}

TEST_F(CommandChannelTest, LoopbackPlugEchoesAndLoopsTheLines) {
  Start({"--mode", "loopback"});
  TcpClient command = ConnectCommand(1);
  TcpClient data = ConnectData(1);
  // RTS loops to CTS, and DTR to both DSR and DCD. In a report the high half of the third byte is
  // the state and the low half the changes. Opening turns all three on (BB); dropping RTS leaves
  // DSR and DCD on with CTS changed (A1); dropping DTR leaves nothing on with those two changed
  // (0A). The answer comes first and the report follows it, so one read covers both.
  const struct {
    const char* name;
    Bytes frame;
    const char* answer;  // the reply, then the status report of a change
  } cases[] = {
      {"open with DTR and RTS on: every input comes on",
       {44, 8, 6, 3, 1, 1, 0, 0, 0, 0},
       "2C 03 01 01 01 26 20 BB 00"},
      {"RTS off: CTS goes", {18, 2, 1, 0}, "12 4F 4B 26 20 A1 00"},
      {"DTR off: DSR and DCD go", {18, 2, 0, 0}, "12 4F 4B 26 20 0A 00"},
      {"no change: no report", {18, 2, 0, 0}, "12 4F 4B"},
      {"RTS on: CTS comes", {18, 2, 0, 1}, "12 4F 4B 26 20 11 00"},
      {"the query reads the looped lines", {19, 0}, "13 03 00 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(command, c.frame, c.answer);
    // Nothing may follow the expected bytes, which is what proves the row without a change sends
    // no report.
    EXPECT_EQ(Hex(command.ReadFor(100)), "");
  }
  ASSERT_TRUE(data.Send(std::string("plug")));
  EXPECT_EQ(Hex(data.Read(4)), "70 6C 75 67");

  // Out of loopback the lines stay as they are; back in, they follow at once.
  Ok("mode 1 echo");
  ExpectAnswer(command, {18, 2, 1, 1}, "12 4F 4B");
  EXPECT_EQ(Hex(command.ReadFor(100)), "");
  Ok("mode 1 loopback");
  // CTS stayed on through echo mode, so only DSR and DCD change when the plug is back: states 0xB0
  // and changes 0x0A make BA.
  EXPECT_EQ(Hex(command.Read(4)), "26 20 BA 00");
}

}  // namespace
}  // namespace vsp::devsim::testing
