// Applications on COM5's tty (pyserial, or plain file descriptors) against a devsim: settings,
// line editing, flushes, ordering, open failures, closing, and the host's calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/port/Ring.h"
#include "driver/tty/tests/TtyFixture.h"
#include "platform/profile/Profile.h"

namespace vsplink::tty::testing {
namespace {

// Asks `command` until the answer is `expected`; the last answer otherwise.
std::string AskUntil(ClientProcess& client, const std::string& command, const std::string& expected,
                     int timeoutMs = 10000) {
  std::string answer;
  Eventually([&] { return (answer = client.Ask(command)) == expected; }, timeoutMs);
  return answer;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A port without a COM entry starts at 9600,n,8,1.
const char kFirstView[] =
    "rate=9600 cstopb=0 crtscts=0 ixon=0 ixoff=0 icanon=1 extproc=0 vstart=11 vstop=13";

struct SettingsCase {
  const char* name;
  std::vector<std::string> options;           // pyserial's
  std::map<std::string, std::string> device;  // what devsim must have
  std::string view;                           // what tcgetattr shows then
  std::string frame;                          // a frame devsim must have got, if any
};

// Each row opens the tty anew: the tty first shows what the row before left on the port.
TEST_F(TtyTest, SettingsReachTheDeviceAndTheTtyShowsThemBetweenOpens) {
  StartHost({"--refuse-baud", "57600"});
  const SettingsCase cases[] = {
      {"9600, two stop bits, RTS/CTS",
       {"baudrate=9600", "stopbits=2", "rtscts=1"},
       {{"baud", "9600"},
        {"stop-bits", "2"},
        {"cts-flow", "1"},
        {"rts-flow", "1"},
        {"auto-transmit", "0"}},
       "rate=9600 cstopb=1 crtscts=1 ixon=0 ixoff=0 icanon=0 extproc=1 vstart=11 vstop=13",
       "10 02 06 07"},  // opcode 16: rate code 6, line byte 8 bits | two stop bits
      {"a rate without a code, XON/XOFF",
       {"baudrate=14400", "xonxoff=1"},
       {{"baud", "14400"},
        {"stop-bits", "1"},
        {"cts-flow", "0"},
        {"rts-flow", "0"},
        {"auto-transmit", "1"},
        {"auto-receive", "1"}},
       "rate=14400 cstopb=0 crtscts=0 ixon=1 ixoff=1 icanon=0 extproc=1 vstart=11 vstop=13",
       ""},
      {"a rate the device refuses stays the old one",
       {"baudrate=57600"},
       {{"baud", "14400"}, {"auto-transmit", "0"}},
       "rate=14400 cstopb=0 crtscts=0 ixon=0 ixoff=0 icanon=0 extproc=1 vstart=11 vstop=13",
       ""},
      {"115200",
       {"baudrate=115200"},
       {{"baud", "115200"}, {"stop-bits", "1"}},
       "rate=115200 cstopb=0 crtscts=0 ixon=0 ixoff=0 icanon=0 extproc=1 vstart=11 vstop=13",
       ""},
  };

  // Before any change the tty shows the port as it starts.
  std::string before = kFirstView;
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_ptr<ClientProcess> look = Plain();
      ASSERT_EQ(look->ReadLine(), "open");
      const std::string view = look->Ask("view");
      // Line editing is whatever the last application left; the port's settings are what count.
      EXPECT_EQ(view.substr(0, view.find(" icanon")), before.substr(0, before.find(" icanon")));
    }
    ASSERT_TRUE(Eventually([&] { return PeersGone(); }));
    devsim_->Ok("clear 1");

    std::unique_ptr<ClientProcess> client = Serial(c.options);
    ASSERT_EQ(client->ReadLine(), "open");
    auto deviceHasIt = [&] {
      const std::map<std::string, std::string> device = DeviceSettings();
      for (const auto& [key, value] : c.device) {
        if (device.count(key) == 0 || device.at(key) != value) return false;
      }
      return true;
    };
    EXPECT_TRUE(Eventually(deviceHasIt));
    EXPECT_EQ(AskUntil(*client, "view", c.view), c.view);
    for (const auto& [key, value] : c.device) EXPECT_EQ(DeviceSettings()[key], value) << key;
    if (!std::string(c.frame).empty()) {
      const std::vector<std::string> frames = devsim_->LoggedFrames(1);
      EXPECT_NE(std::find(frames.begin(), frames.end(), c.frame), frames.end());
    }
    EXPECT_EQ(client->Ask("quit"), "");
    before = c.view;
  }
  bool refusalLogged = false;
  for (const std::string& line : Log())
    refusalLogged |= line.find("rate 57600") != std::string::npos;
  EXPECT_TRUE(refusalLogged);
}

TEST_F(TtyTest, LineEditingWorksAsOnASerialPortAndRawModeGetsTheBytes) {
  StartHost({"--mode", "sink"});
  std::unique_ptr<ClientProcess> client = Plain();
  ASSERT_EQ(client->ReadLine(), "open");
  EXPECT_EQ(client->Ask("view"), kFirstView);
  ASSERT_TRUE(Eventually([&] { return LinkUp(); }));

  // Line editing keeps termios changes from being reported: they are found all the same.
  ASSERT_EQ(client->Ask("set rate=4800 echo=0"), "set");
  ASSERT_TRUE(Eventually([&] { return DeviceSettings()["baud"] == "4800"; }));
  EXPECT_EQ(client->Ask("view"),
            "rate=4800 cstopb=0 crtscts=0 ixon=0 ixoff=0 icanon=1 extproc=0 vstart=11 vstop=13");

  // DEL erases a character, ^U the line; CR ends it as a newline.
  devsim_->Ok("sendtext 1 data ab\\x7Fc\\x15xyz\\x7Fw\\r");
  EXPECT_EQ(client->Ask("line"), "line b'xyw\\n'");
  devsim_->Ok("sendtext 1 data partial");
  EXPECT_EQ(client->Ask("quiet 0.5"), "quiet");
  devsim_->Ok("sendtext 1 data \\r");
  EXPECT_EQ(client->Ask("line"), "line b'partial\\n'");

  // Raw mode: every byte as it comes, and changes are reported by the tty itself.
  ASSERT_EQ(client->Ask("set icanon=0"), "set");
  const std::string raw =
      "rate=4800 cstopb=0 crtscts=0 ixon=0 ixoff=0 icanon=0 extproc=1 vstart=11 vstop=13";
  EXPECT_EQ(AskUntil(*client, "view", raw), raw);
  devsim_->Ok("sendtext 1 data a\\x7Fb");
  const std::string got = client->Ask("read 3 5");
  EXPECT_TRUE(StartsWith(got, "read 3 ") && EndsWith(got, " hex=617f62")) << got;
  ASSERT_EQ(client->Ask("set rate=19200"), "set");
  ASSERT_TRUE(Eventually([&] { return DeviceSettings()["baud"] == "19200"; }));

  // And back to line editing.
  ASSERT_EQ(client->Ask("set icanon=1"), "set");
  const std::string cooked =
      "rate=19200 cstopb=0 crtscts=0 ixon=0 ixoff=0 icanon=1 extproc=0 vstart=11 vstop=13";
  EXPECT_EQ(AskUntil(*client, "view", cooked), cooked);
  devsim_->Ok("sendtext 1 data q\\x7Fr\\r");
  EXPECT_EQ(client->Ask("line"), "line b'r\\n'");
}

TEST_F(TtyTest, FlushesBecomePurges) {
  StartHost({}, [&] { SetPortValue("FastFlush", 0); });
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_EQ(client->Ask("echo 100"), "echo ok");
  devsim_->Ok("clear 1");
  // Discarding input clears the device's receive buffer, discarding output its transmit buffer.
  ASSERT_EQ(client->Ask("flush in"), "flushed");
  ASSERT_TRUE(
      Eventually([&] { return devsim_->LoggedFrames(1) == std::vector<std::string>{"14 01 00"}; }));
  ASSERT_EQ(client->Ask("flush out"), "flushed");
  ASSERT_TRUE(Eventually([&] {
    return devsim_->LoggedFrames(1) == std::vector<std::string>{"14 01 00", "14 01 01"};
  }));
  EXPECT_EQ(client->Ask("echo 100"), "echo ok");
}

// Notes, at the moment the port takes `rate`, how many bytes had been moved into its TxRing and
// how many were still to be sent.
class RateWatcher {
 public:
  RateWatcher(PortExtension* port, ULONG rate) : port_(port), rate_(rate) {
    Sample(&ignored_, &movedBefore_, &ignored_);
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        ULONG now = 0, moved = 0, unsent = 0;
        Sample(&now, &moved, &unsent);
        if (now == rate_) {
          moved_ = moved - movedBefore_;
          unsent_ = unsent;
          changed_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // Waits for the change; false when it did not come.
  bool Wait() {
    thread_.join();
    return changed_;
  }
  ULONG moved() const { return moved_; }  // since the watcher started
  ULONG unsent() const { return unsent_; }

 private:
  // The rate first: once it shows the new one, no byte is added to the port, so the counts read
  // just after are those of the moment of the change.
  void Sample(ULONG* rate, ULONG* moved, ULONG* unsent) {
    KIRQL irql;
    KeAcquireSpinLock(&port_->ControlLock, &irql);
    *rate = port_->CurrentBaud;
    KeReleaseSpinLock(&port_->ControlLock, irql);
    IoAcquireCancelSpinLock(&irql);
    *moved = port_->PerfStats.TransmittedCount;
    *unsent = RingCount(&port_->TxRing) + port_->WriteLength;
    IoReleaseCancelSpinLock(irql);
  }

  PortExtension* port_;
  ULONG rate_;
  ULONG ignored_ = 0, movedBefore_ = 0, moved_ = 0, unsent_ = 0;
  bool changed_ = false;
  std::thread thread_;
};

// The hang-up rate takes DTR and RTS down and shows as 0 until the program sets a rate again. A
// tty closed at that rate keeps the lines down when it is opened again.
TEST_F(TtyTest, TheHangUpRateTakesTheModemLinesDown) {
  StartHost({"--mode", "sink"});
  auto lines = [&](const std::string& state) {
    return Eventually([&] {
      std::map<std::string, std::string> settings = DeviceSettings();
      return settings["dtr"] == state && settings["rts"] == state;
    });
  };
  std::unique_ptr<ClientProcess> client = Plain();
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_TRUE(Live(*client));
  ASSERT_TRUE(lines("1"));

  ASSERT_EQ(client->Ask("set rate=0"), "set");
  EXPECT_TRUE(lines("0"));
  EXPECT_TRUE(StartsWith(client->Ask("view"), "rate=0 "));
  ASSERT_EQ(client->Ask("set rate=9600"), "set");
  EXPECT_TRUE(lines("1"));
  EXPECT_EQ(DeviceSettings()["baud"], "9600");
  EXPECT_TRUE(StartsWith(client->Ask("view"), "rate=9600 "));

  // A handshake set while hung up does not raise DTR.
  ASSERT_EQ(client->Ask("set rate=0"), "set");
  ASSERT_TRUE(lines("0"));
  devsim_->Ok("clear 1");
  ASSERT_EQ(client->Ask("set crtscts=1"), "set");
  // The new handshake raises the lines in passing; DTR goes down again at once (RTS is the
  // handshake's).
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> frames = devsim_->LoggedFrames(1);
    return !frames.empty() && frames.back() == "12 02 00 01";
  }));
  ASSERT_EQ(client->Ask("set crtscts=0"), "set");
  EXPECT_TRUE(lines("0"));
  ASSERT_EQ(client->Ask("close"), "closed");
  ASSERT_TRUE(Eventually([&] { return PeersGone(); }));
  client = Plain();
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_TRUE(Live(*client));
  EXPECT_TRUE(lines("0"));
  EXPECT_TRUE(StartsWith(client->Ask("view"), "rate=0 "));
  ASSERT_EQ(client->Ask("set rate=9600"), "set");
  EXPECT_TRUE(lines("1"));
}

