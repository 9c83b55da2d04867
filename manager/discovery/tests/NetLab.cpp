/*
 * Builds small networks out of Linux network namespaces and veth pairs, and runs programs or
 * functions inside them. The `ip` tool does the set-up, while a forked child joins a namespace
 * before it executes a program or a function body, so the test process never leaves its own.
 * Output goes through files in a temporary folder, or through a pipe for a function body. A lab
 * records its namespaces and started programs, and its destructor ends the programs, then deletes
 * the namespaces and the folder. Many failures leave their reason in error_.
 */
#include "manager/discovery/tests/NetLab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vsp::manager::discovery::testing {

namespace {

constexpr char kPrefix[] = "vspd";  // every namespace of a lab: vspd<pid>x<n><tag>

// Waits for `pid` at most `timeoutMs`; its exit code, -1 when it was killed by a signal, or
// nullopt when it is still running.
std::optional<int> WaitFor(pid_t pid, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (true) {
    int status = 0;
    // WNOHANG returns at once, so a timeout of 0 makes a single check. A child that has ended is
    // reaped here, and its pid must not be used afterwards.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Any other error, such as a pid that is no child of this process, counts as ended with -1.
    if (done < 0 && errno != EINTR) return -1;
    if (NowMs() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends `pid`: SIGTERM, then SIGKILL when it does not go within `graceMs`.
int Terminate(pid_t pid, int graceMs) {
  ::kill(pid, SIGTERM);
  if (const auto code = WaitFor(pid, graceMs)) return *code;
  ::kill(pid, SIGKILL);
  return WaitFor(pid, 10000).value_or(-1);
}

// Runs a program to its end (searched on PATH); exit code, or -1. Output into the strings.
int RunPlain(const std::vector<std::string>& argv, const std::filesystem::path& dir,
             std::string* out, std::string* err) {
  // Numbers the output files, so that calls at the same time do not share one.
  static std::atomic<int> counter{0};
  const int n = counter++;
  const std::string outPath = (dir / ("cmd" + std::to_string(n) + ".out")).string();
  const std::string errPath = (dir / ("cmd" + std::to_string(n) + ".err")).string();
  // Built before the fork, since a child of a process with several threads should not allocate
  // memory before it executes. The pointers refer to the strings in argv, which outlive the call.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 means the output could not be opened and 127 that the program could not be executed, the
    // codes shells use too.
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  const int code = WaitFor(pid, 30000).value_or(-1);
  if (out != nullptr) *out = ReadText(outPath);
  if (err != nullptr) *err = ReadText(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return code;
}

std::string NamespacePath(const std::string& ns) {
  return "/run/netns/" + ns;
}

// In a child process only: joins the network namespace at `path`.
bool EnterNamespace(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread, and there is no way back here, which is why a forked
  // child does it.
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// Removes the namespaces that labs of processes no longer running left behind (a test that
// was killed cannot clean up).
void RemoveStaleNamespaces(const std::filesystem::path& dir) {
  std::string list;
  if (RunPlain({"ip", "netns", "list"}, dir, &list, nullptr) != 0) return;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    // `ip netns list` may put an id after the name, as in "vspd123x0a (id: 0)".
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    // In "vspd123x0a" the prefix takes 4 characters (sizeof counts the closing zero too), x is at
    // 7, and the digits are the 3 characters "123".
    const size_t x = name.find('x', sizeof kPrefix - 1);
    if (x == std::string::npos || x == sizeof kPrefix - 1) continue;
    const std::string digits = name.substr(sizeof kPrefix - 1, x - (sizeof kPrefix - 1));
    // Names that merely begin like a lab's are left alone, and stol gets nothing but digits.
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only asks whether the process exists. Any error other than ESRCH, such as a lack of
    // permission, leaves the namespace in place.
    if (::kill(owner, 0) != 0 && errno == ESRCH) {
      RunPlain({"ip", "netns", "del", name}, dir, nullptr, nullptr);
    }
  }
}

}  // namespace

// A steady clock, so deadlines do not move when the system time is set. The value is good for
// differences only.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened gives empty text, the same as an empty file.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty text means that labs can be used; otherwise it is the reason a test can show when it
// skips.
std::string NetLabUnavailable() {
  if (::geteuid() != 0) return "network namespaces need root (tests that broadcast run only there)";
  char pattern[] = "/tmp/vsp-netlab-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "no temporary folder";
  std::string err;
  // Running the command once finds both a missing `ip` tool and one that fails here.
  const int code = RunPlain({"ip", "netns", "list"}, pattern, nullptr, &err);
  std::filesystem::remove_all(pattern);
  if (code != 0) return "`ip netns` does not work here: " + err;
  return {};
}

NetLab::NetLab() {
  static std::atomic<int> labs{0};
  // In process 123 the first lab gets "vspd123x0", and its namespace with tag "s" is "vspd123x0s".
  // The pid lets a later run tell whether the owner is still alive.
  prefix_ = kPrefix + std::to_string(::getpid()) + "x" + std::to_string(labs++);
  char pattern[] = "/tmp/vsp-netlab-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
  static std::atomic<bool> swept{false};
  // Once per process, for the first lab. Namespaces of this process are not touched, as their
  // owner is running.
  if (!swept.exchange(true)) RemoveStaleNamespaces(dir_);
}

NetLab::~NetLab() {
  for (Program& program : programs_) {
    // Programs go first: deleting a namespace removes its name, but a process still inside would
    // keep it alive.
    if (program.pid > 0) Terminate(program.pid, 2000);
  }
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    RunPlain({"ip", "netns", "del", *it}, dir_, nullptr, nullptr);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// On failure error_ holds the whole command and what it wrote to its error output.
bool NetLab::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  if (RunPlain(argv, dir_, nullptr, &err) == 0) return true;
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  error_ = command + ": " + err;
  return false;
}

std::string NetLab::AddNamespace(const std::string& tag) {
  const std::string name = prefix_ + tag;
  if (!Ip({"netns", "add", name})) return {};
  // Recorded as soon as it exists, so the destructor deletes it even when a later step fails.
  namespaces_.push_back(name);
  if (!Ip({"-n", name, "link", "set", "lo", "up"})) return {};
  // /proc/sys/net shows the settings of the namespace of the process that opens it, so the files
  // must be written by a child inside the new one.
  const auto written = RunInside(name, [] {
    for (const char* path :
         {"/proc/sys/net/ipv4/conf/all/rp_filter", "/proc/sys/net/ipv4/conf/default/rp_filter"}) {
      // 0 turns off the reverse-path check, which drops packets whose source address has no
      // fitting route back.
      std::ofstream(path) << "0\n";
    }
    return std::string("ok");
  });
  if (written != "ok") {
    error_ = "cannot set up " + name;
    return {};
  }
  return name;
}

bool NetLab::Connect(const std::string& a, const std::string& cidrA, const std::string& b,
                     const std::string& cidrB) {
  // The counter keeps interface names unique within the lab: the first link has the ends "vl1a"
  // and "vl1b".
  const std::string link = "vl" + std::to_string(++links_);
  const std::string endA = link + "a";
  const std::string endB = link + "b";
  // The chain stops at the first command that fails, and error_ then describes that one. The peer
  // end is created directly in the other namespace.
  return Ip({"-n", a, "link", "add", "name", endA, "type", "veth", "peer", "name", endB, "netns",
             b}) &&
         Ip({"-n", a, "addr", "add", cidrA, "dev", endA}) &&
         Ip({"-n", b, "addr", "add", cidrB, "dev", endB}) &&
         Ip({"-n", a, "link", "set", endA, "up"}) && Ip({"-n", b, "link", "set", endB, "up"});
}

bool NetLab::AddLoopbackAddress(const std::string& ns, const std::string& cidr) {
  return Ip({"-n", ns, "addr", "add", cidr, "dev", "lo"});
}

// The body runs in a forked copy of the process, so changes it makes to variables are lost. Only
// the returned string comes back, through a pipe.
std::optional<std::string> NetLab::RunInside(const std::string& ns,
                                             const std::function<std::string()>& body,
                                             int timeoutMs) {
  const std::string path = NamespacePath(ns);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    // Never run the body where it could reach the machine's own network.
    if (!EnterNamespace(path.c_str())) ::_exit(99);
    const std::string result = body();
    size_t done = 0;
    // A pipe may take less than the whole text at once, so the rest is written until nothing is
    // left.
    while (done < result.size()) {
      const ssize_t wrote = ::write(pipeFds[1], result.data() + done, result.size() - done);
      if (wrote <= 0) ::_exit(98);
      done += static_cast<size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The parent's own write end is closed by now; if it were open, the read below would never
  // report the end of the data.
  std::string result;
  const int64_t deadline = NowMs() + timeoutMs;
  bool complete = false;
  // Reading goes on until the child closes the pipe, before its exit is awaited. The other order
  // would block a child whose result is larger than the pipe's buffer.
  while (NowMs() < deadline) {
    pollfd entry{pipeFds[0], POLLIN, 0};
    // Slices of 50 ms, so the deadline is tested even when the child sends nothing.
    if (::poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = true;
      break;
    }
    result.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);
  if (!complete) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that it does not stay as a zombie.
    WaitFor(pid, 10000);
    error_ = "the child in " + ns + " took longer than " + std::to_string(timeoutMs) + " ms";
    return std::nullopt;
  }
  const int code = WaitFor(pid, 10000).value_or(-1);
  // A complete pipe alone is not enough: a child that could not join the namespace (99) or write
  // its result (98) closes it as well.
  if (code != 0) {
    error_ = "the child in " + ns + " ended with " + std::to_string(code);
    return std::nullopt;
  }
  return result;
}

pid_t NetLab::Spawn(const std::string& ns, const std::vector<std::string>& argv,
                    const std::filesystem::path& out, const std::filesystem::path& err) {
  // All strings are made before the fork, so that the child only makes system calls.
  const std::string path = NamespacePath(ns);
  const std::string outPath = out.string();
  const std::string errPath = err.string();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A program is not started at all when the namespace cannot be joined, so it cannot run on the
    // machine's own network.
    if (!EnterNamespace(path.c_str())) ::_exit(126);
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // Input comes from /dev/null, so a program that reads it sees the end at once. execv does not
    // search PATH, so argv[0] must be a path.
    if (o < 0 || e < 0 || in < 0) ::_exit(126);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::dup2(in, STDIN_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int NetLab::Start(const std::string& ns, const std::vector<std::string>& argv,
                  const std::string& readyLine, int timeoutMs) {
  const int index = static_cast<int>(programs_.size());
  const std::filesystem::path out = dir_ / ("program" + std::to_string(index) + ".out");
  const std::filesystem::path err = dir_ / ("program" + std::to_string(index) + ".err");
  const pid_t pid = Spawn(ns, argv, out, err);
  if (pid < 0) {
    error_ = "fork: " + std::string(std::strerror(errno));
    return -1;
  }
  // Registered before the wait for readiness, so the destructor ends the program also when this
  // call fails.
  programs_.push_back(Program{pid, out});
  if (readyLine.empty()) return index;
  const int64_t deadline = NowMs() + timeoutMs;
  while (NowMs() < deadline) {
    const std::string text = ReadText(out);
    // The newline is part of the match, so a line that is only half written, or goes on after the
    // expected text, does not count.
    if (text.find(readyLine + "\n") != std::string::npos) return index;
    if (const auto code = WaitFor(pid, 0)) {
      // WaitFor has reaped the process. With -1 neither Stop nor the destructor signals a pid that
      // may belong to another process by now.
      programs_.back().pid = -1;
      error_ = argv[0] + " ended with " + std::to_string(*code) + ": " + ReadText(err);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The program may still be running here; it stays registered and ends with the lab.
  error_ = argv[0] + " was not ready within " + std::to_string(timeoutMs) + " ms: " + ReadText(err);
  return -1;
}

int NetLab::Stop(int program) {
  // An unknown index gives -1, and so does a program that has ended or been stopped already. The
  // entry is kept, so other indexes remain valid.
  if (program < 0 || static_cast<size_t>(program) >= programs_.size()) return -1;
  Program& entry = programs_[static_cast<size_t>(program)];
  if (entry.pid <= 0) return -1;
  const int code = Terminate(entry.pid, 5000);
  entry.pid = -1;
  return code;
}

int NetLab::Run(const std::string& ns, const std::vector<std::string>& argv, std::string* out,
                std::string* err, int timeoutMs) {
  static std::atomic<int> runs{0};
  const int n = runs++;
  const std::filesystem::path outPath = dir_ / ("run" + std::to_string(n) + ".out");
  const std::filesystem::path errPath = dir_ / ("run" + std::to_string(n) + ".err");
  const pid_t pid = Spawn(ns, argv, outPath, errPath);
  if (pid < 0) return -1;
  // The program is not registered, because it is always waited for here, or killed once the time
  // is up.
  std::optional<int> code = WaitFor(pid, timeoutMs);
  if (!code) {
    ::kill(pid, SIGKILL);
    WaitFor(pid, 10000);
    code = -1;
  }
  // Read after the process has ended, and also after a timeout, so a test can show what was
  // printed until then.
  if (out != nullptr) *out = ReadText(outPath);
  if (err != nullptr) *err = ReadText(errPath);
  return *code;
}

}  // namespace vsp::manager::discovery::testing
