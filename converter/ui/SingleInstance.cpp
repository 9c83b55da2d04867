/*
 * Picks the folder for the per-user lock file and holds an flock on that file. The lock lives
 * exactly as long as the descriptor in fd_, so a SingleInstanceLock must outlive the work it
 * guards.
 */
#include "converter/ui/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vsp::converter {

namespace fs = std::filesystem;

fs::path RuntimeFolder(std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // A relative or missing folder is passed over for the fallback below.
  if (runtime != nullptr && runtime[0] == '/' && fs::is_directory(runtime, ec)) return runtime;

  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const fs::path folder = base / ("ombconv-" + std::to_string(getuid()));
  // A folder left by an earlier run is fine here; the checks below decide whether it can be used.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = folder.string() + ": " + std::strerror(errno);
    return {};
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test.
  if (lstat(folder.c_str(), &st) != 0) {
    if (error) *error = folder.string() + ": " + std::strerror(errno);
    return {};
  }
  // No group or other permission bit may be set: mode 0750 leaves 050 and is refused, 0700 leaves
  // 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    if (error) *error = folder.string() + ": not a private folder of this user";
    return {};
  }
  return folder;
}

SingleInstanceLock::~SingleInstanceLock() {
  Release();
}

SingleInstanceLock::Result SingleInstanceLock::Acquire(const fs::path& file) {
  // A lock already held is given up first, even if the new attempt then fails.
  Release();
  error_.clear();
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = file.string() + ": " + std::strerror(errno);
    return Result::Failed;
  }
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Keep errno before close, which may overwrite it.
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Result::AlreadyRunning;
    error_ = file.string() + ": " + std::strerror(err);
    return Result::Failed;
  }
  fd_ = fd;
  return Result::Acquired;
}

void SingleInstanceLock::Release() {
  if (fd_ >= 0) {
    close(fd_);  // closing the only descriptor drops the lock
    fd_ = -1;
  }
}

}  // namespace vsp::converter