// A change undone while the port is still taking it is undone on the port as well.
TEST_F(TtyTest, AChangeUndoneWhileThePortTakesItIsUndoneThere) {
  StartHost({"--mode", "sink"});
  std::unique_ptr<ClientProcess> client = Plain();
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_TRUE(Live(*client));
  // The port holds the new rate while it waits for the device's answer.
  devsim_->Ok("delay 1 16 300");
  RateWatcher watcher(port_, 9600);
  ASSERT_EQ(client->Ask("set rate=9600"), "set");
  ASSERT_TRUE(watcher.Wait());
  ASSERT_EQ(client->Ask("set rate=1200"), "set");
  ASSERT_TRUE(Eventually([&] { return DeviceSettings()["baud"] == "9600"; }));
  EXPECT_TRUE(Eventually([&] { return DeviceSettings()["baud"] == "1200"; }));
}

// A raw-mode program that writes and then changes the rate: the tty reports the change ahead
// of the bytes still buffered, yet every byte written before it has been sent to the device by
// the time the port takes the new rate.
TEST_F(TtyTest, SettingsChangesReachThePortAfterTheDataBeforeThem) {
  StartHost({"--mode", "sink"});
  // At the port's recorded rate, which it takes at its open: each rate below is a change.
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  for (ULONG rate : {19200u, 38400u, 4800u}) {
    SCOPED_TRACE(rate);
    RateWatcher watcher(port_, rate);
    ASSERT_TRUE(StartsWith(client->Ask("write 65536"), "wrote 65536"));
    ASSERT_EQ(client->Ask("set baudrate=" + std::to_string(rate)), "set");
    ASSERT_TRUE(watcher.Wait());
    EXPECT_EQ(watcher.moved(), 65536u);
    EXPECT_EQ(watcher.unsent(), 0u);
    EXPECT_TRUE(Eventually([&] { return DeviceSettings()["baud"] == std::to_string(rate); }));
  }

  // A device that still has bytes of its own to send gets the new rate once it reports them
  // sent, as a drain before the change would have it.
  devsim_->Ok("clear 1");
  devsim_->Ok("drain 1 100 100 100 0");
  ASSERT_TRUE(StartsWith(client->Ask("write 1000"), "wrote 1000"));
  ASSERT_EQ(client->Ask("set baudrate=57600"), "set");
  devsim_->Ok("wait 1 16 1 10000");
  EXPECT_EQ(devsim_->Opcodes(1), (std::vector<int>{47, 47, 47, 47, 16}));
}

