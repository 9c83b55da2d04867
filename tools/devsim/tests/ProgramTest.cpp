// devsim as a program: its command line, its start and stop, and the client mode, run as a
// separate process the way scripts use it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempFolder.h"
#include "tools/devsim/Options.h"
#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim::testing {
namespace {

// Runs the devsim binary and judges it by what a script would see: exit code, stdout, stderr and
// the files it leaves. RunDevsim goes through the shell, waits for the end and returns an Outcome;
// Server forks a copy that keeps running, so a test can reach it over TCP and drive it with
// further RunDevsim calls on its control socket. A test reads the ready lines before anything
// else, because they carry the ports the system picked. The options test differs: it calls
// ParseOptions inside this process.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

using vsp::testing::TempFolder;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs devsim to its end with `args` (a shell word list).
Outcome RunDevsim(const TempFolder& dir, const std::string& args) {
  // The paths are quoted here, but `args` is split by the shell, so a caller quotes any path it
  // puts in there. Each run overwrites "out" and "err" in `dir`, so one folder serves many runs in
  // turn.
  const std::string command = "'" DEVSIM_PATH "' " + args + " </dev/null >'" + dir.string() +
                              "/out' 2>'" + dir.string() + "/err'";
  const int status = std::system(command.c_str());
  Outcome outcome;
  // std::system returns a wait status, not an exit code. A shell that did not exit normally, or a
  // call that failed, becomes -1, a code no test here expects.
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = ReadFile(dir.string() + "/out");
  outcome.err = ReadFile(dir.string() + "/err");
  return outcome;
}

// A devsim server running in the background; its stdout is read until "ready".
class Server {
 public:
  // When the pipe cannot be made, both members stay -1: the destructor then has nothing to undo,
  // and ReadyLines polls a descriptor that poll ignores until its deadline passes.
  explicit Server(const std::vector<std::string>& args) {
    int pipeFds[2];
    // With O_CLOEXEC both pipe ends close in the child at exec, while the copy that dup2 puts on
    // stdout stays open. Once the parent has closed its own write end, devsim's stdout is what
    // keeps the pipe open, so its exit shows up as end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], STDOUT_FILENO);
      // The array points into `args` instead of copying it, which holds until execv replaces the
      // process. execv needs the program name first and a null pointer last.
      std::vector<char*> argv{const_cast<char*>(DEVSIM_PATH)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(DEVSIM_PATH, argv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
  }
  ~Server() {
    // Wait sets pid_ to -1 once it has reaped the process. The check matters because kill(-1)
    // would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The lines up to and with "ready"; empty when devsim ended or took too long.
  std::vector<std::string> ReadyLines() {
    // Output can arrive in pieces that split a line, so the text is gathered over all reads and
    // searched as a whole.
    std::string text;
    const int64_t deadline = NowMs() + 10000;
    while (NowMs() < deadline) {
      pollfd entry{out_, POLLIN, 0};
      // The short poll brings the loop back to its deadline check even when devsim prints nothing.
      if (::poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      // Zero means end of file: devsim ended before it was ready. The lines read so far are
      // dropped, so callers need only test for an empty result.
      if (got <= 0) return {};
      text.append(buffer, static_cast<size_t>(got));
      if (text.find("ready\n") != std::string::npos) return Lines(text);
    }
    return {};
  }
  // Waits for the process to end; its exit code, or -1.
  int Wait(int timeoutMs = 10000) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the process still runs, which leads to the sleep
      // below instead of blocking past the deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The system may reuse the number of a reaped process, so it is forgotten here and the
        // destructor cannot kill a stranger.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a timeout pid_ is kept, so the destructor still kills and reaps the process. The
    // caller cannot tell this -1 from a death by signal.
    return -1;
  }
  // Call this only while the process has not been reaped: after a successful Wait pid_ is -1,
  // which kill takes as a whole group of processes.
  void Signal(int signal) { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The TCP port of "ADDR:PORT" in `word`.
uint16_t PortOf(const std::string& word) {
  return static_cast<uint16_t>(std::stoi(word.substr(word.rfind(':') + 1)));
}

// Runs of blanks count as one separator, so no word is empty and a blank line gives no words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(OptionsTest, PortNumbersFollowTheBasesAndMayNotOverlap) {
  const ParsedOptions sixteen = ParseOptions({"--ports", "16"});
  ASSERT_TRUE(sixteen.options) << sixteen.error;
  const auto& ports = sixteen.options->simulator.ports;
  ASSERT_EQ(ports.size(), 16u);
  // The default bases lie 16 apart, so 16 ports just fit: data on 950 to 965, commands on 966 to
  // 981. A 17th data port would be 950 + 16 = 966, already the command port of port 1.
  EXPECT_EQ(ports[0].dataPort, 950);
  EXPECT_EQ(ports[0].commandPort, 966);
  EXPECT_EQ(ports[15].dataPort, 965);
  EXPECT_EQ(ports[15].commandPort, 981);
  const ParsedOptions seventeen = ParseOptions({"--ports", "17"});
  EXPECT_FALSE(seventeen.options);
  EXPECT_NE(seventeen.error.find("TCP port 966 would serve both"), std::string::npos)
      << seventeen.error;
}

TEST(ProgramTest, BadCommandLinesAreRefusedWithAReason) {
  TempFolder dir;
  // Several cases sit right at a limit. Data base 65535 with two ports would need 65536; bases
  // 20000 and 20001 collide because port 2 takes data port 20001; a 41-letter model is one over
  // the limit. The two equal MACs differ in letter case, so they must be compared by value.
  const struct {
    std::string args;
    const char* error;
  } cases[] = {
      {"--bogus", "unknown option --bogus"},
      {"--ports", "--ports needs a value"},
      {"--ports 0", "--ports: a number from 1 to 256"},
      {"--ports 257", "--ports: a number from 1 to 256"},
      {"--ports x", "--ports: a number from 1 to 256"},
      {"--data-base 70000", "--data-base: not a TCP port"},
      {"--data-base 65535 --ports 2", "--data-base: too high"},
      {"--data-base 20000 --command-base 20001 --ports 2", "TCP port 20001 would serve both"},
      {"--mode 3=echo", "--mode: there is no port 3"},
      {"--mode warp", "--mode: unknown data mode 'warp'"},
      {"--mode source:1:x", "--mode: bad source mode"},
      {"--listen 1.2.3", "--listen: not an IPv4 address"},
      {"--refuse-baud 9600,x", "--refuse-baud: not a baud rate: x"},
      {"--drain 70000", "--drain: not a count: 70000"},
      {"--name 5=1.2.3.4", "--name needs --name-port"},
      {"--name-port 0 --name 5", "--name: not COM=ANSWER"},
      {"--name-port 0 --name 5=somewhere", "--name: bad name answer 'somewhere'"},
      {"--secure-port 0 --secure 5=2", "--secure: there is no port 2"},
      {"--secure 5=1", "--secure needs --secure-port"},
      {"--help=yes", "unknown option --help=yes"},
      {"--search-server A,1", "--search-server: not MODEL,CODE,MAC[,IP]"},
      {"--search-server A,70000,00:1A:07:00:00:01", "--search-server: not a model code"},
      {"--search-server A,1,00:1A:07:00:00", "--search-server: not a MAC address"},
      {"--search-server A,1,00:1A:07:00:00:01,1.2.3", "--search-server: not an IPv4 address"},
      {"--search-server " + std::string(41, 'M') + ",1,00:1A:07:00:00:01",
       "--search-server: model name longer than 40 bytes"},
      {"--search-server A,1,00:1A:07:00:00:01 --search-server B,2,00:1a:07:00:00:01",
       "--search-server: two servers with the MAC 00:1A:07:00:00:01"},
      {"--search-port 4001", "--search-port needs --search-server"},
      {"--search-fault 00:1A:07:00:00:01=short", "--search-fault needs --search-server"},
      {"--search-server A,1,00:1A:07:00:00:01 --search-fault 00:1A:07:00:00:02=short",
       "--search-fault: no --search-server has the MAC 00:1A:07:00:00:02"},
      {"--search-server A,1,00:1A:07:00:00:01 --search-fault 00:1A:07:00:00:01=loud",
       "--search-fault: unknown reply fault 'loud'"},
      {"--search-server A,1,00:1A:07:00:00:01 --search-fault short",
       "--search-fault: not MAC=KIND"},
      {"status 1", "a command (status) needs --control PATH"},
      {"--control /tmp/x --ports 2 status 1", "with a command, only --control may be given"},
      {"--control /tmp/x --extended status 1", "with a command, only --control may be given"},
      // Options that share a check name themselves; "=" gives a value, never to a flag.
      {"--command-base 70000", "--command-base: not a TCP port"},
      {"--secure-port 70000", "--secure-port: not a TCP port"},
      {"--search-port x", "--search-port: not a UDP port"},
      {"--ports=0", "--ports: a number from 1 to 256"},
      {"--extended=yes", "unknown option --extended=yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome outcome = RunDevsim(dir, c.args);
    // Code 2 marks a bad command line, while a start that fails for an outside reason ends with 1,
    // as the next test checks.
    EXPECT_EQ(outcome.code, 2);
    EXPECT_NE(outcome.err.find(std::string("devsim: ") + c.error), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  const Outcome help = RunDevsim(dir, "--help");
  EXPECT_EQ(help.code, 0);
  // rfind with position 0 looks only at the start of the text, so this is a "starts with" check.
  EXPECT_EQ(help.out.rfind("Usage: devsim", 0), 0u);
}

TEST(ProgramTest, APortThatIsTakenStopsTheStart) {
  const struct {
    int type;
    std::string args;  // PORT: the taken port
    std::string error;
  } cases[] = {
      {SOCK_STREAM, "--data-base PORT --command-base 0",
       "devsim: port 1: cannot listen on 127.0.0.1:PORT"},
      {SOCK_DGRAM,
       "--data-base 0 --command-base 0 --search-server A,1,00:1A:07:00:00:01 --search-port PORT",
       "devsim: search responder: cannot bind UDP port PORT"},
  };
  auto withPort = [](std::string text, const std::string& port) {
    // The loop ends because a port number is digits and cannot bring "PORT" back. `text` is a
    // copy, so the table keeps its placeholder.
    for (size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, port);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    TempFolder dir;
    // TCP and UDP have separate port spaces, so the port must be held with the same socket type
    // devsim is going to use.
    const int taken = ::socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one; getsockname below reads it back.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    // Only a stream socket can listen; for a datagram socket the bind alone takes the port.
    if (c.type == SOCK_STREAM) {
      ASSERT_EQ(::listen(taken, 1), 0);
    }
    socklen_t length = sizeof where;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&where), &length);
    const std::string port = std::to_string(ntohs(where.sin_port));
    // `taken` must stay open until this run has ended, or devsim would find the port free.
    const Outcome outcome =
        RunDevsim(dir, withPort(c.args, port) + " --control '" + dir.string() + "/control'");
    ::close(taken);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find(withPort(c.error, port)), std::string::npos) << outcome.err;
    // A start that fails must leave no control socket file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "control"));
  }
}

TEST(ProgramTest, RunsServesIsDrivenByTheClientModeAndQuits) {
  TempFolder dir;
  const std::string control = dir.string() + "/control";
  // Base 0 lets the system choose the ports, so parallel runs do not clash. The link path is a
  // prefix: the port number is added to it, giving "tty2" for port 2.
  Server server({"--ports", "2", "--data-base", "0", "--command-base", "0", "--mode", "2=pty",
                 "--pty-link", dir.string() + "/tty", "--name-port", "0", "--control", control,
                 "--quiet"});
  const auto lines = server.ReadyLines();
  // Two ports, the pty, the name service, the control socket and "ready" make six lines. This is
  // an ASSERT because the checks below index them.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  const auto port1 = Words(lines[0]);
  ASSERT_EQ(port1.size(), 8u);
  // Words 3 and 5 are the data and command addresses, which change from run to run, so they are
  // left out of the comparison.
  EXPECT_EQ(port1[0] + port1[1] + port1[2] + port1[4] + port1[6] + port1[7],
            "port1datacommandmodeecho");
  EXPECT_EQ(lines[2].rfind("pty 2 /dev/pts/", 0), 0u) << lines[2];
  // substr(6) drops "pty 2 " and leaves the device path, which the link must point to.
  EXPECT_EQ(std::filesystem::read_symlink(dir / "tty2").string(), lines[2].substr(6));
  EXPECT_FALSE(std::filesystem::exists(dir / "tty1"));
  EXPECT_EQ(lines[3].rfind("name 127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[4], "control " + control);
  EXPECT_EQ(lines[5], "ready");

  // It serves.
  TcpClient command;
  ASSERT_EQ(command.Connect(PortOf(port1[5])), 0);
  // Opcode 19 with payload length 0; the answer starts with the same opcode, 0x13, and has length
  // 3.
  ASSERT_TRUE(command.Send(Bytes{19, 0}));
  EXPECT_EQ(Hex(command.Read(5)), "13 03 00 00 00");

  const std::string client = "--control '" + control + "' ";
  // Port 1 accepts a status because `command` is connected to it; port 2 has no such connection
  // and refuses. A refusal by the running devsim gives code 1, a control socket that cannot be
  // reached gives 2. An empty `out` or `err` is found in any text, so it checks nothing.
  const struct {
    std::string args;
    int code;
    const char* out;  // part of stdout
    const char* err;  // part of stderr
  } steps[] = {
      {client + "ports", 0, "mode=pty pty=/dev/pts/", ""},
      {client + "status 1 cts=1", 0, "26 20 11 00", ""},
      {client + "status 2 cts=1", 1, "", "devsim: error: command channel not connected"},
      {client + "nonsense", 1, "", "devsim: error: unknown command 'nonsense'"},
      {"--control '" + dir.string() + "/nobody' ports", 2, "", "cannot reach the control socket"},
  };
  TempFolder scratch;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args);
    const Outcome outcome = RunDevsim(scratch, step.args);
    EXPECT_EQ(outcome.code, step.code);
    EXPECT_NE(outcome.out.find(step.out), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find(step.err), std::string::npos) << outcome.err;
  }
  // The status step must also have sent its report to the TCP client, not just printed it.
  EXPECT_EQ(Hex(command.Read(4)), "26 20 11 00");

  // A second devsim on the same control socket is refused while the first runs.
  const Outcome second =
      RunDevsim(scratch, "--data-base 0 --command-base 0 --control '" + control + "'");
  // Both bases are 0, so the ports cannot collide and the control socket is the only possible
  // clash.
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another program answers on the control socket"), std::string::npos)
      << second.err;

  EXPECT_EQ(RunDevsim(scratch, client + "quit").code, 0);
  // The wait comes before the file checks: the client's return does not prove that the server has
  // finished cleaning up.
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(control));
  // is_symlink looks at the link itself. exists would follow it and report false for a leftover
  // link whose pty is gone.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "tty2"));
  EXPECT_TRUE(command.WaitClosed());
}

TEST(ProgramTest, StopsOnSigtermAndTakesOverAStaleSocketFile) {
  TempFolder dir;
  const std::string control = dir.string() + "/control";
  // What a devsim that was killed leaves behind: a socket file nobody listens on.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", control.c_str());
  // The bind creates the file, and closing the socket does not remove it.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  Server server({"--data-base", "0", "--command-base", "0", "--control", control, "--quiet"});
  ASSERT_FALSE(server.ReadyLines().empty());
  // An answer here shows that the new devsim listens under the old path, not merely that it
  // started.
  EXPECT_EQ(RunDevsim(dir, "--control '" + control + "' ports").code, 0);
  server.Signal(SIGTERM);
  // A process killed by the signal's default action would give -1, so 0 shows that devsim handled
  // SIGTERM and exited by itself.
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(control));

  // Any other kind of file there is not taken over.
  std::ofstream(control) << "keep me";
  // The first server removed its socket, so the stream above created a plain file, closed before
  // devsim starts.
  const Outcome outcome =
      RunDevsim(dir, "--data-base 0 --command-base 0 --control '" + control + "'");
  EXPECT_EQ(outcome.code, 1);
  EXPECT_NE(outcome.err.find("exists and is not a socket"), std::string::npos) << outcome.err;
  // The refused start must neither delete nor overwrite the file.
  EXPECT_EQ(ReadFile(control), "keep me");
}

}  // namespace
}  // namespace vsp::devsim::testing
