// The real vspctl program against a stand-in host: the request lines it sends, what it prints
// and its exit codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

// POSIX leaves it to the program to declare this; RunVspctl copies from it the environment it
// hands to vspctl.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Binds but does not listen, so the socket file exists while connecting to it is still refused.
// FakeHost adds the listen; NoHostExitsThree relies on its absence. The caller owns the
// descriptor.
int BoundSocket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the "- 1" keep the path terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // A failed socket() also ends here, because bind refuses descriptor -1.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  return fd;
}

// A host on a Unix socket that records every request line and answers each with the same text.
class FakeHost {
 public:
  explicit FakeHost(const fs::path& path) : listener_(BoundSocket(path)) {
    // Listening starts before the constructor returns, so a vspctl started right afterwards can
    // connect even if the thread has not reached accept yet.
    listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHost() {
    // The order matters: shutdown makes accept fail and Serve return, join waits for that, and
    // only then is the descriptor closed. Closing it earlier could let its number be reused while
    // Serve still works with it.
    shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(listener_);
  }
  // Holds for every request read from now on until the next call, so a test sets it before it
  // starts vspctl.
  void SetAnswer(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
  }
  std::vector<std::string> Requests() {
    // Returns a copy made under the lock, as the serving thread may append at the same time.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      // Connections are served one after another; the test thread changes nothing here except
      // through the mutex.
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // A client that connects but sends no full line is given up after 5 seconds without data.
      // Otherwise recv could block forever and the destructor's join with it.
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      std::string line;
      // Reading byte by byte stops exactly at the "\n", which is not recorded. A closed connection
      // or the time limit ends the line as well, and what came so far is recorded.
      char c;
      while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      std::string answer;
      {
        // The request is recorded before the answer goes out, so once vspctl has exited on that
        // answer, Requests() already holds the line. The lock is released before the send.
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
        answer = answer_;
      }
      (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Closing ends the stream, which is how an answer without a final "ok" or "error" line shows
      // up as a host that went away.
      close(fd);
    }
  }

  const int listener_;
  std::mutex mutex_;
  std::string answer_;
  std::vector<std::string> requests_;
  // Declared last and started in the constructor's body, so every member Serve uses exists before
  // the thread runs.
  std::thread thread_;
};

struct Result {
  // Stays -1 when vspctl could not be started at all, which matches none of the exit codes the
  // tests expect.
  int code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs vspctl with `args`; the environment is ours without VSPLINK_SOCKET, plus `env`.
Result RunVspctl(const fs::path& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> argStore{VSPCTL_PATH};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // argv only points into argStore, which therefore has to be complete first: a later insert could
  // move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (std::string& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e != nullptr; ++e) {
    // The 15 characters include the '=', so only this exact variable is dropped. A value set in
    // the shell that runs the tests thus cannot redirect vspctl; a test that wants one passes it
    // in `env`.
    if (std::strncmp(*e, "VSPLINK_SOCKET=", 15) != 0) envStore.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Output goes to files and not to pipes, so vspctl cannot block on a full pipe while the test
  // sits in waitpid.
  const fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Several runs in one test share the folder; O_TRUNC keeps the output of an earlier run out of
  // the next result.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Result result;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, 0 for success; without a child there is nothing
  // to wait for.
  if (spawned != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is told apart from an ordinary exit as a shell does it: SIGABRT, 6, gives
  // 134.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Read only after waitpid, when the child has finished writing.
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

class VspctlTest : public ::testing::Test {
 protected:
  // vspctl --socket <the stand-in host> args...
  Result Run(std::vector<std::string> args) {
    // The socket option goes in front of the case's own words, so those can be a complete command,
    // an incomplete one or nothing.
    args.insert(args.begin(), {"--socket", socket_.string()});
    return RunVspctl(dir_.path(), args);
  }

  // The order of these three counts: the folder must exist before the host binds a socket in it,
  // and on destruction the host is stopped first.
  vsp::testing::TempFolder dir_{"vspctl"};
  const fs::path socket_ = dir_.path() / "host.sock";
  FakeHost host_{socket_};
};

// One successful exchange, checked at both ends: the line that reaches the host and the text that
// reaches the user.
struct AnswerCase {
  const char* name;
  std::vector<std::string> args;
  std::string answer;   // what the host sends
  std::string request;  // the line vspctl must send
  std::string out;      // what vspctl must print
};

// The modem numbers are sums of TIOCM bits: DTR 2, RTS 4, CTS 32, DCD 64, RI 128, DSR 256. So
// "cts,dsr" asks for 32 + 256 = 288, a wait without names for all four inputs, 480, and the answer
// 322 = 256 + 64 + 2 shows DSR, DCD and DTR on. Status masks are read as hex with or without a
// prefix: errors=12 is shown as 0x12.
TEST_F(VspctlTest, RequestsAndWhatIsPrinted) {
  const AnswerCase cases[] = {
      {"ports table",
       {"ports"},
       "port COM5\tdevice=\\Device\\VSPlink0\ttty=/dev/pts/3\tapp=yes\tlink=up\t"
       "server=127.0.0.1:4001/4002\trx=12\ttx=3456\n"
       "port COM12\tdevice=\\Device\\VSPlink1\ttty=-\tapp=no\tlink=reconnecting\t"
       "server=10.0.0.2:950/966\trx=0\ttx=0\n"
       "ok\n",
       "ports",
       "COM    TTY         APP  LINK          SERVER               RX    TX\n"
       "COM5   /dev/pts/3  yes  up            127.0.0.1:4001/4002  12  3456\n"
       "COM12  -           no   reconnecting  10.0.0.2:950/966      0     0\n"},
      {"no ports", {"ports"}, "ok\n", "ports", "no ports\n"},
      {"ports as JSON: numbers, booleans, null for none, quotes escaped, unknown keys kept",
       {"ports", "--json"},
       "port COM5\tdevice=\\Device\\VSPlink0\ttty=/dev/pts/3\tapp=yes\tlink=up\t"
       "server=127.0.0.1:4001/4002\trx=12\ttx=3456\n"
       "port COM12\ttty=-\tapp=no\tlink=down\tserver=\"x\"\trx=0\ttx=0\tlater=\xc3\n"
       "ok\n",
       "ports",
       "[\n"
       "  {\"port\": \"COM5\", \"device\": \"\\\\Device\\\\VSPlink0\", \"tty\": \"/dev/pts/3\", "
       "\"app\": true, \"link\": \"up\", \"server\": \"127.0.0.1:4001/4002\", \"rx\": 12, "
       "\"tx\": 3456},\n"
       "  {\"port\": \"COM12\", \"tty\": null, \"app\": false, \"link\": \"down\", "
       "\"server\": \"\\\"x\\\"\", \"rx\": 0, \"tx\": 0, \"later\": \"?\"}\n"
       "]\n"},
      {"no ports as JSON", {"ports", "--json"}, "ok\n", "ports", "[]\n"},
      {"metrics: one family at a time, a series per port",
       {"metrics"},
       "port COM5\ttty=/dev/pts/3\tapp=yes\tlink=up\tserver=127.0.0.1:4001/4002\trx=12\t"
       "tx=3456\n"
       "port COM12\ttty=-\tapp=no\tlink=reconnecting\tserver=10.0.0.2:950/966\trx=0\ttx=0\n"
       "ok\n",
       "ports",
       "# HELP vsplink_ports Ports of vsplinkd that this user may open.\n"
       "# TYPE vsplink_ports gauge\n"
       "vsplink_ports 2\n"
       "# HELP vsplink_port_received_bytes_total Bytes received from the device server since the "
       "port started.\n"
       "# TYPE vsplink_port_received_bytes_total counter\n"
       "vsplink_port_received_bytes_total{port=\"COM5\"} 12\n"
       "vsplink_port_received_bytes_total{port=\"COM12\"} 0\n"
       "# HELP vsplink_port_transmitted_bytes_total Bytes sent to the device server since the port "
       "started.\n"
       "# TYPE vsplink_port_transmitted_bytes_total counter\n"
       "vsplink_port_transmitted_bytes_total{port=\"COM5\"} 3456\n"
       "vsplink_port_transmitted_bytes_total{port=\"COM12\"} 0\n"
       "# HELP vsplink_port_open 1 while a program holds the port's tty open.\n"
       "# TYPE vsplink_port_open gauge\n"
       "vsplink_port_open{port=\"COM5\"} 1\n"
       "vsplink_port_open{port=\"COM12\"} 0\n"
       "# HELP vsplink_port_link_up 1 while the link to the device server is up.\n"
       "# TYPE vsplink_port_link_up gauge\n"
       "vsplink_port_link_up{port=\"COM5\"} 1\n"
       "vsplink_port_link_up{port=\"COM12\"} 0\n"
       "# HELP vsplink_port_link_state 1 for the state the port's link is in.\n"
       "# TYPE vsplink_port_link_state gauge\n"
       "vsplink_port_link_state{port=\"COM5\",state=\"up\"} 1\n"
       "vsplink_port_link_state{port=\"COM5\",state=\"reconnecting\"} 0\n"
       "vsplink_port_link_state{port=\"COM5\",state=\"down\"} 0\n"
       "vsplink_port_link_state{port=\"COM12\",state=\"up\"} 0\n"
       "vsplink_port_link_state{port=\"COM12\",state=\"reconnecting\"} 1\n"
       "vsplink_port_link_state{port=\"COM12\",state=\"down\"} 0\n"
       "# HELP vsplink_port_info The port's device server and tty.\n"
       "# TYPE vsplink_port_info gauge\n"
       "vsplink_port_info{port=\"COM5\",server=\"127.0.0.1:4001/4002\",tty=\"/dev/pts/3\"} 1\n"
       "vsplink_port_info{port=\"COM12\",server=\"10.0.0.2:950/966\",tty=\"-\"} 1\n"},
      {"dtr off, port name in lower case",
       {"com5", "dtr", "off"},
       "modem 4\nok\n",
       "serial COM5 modem-off 2",
       "DTR off  RTS on  CTS off  DSR off  DCD off  RI off\n"},
      {"rts on",
       {"COM5", "rts", "on"},
       "modem 6\nok\n",
       "serial COM5 modem-on 4",
       "DTR on  RTS on  CTS off  DSR off  DCD off  RI off\n"},
      {"modem lines: DSR and DCD apart from CTS and RI",
       {"COM5", "modem"},
       "modem 322\nok\n",
       "serial COM5 modem",
       "DTR on  RTS off  CTS off  DSR on  DCD on  RI off\n"},
      {"wait for cts and dsr",
       {"COM5", "wait", "cts,dsr"},
       "modem 32\nok\n",
       "serial COM5 modem-wait 288",
       "DTR off  RTS off  CTS on  DSR off  DCD off  RI off\n"},
      {"wait for dcd and ri, any case",
       {"COM5", "wait", "DCD,ri"},
       "modem 128\nok\n",
       "serial COM5 modem-wait 192",
       "DTR off  RTS off  CTS off  DSR off  DCD off  RI on\n"},
      {"wait for all four by default",
       {"COM5", "wait"},
       "modem 0\nok\n",
       "serial COM5 modem-wait 480",
       "DTR off  RTS off  CTS off  DSR off  DCD off  RI off\n"},
      {"break of 300 ms", {"COM5", "break", "300"}, "ok\n", "serial COM5 break 300", ""},
      {"break of the default length", {"COM5", "break"}, "ok\n", "serial COM5 break 250", ""},
      {"break condition off", {"COM5", "break", "off"}, "ok\n", "serial COM5 break off", ""},
      {"purge", {"COM5", "purge", "tx"}, "ok\n", "serial COM5 purge tx", ""},
      {"line 8N1",
       {"COM5", "line"},
       "line 8 none 1\nok\n",
       "serial COM5 line",
       "8N1 (8 data bits, no parity, 1 stop bit)\n"},
      {"line 7E1.5",
       {"COM5", "line"},
       "line 7 even 1.5\nok\n",
       "serial COM5 line",
       "7E1.5 (7 data bits, even parity, 1.5 stop bits)\n"},
      {"status, masks in hex",
       {"COM5", "status"},
       "status errors=12 hold=0 inq=1 outq=300 eof=1 immediate=0\nok\n",
       "serial COM5 status",
       "Errors:                       0x12 (framing, parity)\n"
       "Hold reasons:                 none\n"
       "Input queue:                  1 byte\n"
       "Output queue:                 300 bytes\n"
       "EOF character received:       yes\n"
       "Immediate character waiting:  no\n"},
      {"status of a port held by CTS",
       {"COM5", "status"},
       "status errors=0 hold=0x11 inq=0 outq=0 eof=0 immediate=1\nok\n",
       "serial COM5 status",
       "Errors:                       none\n"
       "Hold reasons:                 0x11 (waiting for CTS, XOFF sent)\n"
       "Input queue:                  0 bytes\n"
       "Output queue:                 0 bytes\n"
       "EOF character received:       no\n"
       "Immediate character waiting:  yes\n"},
      {"stats",
       {"COM5", "stats"},
       "stats received=100 transmitted=7 frame=1 overrun=0 buffer-overrun=2 parity=3\nok\n",
       "serial COM5 stats",
       "Bytes received:     100\n"
       "Bytes transmitted:  7\n"
       "Framing errors:     1\n"
       "Overruns:           0\n"
       "Buffer overruns:    2\n"
       "Parity errors:      3\n"},
      {"outq", {"COM5", "outq"}, "outq 17\nok\n", "serial COM5 outq", "Output queue: 17 bytes\n"},
      {"tty path",
       {"/dev/pts/424242", "rts", "off"},
       "modem 0\nok\n",
       "serial /dev/pts/424242 modem-off 4",
       "DTR off  RTS off  CTS off  DSR off  DCD off  RI off\n"},
  };
  // The host keeps its list for the whole test, so the expected size grows by one with each case.
  // A command that sent two requests, or none, would break the count.
  size_t asked = 0;
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    host_.SetAnswer(c.answer);
    const Result result = Run(c.args);
    // The code is checked with stderr attached, so a failing case shows vspctl's own message.
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> requests = host_.Requests();
    // Fatal, unlike the checks above: back() needs an entry, and after one miscount every later
    // case would fail too.
    ASSERT_EQ(requests.size(), ++asked);
    EXPECT_EQ(requests.back(), c.request);
  }
}

// A tty named through a symlink (<dev-dir>/COMn) is sent as the path the host knows.
TEST_F(VspctlTest, TtySymlinkIsFollowed) {
  // An ordinary file stands in for the terminal; it only has to exist so that the link has a
  // target. The link is called COM7 to show that a path is followed and not taken for the port
  // name at its end.
  const fs::path tty = dir_.path() / "pts9";
  std::ofstream(tty).put('\n');
  fs::create_symlink(tty, dir_.path() / "COM7");
  host_.SetAnswer("line 8 odd 2\nok\n");
  const Result result = Run({(dir_.path() / "COM7").string(), "line"});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "8O2 (8 data bits, odd parity, 2 stop bits)\n");
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(host_.Requests().size(), 1u);
  EXPECT_EQ(host_.Requests()[0], "serial " + tty.string() + " line");
}

// An exchange that ends badly. It has no request field, as only the exit code and the two output
// streams are checked.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::string answer;
  std::string err;  // the whole of stderr
};

// Two paths lead to exit code 1. In one the host refuses or goes away, and its reason is printed;
// in the other the answer ends in "ok" but its data cannot be rendered, and the first data line is
// quoted. Unprintable bytes become '?' in both: "bad\x1b[2J" is shown as "bad?[2J", and the tabs
// of a ports line likewise.
TEST_F(VspctlTest, RefusalsAndBadAnswersExitOne) {
  const FailureCase cases[] = {
      {"refused",
       {"COM5", "dtr", "on"},
       "error permission denied\n",
       "vspctl: permission denied\n"},
      {"refused after data lines",
       {"ports"},
       "port COM5\ttty=-\nerror no such port\n",
       "vspctl: no such port\n"},
      {"reason holding an escape sequence",
       {"COM5", "modem"},
       "error bad\x1b[2J\n",
       "vspctl: bad?[2J\n"},
      {"gone without an answer",
       {"COM5", "modem"},
       "modem 2\n",
       "vspctl: vsplinkd closed the connection without an answer\n"},
      {"modem mask that is no number",
       {"COM5", "modem"},
       "modem banana\nok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: modem banana\n"},
      {"answer of another request",
       {"COM5", "line"},
       "modem 2\nok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: modem 2\n"},
      {"no data line",
       {"COM5", "stats"},
       "ok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: (none)\n"},
      {"status field that is no number",
       {"COM5", "status"},
       "status inq=lots\nok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: status inq=lots\n"},
      {"nine data bits",
       {"COM5", "line"},
       "line 9 none 1\nok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: line 9 none 1\n"},
      {"ports line of another kind",
       {"ports"},
       "device x\nok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: device x\n"},
      {"byte count that is no number, for machines",
       {"metrics"},
       "port COM5\trx=12\ttx=-3\nok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: port COM5?rx=12?tx=-3\n"},
      {"ports line of another kind, as JSON",
       {"ports", "--json"},
       "device x\nok\n",
       "vspctl: vsplinkd gave an answer that makes no sense: device x\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    host_.SetAnswer(c.answer);
    const Result result = Run(c.args);
    EXPECT_EQ(result.code, 1);
    // Nothing may reach stdout, even when a usable ports line came before the refusal; a script
    // reading it must not mistake part of an answer for a result.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// Runs RunVspctl directly, since the fixture's Run would put the socket of the live host in front.
TEST_F(VspctlTest, NoHostExitsThree) {
  // No socket file at all, and one nobody listens on (a host that died).
  const fs::path missing = dir_.path() / "missing.sock";
  const fs::path dead = dir_.path() / "dead.sock";
  // Closing a bound Unix socket leaves its file behind, so connecting finds a file but no
  // listener. That is a different system error from a missing file, yet both must give the same
  // message and code.
  close(BoundSocket(dead));
  for (const fs::path& path : {missing, dead}) {
    SCOPED_TRACE(path);
    const Result result = RunVspctl(dir_.path(), {"--socket", path.string(), "COM5", "modem"});
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.out, "");
    // The path is part of the message, so the user sees which socket was tried.
    EXPECT_EQ(result.err, "vspctl: no vsplinkd listens at " + path.string() + "\n");
  }
}

TEST_F(VspctlTest, SocketFromTheEnvironmentUnlessGiven) {
  host_.SetAnswer("ok\n");
  // No --socket here: the variable alone has to lead vspctl to the host.
  Result result = RunVspctl(dir_.path(), {"ports"}, {"VSPLINK_SOCKET=" + socket_.string()});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "no ports\n");

  // Nothing is ever created at this path. If the variable won over the option, the second run
  // would find no host and exit with 3. That run also covers the --socket=path spelling.
  const std::string elsewhere = (dir_.path() / "elsewhere.sock").string();
  result = RunVspctl(dir_.path(), {"--socket=" + socket_.string(), "ports"},
                     {"VSPLINK_SOCKET=" + elsewhere});
  EXPECT_EQ(result.code, 0) << result.err;
  // One request from each run shows that both reached this host.
  EXPECT_EQ(host_.Requests().size(), 2u);
}

// Run still puts a valid --socket first, so the empty case means a socket without a command, and
// the lone "--socket" is a second one lacking its value. Several cases sit next to valid input:
// "cts,rts" names a line that is an output, and "COM5\nports" would put a second line into the
// request.
TEST_F(VspctlTest, BadCommandLinesExitTwoWithoutConnecting) {
  const std::vector<std::string> cases[] = {
      {},
      {"--socket"},
      {"--socket", "", "ports"},
      {"--verbose", "ports"},
      {"ports", "all"},
      {"ports", "--xml"},
      {"ports", "--json", "COM5"},
      {"metrics", "COM5"},
      {"--json", "ports"},
      {"COM5"},
      {"COM5", "reset"},
      {"COM5", "status", "now"},
      {"COM5", "line", "8", "none"},
      {"COM5", "dtr"},
      {"COM5", "dtr", "high"},
      {"COM5", "rts", "on", "off"},
      {"COM5", "break", "0"},
      {"COM5", "break", "10001"},
      {"COM5", "break", "25x"},
      {"COM5", "break", "-5"},
      {"COM5", "break", "99999999999999999999"},
      {"COM5", "purge", "both"},
      {"COM5", "purge"},
      {"COM5", "wait", "cts,rts"},
      {"COM5", "wait", "cts,"},
      {"COM5", "wait", ""},
      {"COM0", "status"},
      {"COM", "status"},
      {"COMx", "status"},
      {"ttyS0", "status"},
      {"COM5 ", "status"},
      {"COM5\nports", "status"},
      {"/dev/pts/1 x", "status"},
      {"/dev/pts/1\r", "status"},
      {"no/such/tty", "status"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string shown;
    // The brackets make empty arguments and trailing blanks visible in a failure message.
    for (const std::string& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    const Result result = Run(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    // Only the start of the usage text is looked for, because the error line before it differs
    // from case to case.
    EXPECT_NE(result.err.find("usage: vspctl"), std::string::npos) << result.err;
  }
  // Checked once after all cases. Serve records an entry even for a connection that sends nothing,
  // so an empty list speaks against any connection, not just against a request.
  EXPECT_TRUE(host_.Requests().empty());
}

}  // namespace
