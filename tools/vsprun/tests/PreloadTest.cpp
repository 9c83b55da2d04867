// The library at work: tty_probe (a program that knows nothing of vsplink) runs under vsprun
// on a pty that a fake host lists as its port COM5, on one it does not list, and on other files.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tools/vsprun/tests/FakeHost.h"
#include "tools/vsprun/tests/Pty.h"
#include "tools/vsprun/tests/RunProgram.h"

namespace vsp::vsprun {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHost;
using testing::ProgramResult;
using testing::Pty;
using testing::RunProgram;
using vsp::testing::TempFolder;

using Lines = std::vector<std::string>;

Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The port behind the claimed pty: line control, modem lines and a transmit queue, and the
// failures a test asks for.
struct PortModel {
  std::mutex mutex;
  std::string line = "8 none";
  int modem = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR;
  std::string modemError;                // non-empty: the answer to every modem request
  bool holdModemWait = false;            // modem-wait never answers
  std::vector<std::string> openAnswers;  // answers to `open`, one each; then "ok"
  int busyLines = 0;                     // line settings answered "the host is busy"
  bool stuck = false;                    // answers nothing at all
};

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host lists the port's tty beside its socket.
    struct stat node {};
    ASSERT_EQ(stat(port_.path().c_str(), &node), 0);
    std::ofstream(dir_.string() + "/ports")
        << major(node.st_rdev) << " " << minor(node.st_rdev) << " COM5 " << port_.path() << "\n";
    RestartHost();
  }

  // A fresh fake host, with no requests recorded yet.
  void RestartHost() {
    host_.reset();
    host_ =
        std::make_unique<FakeHost>(dir_.string() + "/host.sock",
                                   [this](const std::string& request) { return Answer(request); });
  }

  FakeAnswer Answer(const std::string& request) {
    std::istringstream words(request);
    std::string serial, tty, op, arg;
    words >> serial >> tty >> op;
    std::getline(words >> std::ws, arg);
    std::lock_guard lock(model_.mutex);
    if (model_.stuck) return {{}, 0ms, true};
    if (serial == "serial" && tty == "COM5" && op == "open" && arg == port_.path()) {
      if (model_.openAnswers.empty()) return {{"ok"}};
      const std::string answer = model_.openAnswers.front();
      model_.openAnswers.erase(model_.openAnswers.begin());
      return {{answer}};
    }
    if (serial != "serial" || tty != port_.path()) return {{"error not a port of this host"}};
    const auto modemAnswer = [&] {
      return FakeAnswer{{"modem " + std::to_string(model_.modem), "ok"}};
    };
    if (op == "line") {
      if (arg.rfind("5 ", 0) == 0) return {{"error invalid parameter"}};
      if (!arg.empty() && model_.busyLines > 0) {
        --model_.busyLines;
        return {{"error the host is busy"}};
      }
      if (!arg.empty()) model_.line = arg;
      return {{"line " + model_.line + " 1", "ok"}};
    }
    if (op.rfind("modem", 0) == 0 && !model_.modemError.empty()) return {{model_.modemError}};
    if (op == "modem") return modemAnswer();
    const int mask = op.rfind("modem-", 0) == 0 ? std::stoi(arg) : 0;
    if (op == "modem-set") model_.modem = (model_.modem & ~(TIOCM_DTR | TIOCM_RTS)) | mask;
    if (op == "modem-on") model_.modem |= mask;
    if (op == "modem-off") model_.modem &= ~mask;
    if (op == "modem-set" || op == "modem-on" || op == "modem-off") return modemAnswer();
    if (op == "modem-wait") {
      if (model_.holdModemWait) return {{}, 0ms, true};
      model_.modem ^= TIOCM_CTS;
      FakeAnswer answer = modemAnswer();
      answer.delay = 300ms;
      return answer;
    }
    if (op == "outq") return {{"outq 17", "ok"}};
    if (op == "break" || op == "drain") return {{"ok"}};
    return {{"error invalid parameter"}};
  }

  // Runs tty_probe on `device`, under vsprun with the fake host unless `direct`.
  ProgramResult Probe(const std::string& device, const Lines& actions, bool direct = false,
                      const std::string& socket = {}) {
    std::vector<std::string> argv;
    if (!direct) argv = {VSPRUN_PATH, "--socket", socket.empty() ? host_->path() : socket};
    argv.push_back(TTY_PROBE_PATH);
    argv.push_back(device);
    argv.insert(argv.end(), actions.begin(), actions.end());
    return RunProgram(argv, {"LD_PRELOAD="});
  }

  // The requests about the port, with "serial <tty> " left out ("open" for its open).
  Lines PortRequests() {
    Lines requests;
    const std::string prefix = "serial " + port_.path() + " ";
    for (const std::string& request : host_->Requests()) {
      if (request == "serial COM5 open " + port_.path()) {
        requests.push_back("open");
        continue;
      }
      requests.push_back(request.rfind(prefix, 0) == 0 ? request.substr(prefix.size())
                                                       : "other: " + request);
    }
    return requests;
  }

  TempFolder dir_;
  Pty port_;
  Pty other_;
  PortModel model_;
  std::unique_ptr<FakeHost> host_;
};