// With line editing on, the tty does not report termios changes: a change is looked for before
// every write, so that what the program writes after it goes out at the new rate.
TEST_F(TtyTest, LineEditingProgramsGetTheirChangeBeforeTheDataAfterIt) {
  StartHost({"--mode", "sink"});
  std::unique_ptr<ClientProcess> client = Plain();
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_EQ(client->Ask("set echo=0"), "set");  // nothing goes out but what the test writes
  ASSERT_TRUE(Live(*client));
  // The port holds the new rate while it waits for the device's answer: time to look.
  devsim_->Ok("delay 1 16 300");
  auto transmitted = [&] {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const ULONG count = port_->PerfStats.TransmittedCount;
    IoReleaseCancelSpinLock(irql);
    return count;
  };
  for (ULONG rate : {2400u, 4800u, 19200u}) {
    SCOPED_TRACE(rate);
    RateWatcher watcher(port_, rate);
    const ULONG before = transmitted();
    ASSERT_EQ(client->Ask("set rate=" + std::to_string(rate)), "set");
    ASSERT_TRUE(StartsWith(client->Ask("write 100"), "wrote 100"));
    ASSERT_TRUE(watcher.Wait());
    EXPECT_EQ(watcher.moved(), 0u);
    // Gone out before the next change.
    ASSERT_TRUE(Eventually([&] { return transmitted() - before >= 100; }));
  }
  // All of it went out (output processing turns each newline into two bytes).
  EXPECT_TRUE(Eventually([&] { return std::stoul("0" + DataCounter("received")) >= 300; }));
}

