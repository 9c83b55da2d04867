#include "driver/host/HostLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/host/ControlProtocol.h"

namespace vsplink::host {

std::string HolderText(pid_t pid, const std::string& root) {
  return "process " + std::to_string(pid) + ", root " + root;
}

HostLock::~HostLock() {
  if (fd_ >= 0) close(fd_);  // the lock goes with the descriptor; the file stays
}

HostLock::Result HostLock::Acquire(const vsp::files::Directory& folder, const std::string& name,
                                   mode_t mode, const std::string& holder, std::string* reason) {
  const int fd = folder.OpenFile(name, O_RDWR | O_CREAT, mode, reason);
  if (fd < 0) return Result::Failed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK) {
      *reason = "cannot lock " + (folder.path() / name).string() + ": " + std::strerror(code);
      close(fd);
      return Result::Failed;
    }
    // The holder writes its name just after it took the lock: it may not be there yet.
    char text[512];
    ssize_t n = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      n = pread(fd, text, sizeof text - 1, 0);
      if (n > 0) break;
      usleep(10000);
    }
    close(fd);
    std::string told = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    told = told.substr(0, told.find('\n'));
    *reason = told.empty() ? "its process is not known" : control::LineField(told);
    return Result::Held;
  }
  // The lock holds even when the name cannot be written: the next host then cannot name this one.
  const std::string line = holder + "\n";
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, line.data(), line.size(), 0);
  fd_ = fd;
  return Result::Acquired;
}

}  // namespace vsplink::host