// Data bits and parity through each interface a program may use: the host hears what the
// program set, the program reads back what it set although the pty forces 8N1. The first
// request is the library asking how the port's open went; the probe reads the settings before
// it changes them.
TEST_F(PreloadTest, DataBitsAndParity) {
  struct Case {
    const char* set;
    const char* get;
    const char* line;   // what the host is told
    const char* shown;  // what the program reads back
  };
  const Case cases[] = {
      {"set:7E1", "get", "7 even", "cs7 parenb"},
      {"set:8N1", "get", "8 none", "cs8"},
      {"ioctl-set:7O1", "ioctl-get", "7 odd", "cs7 parenb parodd"},
      {"set2:6S1", "get2", "6 space", "cs6 parenb cmspar"},
      {"set:8M1", "ioctl-get", "8 mark", "cs8 parenb parodd cmspar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    RestartHost();
    const ProgramResult result = Probe(port_.path(), {c.set, c.get});
    EXPECT_EQ(SplitLines(result.out),
              (Lines{std::string(c.set) + ": ok", std::string(c.get) + ": " + c.shown}))
        << result.err;
    EXPECT_EQ(PortRequests(), (Lines{"open", "line", std::string("line ") + c.line, "line"}));
  }
}

TEST_F(PreloadTest, RefusedLineSettingIsInvalid) {
  const ProgramResult result = Probe(port_.path(), {"set:7E1", "set:5N1", "get"});
  EXPECT_EQ(SplitLines(result.out), (Lines{"set:7E1: ok", "set:5N1: errno 22", "get: cs7 parenb"}))
      << result.err;
}

TEST_F(PreloadTest, ModemLines) {
  const ProgramResult result =
      Probe(port_.path(), {"mget", "mbic:2", "mget", "mbis:6", "mset:0", "mbis:64", "mget"});
  EXPECT_EQ(SplitLines(result.out), (Lines{"mget: 294", "mbic:2: ok", "mget: 292", "mbis:6: ok",
                                           "mset:0: ok", "mbis:64: ok", "mget: 288"}))
      << result.err;
  // CAR cannot be raised by a program: that TIOCMBIS asks nothing.
  EXPECT_EQ(PortRequests(),
            (Lines{"open", "modem", "modem-off 2", "modem", "modem-on 6", "modem-set 0", "modem"}));
}

TEST_F(PreloadTest, ModemErrorsOfTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"error invalid parameter", "errno 22"},
      {"error the device refused (0x1)", "errno 5"},
      {"modem nonsense", "errno 5"},
  };
  for (const auto& [answer, shown] : cases) {
    SCOPED_TRACE(answer);
    model_.modemError = answer;
    const ProgramResult result = Probe(port_.path(), {"mget", "mset:2"});
    EXPECT_EQ(SplitLines(result.out), (Lines{"mget: " + shown, "mset:2: " + shown})) << result.err;
  }
}