// pyserial clears its input right after its open, while the port is still opening: that must not
// clear what the device sends once the port is open.
TEST_F(TtyTest, FlushesFromBeforeThePortWasOpenClearNothingNewer) {
  StartHost({"--mode", "source:0:100000"});
  devsim_->Ok("delay 1 44 500");  // the port's open waits for the device's answer
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  EXPECT_EQ(client->Ask("source 100000 20"), "source ok");
}

TEST_F(TtyTest, UnreachableServerHangsTheTtyUpAndTheSamePathOpensLater) {
  StartHost({});
  devsim_->Ok("refuse 1 both on");

  // pyserial fails in its open or at its first read: never a silent success, never a hang.
  std::string before = LinkTarget();
  {
    std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
    std::string answer = client->ReadLine();
    if (answer == "open") answer = client->Ask("read 10 20");
    EXPECT_TRUE(StartsWith(answer, "error")) << answer;
  }
  // Each time a fresh tty at the same path.
  EXPECT_NE(LinkTarget(), before);
  before = LinkTarget();
  {
    std::unique_ptr<ClientProcess> client = Plain();
    ASSERT_EQ(client->ReadLine(), "open");
    const std::string answer = client->Ask("read 10 20");
    EXPECT_TRUE(StartsWith(answer, "error")) << answer;
    const std::string written = client->Ask("write 10");
    EXPECT_TRUE(StartsWith(written, "error")) << written;
  }
  EXPECT_NE(LinkTarget(), before);
  EXPECT_TRUE(std::filesystem::exists(devDir_ / "COM5"));

  devsim_->Ok("refuse 1 both off");
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  EXPECT_EQ(client->Ask("echo 1000"), "echo ok");
}

