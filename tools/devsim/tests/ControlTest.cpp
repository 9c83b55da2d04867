// The control socket and the frame log: bad commands, waits, long lines, the log file, and
// 256 ports served at once.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tools/devsim/Greeting.h"
#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim::testing {
namespace {

// The tests reach the control socket in two ways. The fixture's Control() and Ok() run one command
// through the client mode and hand back its exit code and lines. A raw connection from
// ConnectControl() can also put several lines into one write, leave an answer pending or send a
// line that never ends. Start() has to come first in each test, because it sets the path in
// control_.
class ControlTest : public DevsimTest {
 protected:
  // A raw client of the control socket, for what the client mode cannot do.
  TcpClient ConnectControl() {
    TcpClient client;
    EXPECT_EQ(client.ConnectUnix(control_), 0);
    return client;
  }
  static std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
};

TEST_F(ControlTest, BadCommandsGetAnErrorAndTheConnectionStays) {
  Start({"--ports", "2"});
  const struct {
    const char* command;
    const char* error;  // part of the error line
  } cases[] = {
      {"bogus", "unknown command 'bogus'"},
      {"settings 3", "no port 3 (ports 1 to 2)"},
      {"settings 0", "no port 0"},
      {"settings x", "bad port number 'x'"},
      {"settings", "usage: settings P"},
      {"settings 99999999999999999999", "bad port number"},
      {"status 1 cts=2", "bad cts '2'"},
      {"status 1 hold=cts,foo", "bad hold reason 'foo'"},
      {"status 1 loud", "bad argument 'loud'"},
      {"status 1 raw 1 2", "usage: status P raw B1 B2 B3"},
      {"status 1 raw 1 2 256", "bad byte '256'"},
      {"lines 1 parity", "bad argument 'parity'"},
      {"poll 1 256", "bad poll value '256'"},
      {"reply 1 17 maybe", "bad action 'maybe'"},
      {"reply 1 CMD_NOTHING refuse", "bad opcode 'CMD_NOTHING'"},
      {"delay 1 all 5x", "bad delay '5x'"},
      {"refuse 1 data 0", "duration must be above 0"},
      {"refuse 1 serial on", "bad channel 'serial'"},
      {"unplug soon", "bad duration 'soon'"},
      {"close 1 both gently", "bad argument 'gently'"},
      {"mode 1 loop", "unknown data mode 'loop'"},
      {"mode 1 source:fast", "bad source mode"},
      {"log 1 some", "bad argument 'some'"},
      {"wait 1 nothing", "bad opcode 'nothing'"},
      {"drain 1 65536", "bad count '65536'"},
      {"name 5 1.2.3.4", "the name service is not running"},
      {"secure 5 1", "the secure service is not running"},
      {"extended 1 maybe", "bad switch 'maybe'"},
      // Word counts: too many and too few, and a missing service told before the count.
      {"help me", "usage: help"},
      {"purge 1 2", "usage: purge P TX RX"},
      {"reply 1 all refuse 2 3", "usage: reply P OPCODE|all normal|refuse|withhold [COUNT]"},
      {"name 1 2 3 4", "the name service is not running"},
      {"secure 1", "the secure service is not running"},
      {"search now", "usage: search"},
      {"search", "no video servers answer searches"},
  };
  // One connection carries every case, so a command that made devsim close it would also fail the
  // cases after it.
  TcpClient control = ConnectControl();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(control.Send(std::string(c.command) + "\n"));
    // ReadFor() waits out the 100 ms even when the answer is already there, so a second line sent
    // shortly after the first would be seen too.
    const std::string answer = Text(control.ReadFor(100));
    EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    // The first newline must be the last character. An empty answer would pass here, since npos
    // equals 0 - 1 in size_t, but the prefix check above catches it.
    EXPECT_EQ(answer.find('\n'), answer.size() - 1) << answer;  // one line
  }
  // Nothing of it changed the ports.
  ASSERT_TRUE(control.Send(std::string("ports\r\n")));
  const std::string ports = Text(control.ReadFor(100));
  // The list holds a refused "reply" command with a valid opcode; had it left a fault behind, the
  // port would not show none.
  EXPECT_NE(ports.find("faults=none"), std::string::npos) << ports;
  EXPECT_EQ(ports.substr(ports.size() - 3), "ok\n");
}

TEST_F(ControlTest, WaitHoldsTheAnswerUntilTheFramesCame) {
  Start({});
  TcpClient command = ConnectCommand(1);
  // Times out with how far it got.
  const ControlResult timeout = Control("wait 1 CMD_MODEM_STATUS 1 300");
  // Code 1 is an error told by devsim; 2 would mean that no answer came at all.
  EXPECT_EQ(timeout.code, 1);
  EXPECT_NE(timeout.error.find("timeout: 0 of 1 frames"), std::string::npos) << timeout.error;

  // Lines after a wait are answered after it.
  TcpClient control = ConnectControl();
  // Both lines go out in one write, so the second is there while the wait is still open. "+2" asks
  // for two more frames of opcode 19, which is CMD_MODEM_STATUS (hex 13).
  ASSERT_TRUE(control.Send(std::string("wait 1 19 +2 10000\nextended 1 on\n")));
  EXPECT_EQ(Text(control.ReadFor(200)), "");
  ASSERT_TRUE(command.Send(Bytes{19, 0}));
  EXPECT_EQ(Hex(command.Read(5)), "13 03 00 00 00");
  // One frame of two has come, so neither line may be answered yet.
  EXPECT_EQ(Text(control.ReadFor(200)), "");
  ASSERT_TRUE(command.Send(Bytes{19, 0}));
  // Six bytes are both answers, the wait's and then that of "extended", so Read() returns as soon
  // as the second is complete.
  EXPECT_EQ(Text(control.Read(6)), "ok\nok\n");
  // Counts run from the last clear.
  Ok("wait 1 19 2 100");
  Ok("clear 1");
  // Before the clear a count of 2 was met at once; now even 1 runs into its 100 ms limit.
  EXPECT_EQ(Control("wait 1 19 1 100").code, 1);
}