TEST_F(PreloadTest, WaitingForModemLines) {
  // Returns when the host answers; a mask without input lines could never return.
  ProgramResult result = Probe(port_.path(), {"miwait:288", "mget", "miwait:6"});
  EXPECT_EQ(SplitLines(result.out), (Lines{"miwait:288: ok", "mget: 262", "miwait:6: errno 22"}))
      << result.err;
  EXPECT_EQ(PortRequests(), (Lines{"open", "modem-wait 288", "modem"}));

  // A signal ends the wait, and the host sees the program give up.
  model_.holdModemWait = true;
  result = Probe(port_.path(), {"miwait-alarm:32"});
  EXPECT_EQ(SplitLines(result.out), (Lines{"miwait-alarm:32: errno 4"})) << result.err;
  EXPECT_TRUE(host_->WaitGaveUp(1, 5s));
}

// The real call comes first (it waits for the pty's output), then the host does the break or
// the drain. Zero means the default 250 ms; tcsendbreak counts milliseconds rounded up to
// tenths, TCSBRKP tenths; the host breaks for at most 10 s.
TEST_F(PreloadTest, BreaksDrainAndQueue) {
  const ProgramResult result =
      Probe(port_.path(),
            {"sbrk", "cbrk", "tcsbrk:0", "tcsbrkp:0", "tcsbrkp:3", "tcsbrkp:500", "tcsbrkp:-1",
             "sendbreak:0", "sendbreak:-5", "sendbreak:250", "tcsbrk:1", "drain", "outq"});
  EXPECT_EQ(SplitLines(result.out),
            (Lines{"sbrk: ok", "cbrk: ok", "tcsbrk:0: ok", "tcsbrkp:0: ok", "tcsbrkp:3: ok",
                   "tcsbrkp:500: ok", "tcsbrkp:-1: errno 22", "sendbreak:0: ok", "sendbreak:-5: ok",
                   "sendbreak:250: ok", "tcsbrk:1: ok", "drain: ok", "outq: 17"}))
      << result.err;
  EXPECT_EQ(PortRequests(), (Lines{"open", "break on", "break off", "break 250", "break 250",
                                   "break 300", "break 10000", "break 250", "break 250",
                                   "break 300", "drain", "drain", "outq"}));
}

// Everything that is not a port's tty behaves exactly as without the library, and never costs a
// request: a pty the host does not list, files that are no ptys, and a pty while no host (and
// no list) is there.
TEST_F(PreloadTest, EverythingElsePassesThrough) {
  const Lines actions = {"get",         "set:7E1", "get",       "ioctl-get", "get2",
                         "mget",        "mbic:2",  "miwait:32", "sbrk",      "tcsbrk:0",
                         "sendbreak:0", "drain",   "outq"};
  const std::string file = dir_.string() + "/plain-file";
  { std::ofstream(file) << "x"; }
  struct Case {
    const char* name;
    std::string device;
    std::string socket;
    Lines requests;
  };
  const Case cases[] = {
      {"pty the host does not list", other_.path(), "", {}},
      {"no tty", "/dev/null", "", {}},
      {"plain file", file, "", {}},
      {"no host", port_.path(), "/nonexistent-vsplink/none.sock", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartHost();
    const ProgramResult direct = Probe(c.device, actions, true);
    const ProgramResult preloaded = Probe(c.device, actions, false, c.socket);
    EXPECT_EQ(preloaded.out, direct.out) << preloaded.err;
    EXPECT_EQ(PortRequests(), c.requests);
  }
  // What the pty itself says, for the record.
  const Lines out = SplitLines(Probe(other_.path(), {"set:8N1", "get", "mget"}).out);
  EXPECT_EQ(out, (Lines{"set:8N1: ok", "get: cs8", "mget: errno 25"}));
}

// Python's termios module calls the C library's functions, its fcntl.ioctl calls ioctl.
TEST_F(PreloadTest, PythonProgram) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script =
      "import fcntl, struct, sys, termios\n"
      "tty = open(sys.argv[1], 'rb+', buffering=0)\n"
      "fd = tty.fileno()\n"
      "a = termios.tcgetattr(fd)\n"
      "a[2] = (a[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB | termios.PARODD\n"
      "termios.tcsetattr(fd, termios.TCSADRAIN, a)\n"
      "c = termios.tcgetattr(fd)[2]\n"
      "print(c & termios.CSIZE == termios.CS7, bool(c & termios.PARENB), bool(c & "
      "termios.PARODD))\n"
      "print(struct.unpack('i', fcntl.ioctl(fd, termios.TIOCMGET, b'\\0' * 4))[0])\n"
      "termios.tcsendbreak(fd, 0)\n"
      "termios.tcdrain(fd)\n";
  const ProgramResult result = RunProgram(
      {VSPRUN_PATH, "--socket", host_->path(), "/usr/bin/python3", "-c", script, port_.path()},
      {"LD_PRELOAD="});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(SplitLines(result.out), (Lines{"True True True", "294"}));
  // Leaving out the reads of the line control (python makes some of its own).
  Lines changes;
  for (const std::string& request : PortRequests()) {
    if (request != "line") changes.push_back(request);
  }
  EXPECT_EQ(changes, (Lines{"open", "line 7 odd", "modem", "break 250", "drain"}));
}

