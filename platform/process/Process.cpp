/*
 * Starts a program with posix_spawn and follows it until its exit status is collected. Start
 * checks its input, builds arguments and environment, and returns a Process; Wait, WaitFor and
 * Terminate all collect the status through Reap, which stores it in exitCode_. Once that is set,
 * the pid is neither waited for nor signalled again, because the system may give it to another
 * process. The class has no locking of its own around this state.
 */
#include "platform/process/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vsp::process {
namespace {

// Returns -1 where the system has no process descriptors; Wait then polls instead.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

std::vector<std::string> BuildEnvironment(const std::vector<EnvironmentEntry>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // An inherited variable with an overridden name is left out here and the new value is appended
    // below, so the child does not see both.
    for (const EnvironmentEntry& o : overrides) replaced = replaced || o.name == name;
    if (!replaced) result.emplace_back(text);
  }
  for (const EnvironmentEntry& o : overrides) result.push_back(o.name + "=" + o.value);
  return result;
}

// The pointers lead into the strings, which must stay alive and unchanged until the spawn has
// returned. The closing null ends the list for the system.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shells' convention: a process killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const StartOptions& options, std::string* error) {
  if (!program.is_absolute()) {
    if (error) *error = "program path is not absolute: " + program.string();
    return nullptr;
  }
  for (const EnvironmentEntry& e : options.environment) {
    if (e.name.empty() || e.name.find('=') != std::string::npos) {
      if (error) *error = "invalid environment variable name: " + e.name;
      return nullptr;
    }
  }
  std::vector<std::string> argvStrings;
  argvStrings.push_back(program.string());
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = BuildEnvironment(options.environment);
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<char*> envp = Pointers(envStrings);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attr, &none);  // the caller may be a thread with signals blocked
  // Signals the caller ignores would otherwise stay ignored in the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid, which Terminate
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = program.string() + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(pid, OpenPidfd(pid), options.ownProcessGroup));
}

Process::Process(pid_t pid, int pidfd, bool groupLeader)
    : pid_(pid), pidfd_(pidfd), groupLeader_(groupLeader) {}

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
  // A child not yet collected would remain as a zombie after it ends. A detached thread waits for
  // it, with its own copy of the pid because this object is going away.
  if (!exitCode_) {
    const pid_t pid = pid_;
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

bool Process::Reap(bool block) {
  if (exitCode_) return true;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      exitCode_ = DecodeStatus(status);
      return true;
    }
    // Zero comes only from the non-blocking call and means the child is still running.
    if (r == 0) return false;
    if (errno != EINTR) {
      exitCode_ = 255;  // reaped elsewhere: the status is lost
      return true;
    }
  }
}

Process::WaitResult Process::Wait(Event* cancel) {
  for (;;) {
    // Also the place where a readable process descriptor is acted on: the poll below merely wakes
    // the loop, and this call collects the status.
    if (Reap(false)) return WaitResult::Exited;
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    if (cancel != nullptr) fds[count++] = {cancel->fd(), POLLIN, 0};
    // Without a process descriptor the end of the process is polled every 10 ms.
    const int timeout = pidfd_ >= 0 ? -1 : 10;
    const int r = ::poll(fds, count, timeout);
    if (r < 0 && errno != EINTR) return WaitResult::Failed;
    // A timeout and an interrupted poll both lead back to the check at the top.
    if (r <= 0) continue;
    // The cancel descriptor is added last, so it is at count - 1 with or without a process
    // descriptor. Take fails if another waiter consumed the signal, and the wait goes on.
    if (cancel != nullptr && (fds[count - 1].revents & POLLIN) != 0 && cancel->Take()) {
      // When the process ended at the same moment, its exit takes precedence over the
      // cancellation.
      if (Reap(false)) return WaitResult::Exited;
      return WaitResult::Cancelled;
    }
  }
}

bool Process::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is checked before the deadline, so a timeout of zero still notices a process that
  // has already ended.
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Process::Terminate(int exitCode) {
  if (exitCode_) return;
  // A negative pid addresses the whole group, so the child's own children in it die too. Without
  // its own group, no such group id belongs to this child.
  if (groupLeader_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Reap(true);
  // Replaces the 137 that the kill would give with the code the caller chose.
  exitCode_ = exitCode;
}

bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::string* error) {
  // Dropping the object hands the child to a background reaper.
  return Process::Start(program, args, StartOptions{}, error) != nullptr;
}

}  // namespace vsp::process