TEST_F(ControlTest, AnEndlessLineIsRefusedAndClosed) {
  Start({});
  TcpClient control = ConnectControl();
  // No newline is sent, so devsim has to refuse by length alone and cannot wait for the end of the
  // line.
  ASSERT_TRUE(control.Send(std::string(ControlSocket::kMaxLine + 10, 'x')));
  const std::string answer = Text(control.Read(40));
  EXPECT_EQ(answer.rfind("error: line longer than", 0), 0u) << answer;
  // The rest of the error line may still be unread after the 40 bytes; WaitClosed() skips it.
  EXPECT_TRUE(control.WaitClosed());
  Ok("ports");
}

TEST_F(ControlTest, LogFileHasOneLinePerFrameMessageAndEvent) {
  const vsp::testing::TempFolder logs("devsim-log");
  const std::string logFile = (logs / "frames.log").string();
  Start({"--log", logFile, "--name-port", "0", "--name", "3=10.1.2.3"});
  {
    TcpClient command = ConnectCommand(1);
    // Two frames in one write, each an opcode, a length and that many bytes: 44 with 10 bytes, of
    // which the name "P\n" is the last two, then 19 with none.
    ASSERT_TRUE(command.Send(Bytes{44, 10, 6, 3, 1, 0, 0, 0, 0, 0, 'P', '\n', 19, 0}));
    // Two answers of five bytes each, 2C 03 00 00 00 and 13 03 00 00 00.
    EXPECT_EQ(command.Read(10).size(), 10u);
    TcpClient name;
    ASSERT_EQ(name.Connect(namePort_), 0);
    ASSERT_TRUE(name.Send(MakeGreeting(3)));
    EXPECT_EQ(name.Read(8).size(), 8u);
  }
  // The clients closed at the end of the block. Waiting until devsim has noticed makes sure the
  // close event is logged before the file is read.
  ASSERT_TRUE(WaitForPortState(1, "command-peer=none"));
  std::ifstream in(logFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Every line starts with the time since start.
    EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9]+\\.[0-9]{3} "))) << line;
    // The time differs from run to run, so it is cut off and the rest can be compared as a whole.
    lines.push_back(line.substr(line.find(' ') + 1));
  }
  const std::vector<std::string> expected = {
      "port 1 rx 2C 0A 06 03 01 00 00 00 00 00 50 0A | CMD_PORT_INIT baud=9600 line=8N1 dtr=1 "
      "rts=0 cts-flow=0 rts-flow=0 auto-transmit=0 auto-receive=0 computer=\"P\\x0A\"",
      "port 1 tx 2C 03 00 00 00 | CMD_PORT_INIT dsr=0 cts=0 dcd=0",
      "port 1 rx 13 00 | CMD_MODEM_STATUS",
      "port 1 tx 13 03 00 00 00 | CMD_MODEM_STATUS dsr=0 cts=0 dcd=0",
      "name event COM3: 10.1.2.3 (4F 4B 00 00 03 02 01 0A)",
  };
  // Only presence is checked: the order is left open and other lines may stand between these.
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << line << "\nin\n"
        << ::testing::PrintToString(lines);
  }
  // Connect and close are events of the port.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind("port 1 event command channel", 0) == 0;
                          }),
            2);
  // The computer name with its control character stays one line in the settings too.
  EXPECT_EQ(Settings(1)["computer-name"], "P\\x0A");
}

TEST_F(ControlTest, ServesTwoHundredFiftySixPortsAtOnce) {
  // Both ends of the 512 connections live in this process, which takes 1024 descriptors besides
  // the listening sockets, so the limit on open files must allow for that.
  Start({"--ports", "256"});
  std::vector<TcpClient> commands(256), datas(256);
  for (int n = 1; n <= 256; ++n) {
    ASSERT_EQ(commands[n - 1].Connect(CommandPort(n)), 0) << n;
    ASSERT_EQ(datas[n - 1].Connect(DataPort(n)), 0) << n;
  }
  // Connecting, sending and reading are separate loops, so all ports have work pending together
  // instead of being served one by one.
  for (int n = 1; n <= 256; ++n) {
    ASSERT_TRUE(commands[n - 1].Send(Bytes{18, 2, 1, static_cast<uint8_t>(n % 2)}));
    // Low byte first, so each port sends a different pair: port 1 sends 01 00, port 256 sends 00
    // 01. Bytes echoed to the wrong port would show.
    ASSERT_TRUE(datas[n - 1].Send(Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}));
  }
  for (int n = 1; n <= 256; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Hex(commands[n - 1].Read(3)), "12 4F 4B");
    EXPECT_EQ(datas[n - 1].Read(2), (Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}));
  }
  // The frame above carried n % 2, so the even port has rts off and the odd one has it on.
  EXPECT_EQ(Settings(256)["rts"], "0");
  EXPECT_EQ(Settings(255)["rts"], "1");
  EXPECT_EQ(Ok("ports").size(), 256u);
}

}  // namespace
}  // namespace vsp::devsim::testing