// A serial port forgets at its last close what nobody read: a program that closes the tty and
// opens it again at once (pyserial clearing its input on the way) reads nothing of its first
// session, whether those bytes waited in the tty or were still on their way from the device.
// The host learns of the close from the slave's inotify events, within about a millisecond;
// a sanitizer slows that reaction past the client's immediate reopen, so the test runs only in
// the plain build.
TEST_F(TtyTest, NothingOfAClosedSessionIsReadAfterTheNextOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "timing of the host's reaction to a close: plain build only";
#endif
  StartHost({});
  for (const bool echoArrived : {true, false}) {
    SCOPED_TRACE(echoArrived ? "the echo waits unread in the tty" : "the echo is on its way");
    std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
    ASSERT_EQ(client->ReadLine(), "open");
    ASSERT_TRUE(StartsWith(client->Ask("write 3000"), "wrote 3000"));
    if (echoArrived) {
      ASSERT_EQ(client->Ask("quiet 10"), "readable");
    }
    ASSERT_EQ(client->Ask("reopen"), "reopened");
    EXPECT_EQ(client->Ask("read 6000 1"), "read 0 crc=00000000 hex=");
    // The new session carries data as usual.
    EXPECT_EQ(client->Ask("echo 100"), "echo ok");
    client->Ask("quit");
    EXPECT_EQ(client->Wait(10000), 0);
    ASSERT_TRUE(Eventually([&] { return PeersGone(); }));
  }
}

