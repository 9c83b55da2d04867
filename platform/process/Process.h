// Starting programs and waiting for them. A program is started from an argument vector,
// never through a shell, and from the path given, never looked up in the working directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/Event.h"

namespace vsp::process {

struct EnvironmentEntry {
  std::string name;
  std::string value;
};

struct StartOptions {
  // Variables set for the child on top of this process's environment.
  std::vector<EnvironmentEntry> environment;
  // The child leads a process group of its own, so that a terminal's interrupt key reaches
  // only this program, which then decides whether to end the child.
  bool ownProcessGroup = false;
};

class Process {
 public:
  // Starts `program` (an absolute path; a relative one is refused) with the argument vector
  // {program, args...}. Returns null and says why in `error` when it cannot be started,
  // including when the file is missing or not executable.
  static std::unique_ptr<Process> Start(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const StartOptions& options, std::string* error);

  // A child that is still running is left running and reaped in the background.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  enum class WaitResult { Exited, Cancelled, Failed };
  // Waits without limit until the process ends (Exited) or `cancel` (may be null) is
  // signalled first (Cancelled; the process keeps running).
  WaitResult Wait(Event* cancel);
  // Waits at most `timeout`; true when the process has ended.
  bool WaitFor(std::chrono::milliseconds timeout);

  // After the process ended: its exit status, or 128 + the signal that ended it.
  std::optional<int> exitCode() const { return exitCode_; }

  // Ends the process at once (SIGKILL to it and its process group when it leads one) and
  // reaps it; exitCode() then reports `exitCode`.
  void Terminate(int exitCode);

 private:
  Process(pid_t pid, int pidfd, bool groupLeader);
  bool Reap(bool block);

  pid_t pid_;
  int pidfd_;  // -1 when the kernel offers no process descriptors; waits then poll
  bool groupLeader_;
  std::optional<int> exitCode_;
};

// Starts a program and does not wait for it; it is reaped in the background.
bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::string* error);

}  // namespace vsp::process
