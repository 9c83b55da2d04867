// A lock a host holds for its whole life on a file in a folder: one host per root directory,
// one per dev-dir. The file says who holds it, so that a second host can name the first.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/files/Directory.h"

namespace vsplink::host {

class HostLock {
 public:
  enum class Result { Acquired, Held, Failed };

  HostLock() = default;
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

  // Takes the lock on the file `name` in `folder` (made with `mode`, never through a symbolic
  // link) and writes `holder` into it. Held: another process has it, and `reason` says what
  // its file tells of it ("process 1234, root /var/lib/vsplink"); Failed: `reason` says why.
  Result Acquire(const vsp::files::Directory& folder, const std::string& name, mode_t mode,
                 const std::string& holder, std::string* reason);

 private:
  int fd_ = -1;
};

// How a host names itself in its lock files: "process 1234, root /var/lib/vsplink".
std::string HolderText(pid_t pid, const std::string& root);

}  // namespace vsplink::host