// A port's first open gives it the settings its COM entry records, as commands after the open
// sequence (which stays at the port's starting rate); the tty shows them from the start.
TEST_F(TtyTest, AFreshPortTakesTheSettingsRecordedForIt) {
  profile_ = vsp::profile::Profile::PathInRoot(root());
  ASSERT_TRUE(vsp::profile::Profile(profile_).WriteString("Ports", "COM5:", "19200,e,7,2,p"));
  StartHost({});
  std::unique_ptr<ClientProcess> client = Plain();
  ASSERT_EQ(client->ReadLine(), "open");
  EXPECT_TRUE(StartsWith(client->Ask("view"), "rate=19200 cstopb=1 crtscts=1 ixon=0 ixoff=0"));
  ASSERT_TRUE(Live(*client));
  const std::map<std::string, std::string> device = DeviceSettings();
  EXPECT_EQ(device.at("baud"), "19200");
  EXPECT_EQ(device.at("data-bits"), "7");
  EXPECT_EQ(device.at("parity"), "even");
  EXPECT_EQ(device.at("stop-bits"), "2");
  EXPECT_EQ(device.at("cts-flow"), "1");
  // The port initialisation at 1200 (rate code 2) first, the recorded rate (code 7) after it.
  const std::vector<std::string> frames = devsim_->LoggedFrames(1);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(StartsWith(frames[0], "2C ")) << frames[0];
  const auto rate = std::find_if(frames.begin(), frames.end(), [](const std::string& frame) {
    return StartsWith(frame, "10 02 07 ");
  });
  EXPECT_NE(rate, frames.end());
  client->Ask("quit");
}

TEST_F(TtyTest, ClosingTheTtyClosesThePortAndTheLink) {
  StartHost({});
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_EQ(client->Ask("echo 100"), "echo ok");
  EXPECT_TRUE(LinkUp());
  ASSERT_EQ(client->Ask("close"), "closed");
  EXPECT_TRUE(Eventually([&] { return PeersGone(); }));
  EXPECT_TRUE(Eventually([&] { return port_->PortOpen == 0; }));
  client->Ask("quit");
  EXPECT_EQ(client->Wait(10000), 0);
}

TEST_F(TtyTest, ReleaseBeforeRemovalClosesTheHeldPortAndStopEndsEveryTty) {
  StartHost({});
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_EQ(client->Ask("echo 100"), "echo ok");

  // The host lets go of COM5 before removing it: the application sees the tty hang up.
  ttys_->Release(pdos_.at(0));
  EXPECT_TRUE(StartsWith(client->Ask("read 1 20"), "error"));
  EXPECT_EQ(port_->PortOpen, 0);
  EXPECT_TRUE(Eventually([&] { return PeersGone(); }));
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(devDir_ / "COM5", error));
  EXPECT_TRUE(ttys_->Ttys().empty());
}

// Attached late, the front end takes on the port that runs already; the port's removal ends its
// tty and link.
TEST_F(TtyTest, TtysFollowThePortsLinks) {
  RunDevsim({});
  Boot();
  ttys_ = std::make_unique<TtyFrontEnd>(devDir_);
  ttys_->Attach();
  ASSERT_EQ(ttys_->Ttys().size(), 1u);
  EXPECT_EQ(ttys_->Ttys().at("COM5"), LinkTarget());
  {
    std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
    ASSERT_EQ(client->ReadLine(), "open");
    EXPECT_EQ(client->Ask("echo 100"), "echo ok");
  }
  ASSERT_TRUE(Eventually([&] { return port_->PortOpen == 0; }));
  ASSERT_EQ(Remove(pdos_.at(0)), STATUS_SUCCESS);
  EXPECT_TRUE(ttys_->Ttys().empty());
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(devDir_ / "COM5", error)));
}

TEST_F(TtyTest, StopHangsUpAndClosesEveryPort) {
  StartHost({});
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_EQ(client->Ask("echo 100"), "echo ok");
  ttys_->Stop();
  EXPECT_TRUE(StartsWith(client->Ask("read 1 20"), "error"));
  EXPECT_EQ(port_->PortOpen, 0);
  EXPECT_TRUE(Eventually([&] { return PeersGone(); }));
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(devDir_ / "COM5", error));
}

}  // namespace
}  // namespace vsplink::tty::testing
