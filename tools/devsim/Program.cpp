/*
 * Runs devsim either as a server or as a one-shot client, depending on whether a client command
 * was parsed. RunProgram() parses the arguments, then hands over to RunControlClient() or builds a
 * Devsim, whose signal descriptor, simulator and control socket share one event loop. The server
 * blocks its signals first, opens everything, prints the ready lines and then stays in the loop
 * until something stops it. Exit code 0 means success, 1 a failed start or an error answer, 2 bad
 * usage or no answer from the server.
 */
#include "tools/devsim/Program.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vsp::devsim {

namespace {

// Many ports need many descriptors: take what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A failure here is ignored; the program then runs with the soft limit it already had.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

Devsim::Devsim(const Options& options) : options_(options) {
  // Works on a copy, so options_ keeps the parsed values after the config is moved into the
  // simulator.
  SimulatorConfig config = options_.simulator;
  config.echoEvents = !options_.quiet;
  simulator_ = std::make_unique<Simulator>(loop_, std::move(config));
}

// The control socket was given a reference to the simulator, so it goes first. Both go while loop_
// still exists.
Devsim::~Devsim() {
  control_.reset();
  simulator_.reset();
  if (signalFd_ >= 0) ::close(signalFd_);
}

bool Devsim::Open(std::string* error) {
  if (!simulator_->Open(error)) return false;
  // Opened after the simulator, so a client that manages to connect finds the ports already open.
  if (!options_.control.empty()) {
    control_ = std::make_unique<ControlSocket>(loop_, *simulator_, options_.control,
                                               [this] { loop_.Stop(); });
    if (!control_->Open(error)) {
      // ReadyLines() takes a non-null control_ as a socket worth announcing, so a failed one is
      // dropped.
      control_.reset();
      return false;
    }
  }
  return true;
}

std::vector<std::string> Devsim::ReadyLines() {
  std::vector<std::string> lines;
  Simulator& sim = *simulator_;
  // Port numbers start at 1, both in the simulator's lookup and in the printed lines.
  for (size_t i = 1; i <= sim.PortCount(); ++i) {
    DevicePort& port = *sim.Port(static_cast<int>(i));
    lines.push_back("port " + std::to_string(i) + " data " + port.address() + ":" +
                    std::to_string(port.DataPort()) + " command " + port.address() + ":" +
                    std::to_string(port.CommandPort()) + " mode " +
                    DataModeText(port.data().mode()));
    if (!port.data().PtyPath().empty()) {
      lines.push_back("pty " + std::to_string(i) + " " + port.data().PtyPath());
    }
  }
  if (NameService* name = sim.name()) {
    lines.push_back("name " + name->Address() + ":" + std::to_string(name->Port()));
  }
  if (SecureService* secure = sim.secure()) {
    lines.push_back("secure " + secure->Address() + ":" + std::to_string(secure->Port()));
  }
  if (SearchResponder* search = sim.search()) {
    lines.push_back("search 0.0.0.0:" + std::to_string(search->Port()));
  }
  if (control_) lines.push_back("control " + control_->path());
  // Comes last, so a script can read lines until this one and then knows all the addresses.
  lines.push_back("ready");
  return lines;
}

bool Devsim::WatchSignals(std::string* error) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A signal has to be blocked for signalfd to deliver it; otherwise its default action would end
  // the process. New threads inherit the mask, which is why this must run before they start.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    *error = std::string("sigprocmask: ") + std::strerror(errno);
    return false;
  }
  signalFd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  loop_.Watch(signalFd_, EPOLLIN, [this](uint32_t) {
    signalfd_siginfo info{};
    // Takes the signal off the descriptor, which would otherwise stay readable. Which of the two
    // signals came makes no difference.
    [[maybe_unused]] const ssize_t got = ::read(signalFd_, &info, sizeof info);
    loop_.Stop();
  });
  return true;
}

void Devsim::Run() {
  loop_.Run();
}

int RunControlClient(const std::string& path, const std::vector<std::string>& command,
                     std::ostream& out, std::ostream& err) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 characters is the longest accepted.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    err << "devsim: bad control socket path: " << path << '\n';
    return 2;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    err << "devsim: cannot reach the control socket " << path << ": " << std::strerror(errno)
        << '\n';
    if (fd >= 0) ::close(fd);
    return 2;
  }
  std::string line;
  // The words "a" and "b" become "a b" plus a newline. A blank inside a word looks the same as one
  // between words once joined.
  for (const std::string& word : command) line += (line.empty() ? "" : " ") + word;
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    // The kernel may take only part of the line, so done advances by what was sent. MSG_NOSIGNAL
    // is needed because client mode runs before RunProgram() ignores SIGPIPE.
    const ssize_t sent = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      err << "devsim: cannot send the command: " << std::strerror(errno) << '\n';
      ::close(fd);
      return 2;
    }
    done += static_cast<size_t>(sent);
  }
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t newline;
    // One recv() may bring several lines or part of one. From "x\nok\npa" this prints x and then
    // returns 0; had the "ok" line not come, "pa" would wait in pending for its rest.
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string answer = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (answer == "ok") {
        ::close(fd);
        return 0;
      }
      if (answer.rfind("error: ", 0) == 0) {
        err << "devsim: " << answer << '\n';
        ::close(fd);
        return 1;
      }
      out << answer << '\n';
    }
  }
  ::close(fd);
  // Reached when the server closes or recv() fails before a final "ok" or "error: " line; an
  // unfinished last line is dropped.
  err << "devsim: the control socket closed without an answer\n";
  return 2;
}

int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const ParsedOptions parsed = ParseOptions(args);
  if (!parsed.options) {
    err << "devsim: " << parsed.error << "\n(devsim --help shows the options)\n";
    return 2;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    out << UsageText();
    return 0;
  }
  if (!options.clientCommand.empty()) {
    return RunControlClient(options.control, options.clientCommand, out, err);
  }
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  Devsim devsim(options);
  std::string error;
  // Signals are blocked before the ports open, so a SIGTERM during startup stays pending until the
  // loop can handle it.
  if (!devsim.WatchSignals(&error) || !devsim.Open(&error)) {
    err << "devsim: " << error << '\n';
    return 1;
  }
  for (const std::string& line : devsim.ReadyLines()) out << line << '\n';
  // Run() blocks, so without the flush a reader waiting on a pipe might not see "ready".
  out.flush();
  devsim.Run();
  return 0;
}

}  // namespace vsp::devsim