// The open of a port's tty fails as the port's open did; when the host says nothing of it
// (or is still opening, asked again) the open stands, as without the library.
TEST_F(PreloadTest, OpenFailsAsThePortsOpenDid) {
  struct Case {
    Lines answers;
    std::string out;
    size_t requests;
  };
  const Case cases[] = {
      {{"error the port did not open: connection refused"}, "open: errno 111", 1},
      {{"error the port did not open: host unreachable"}, "open: errno 113", 1},
      {{"error the port did not open: timed out"}, "open: errno 110", 1},
      {{"error the port did not open: the device or the link failed (0xC000009A)"},
       "open: errno 5",
       1},
      {{"error the port is still opening", "error the port did not open: connection refused"},
       "open: errno 111",
       2},
      {{"error the port is still opening", "ok"}, "mget: 294", 3},
      {{"error permission denied"}, "mget: 294", 2},
      {{"error the host is busy"}, "mget: 294", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.front());
    RestartHost();
    model_.openAnswers = c.answers;
    const ProgramResult result = Probe(port_.path(), {"mget"});
    EXPECT_EQ(SplitLines(result.out), Lines{c.out}) << result.err;
    EXPECT_EQ(host_->Requests().size(), c.requests);
  }
}

// A busy answer fails that one request; the next one is asked again as ever.
TEST_F(PreloadTest, ABusyHostIsNotRemembered) {
  model_.busyLines = 1;
  const ProgramResult result = Probe(port_.path(), {"set:7E1", "set:7E1", "get"});
  EXPECT_EQ(SplitLines(result.out), (Lines{"set:7E1: errno 5", "set:7E1: ok", "get: cs7 parenb"}))
      << result.err;
  EXPECT_EQ(PortRequests(), (Lines{"open", "line", "line 7 even", "line", "line 7 even", "line"}));
}

// A host that takes requests and never answers: the program's other ttys do not notice it (no
// request is made for them), and each request for the port's tty gives up within a short
// bound, with EIO.
TEST_F(PreloadTest, AStuckHostNeverSlowsOtherTtys) {
  model_.stuck = true;
  const Lines actions = {"get", "ioctl-get", "set:8N1", "get", "mget"};
  const ProgramResult direct = Probe(other_.path(), actions, true);
  const ProgramResult preloaded = Probe(other_.path(), actions);
  EXPECT_EQ(preloaded.out, direct.out) << preloaded.err;
  EXPECT_TRUE(host_->Requests().empty());

  // The open stands after its bound; then each request fails on its own.
  const ProgramResult port = Probe(port_.path(), {"get", "mget"});
  EXPECT_EQ(SplitLines(port.out), (Lines{"get: errno 5", "mget: errno 5"})) << port.err;
  EXPECT_TRUE(host_->WaitGaveUp(3, 10s));
}

}  // namespace
}  // namespace vsp::vsprun
