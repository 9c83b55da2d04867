/*
 * Opens folders and files by name relative to a folder descriptor and checks what was opened on
 * the new descriptor, not on the name. Open gives the first Directory; Folder leads from there to
 * deeper ones and OpenFile to regular files, whose descriptor the caller must close. Failures come
 * back as null or -1 with a text in `error`, which must not be null.
 */
#include "platform/files/Directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vsp::files {
namespace {

std::string ErrnoText(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

// Takes away from a file of ours the permissions `allowed` does not grant to the group and
// to others.
void NarrowMode(int fd, const struct stat& info, mode_t allowed) {
  // Only the owner's own files are changed; another user's file keeps its mode.
  if (info.st_uid != geteuid()) return;
  // For mode 0664 with 0640 allowed, the extra bits are 024 and the file ends at 0640. The owner's
  // bits are not touched.
  const mode_t extra = info.st_mode & 077 & ~allowed;
  if (extra != 0) fchmod(fd, info.st_mode & 07777 & ~extra);
}

}  // namespace

std::string RefusalReason(const std::filesystem::path& path, const struct stat& info,
                          const char* wanted) {
  if (S_ISLNK(info.st_mode)) return path.string() + " is a symbolic link: refused";
  return path.string() + " is not " + wanted + ": refused";
}

std::unique_ptr<Directory> Directory::Open(const std::filesystem::path& path, bool create,
                                           mode_t mode, std::string* error) {
  if (create) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      // A failure here is not examined, because the mkdir below then fails too and supplies the
      // reason.
      std::filesystem::create_directories(path.parent_path(), ec);
      if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *error = ErrnoText("cannot make " + path.string(), errno);
        return nullptr;
      }
    }
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText("cannot open the folder " + path.string(), errno);
    return nullptr;
  }
  return std::unique_ptr<Directory>(new Directory(fd, path));
}

Directory::~Directory() {
  close(fd_);
}

bool Directory::Examine(const std::string& name, struct stat* info) const {
  return fstatat(fd_, name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::unique_ptr<Directory> Directory::Folder(const std::string& name, mode_t mode,
                                             std::string* error) const {
  const std::filesystem::path full = path_ / name;
  if (mkdirat(fd_, name.c_str(), mode) != 0 && errno != EEXIST) {
    *error = ErrnoText("cannot make " + full.string(), errno);
    return nullptr;
  }
  const int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Examine makes a system call that may overwrite errno, so the code is saved first.
    const int code = errno;
    struct stat info {};
    // With O_DIRECTORY and O_NOFOLLOW together, a symbolic link may be reported by either code.
    if ((code == ELOOP || code == ENOTDIR) && Examine(name, &info)) {
      *error = RefusalReason(full, info, "a folder");
    } else {
      *error = ErrnoText("cannot open the folder " + full.string(), code);
    }
    return nullptr;
  }
  struct stat info {};
  // Write bits for group and others go even when `mode` grants them: 0775 narrows an existing
  // folder to 0755.
  if (fstat(fd, &info) == 0) NarrowMode(fd, info, mode & ~022);
  return std::unique_ptr<Directory>(new Directory(fd, full));
}

int Directory::OpenFile(const std::string& name, int flags, mode_t mode, std::string* error) const {
  const std::filesystem::path full = path_ / name;
  // O_NONBLOCK: a fifo planted here must not hold the open up; it is refused below.
  const int fd = openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    const int code = errno;
    struct stat info {};
    if (code == ELOOP && Examine(name, &info)) {
      *error = RefusalReason(full, info, "a regular file");
    } else {
      *error = ErrnoText("cannot open " + full.string(), code);
    }
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = RefusalReason(full, info, "a regular file");
    close(fd);
    return -1;
  }
  // O_NONBLOCK served only the opening; it stays on if the caller asked for it.
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // `mode` counts for existing files too, even without O_CREAT: opening with 0600 takes all access
  // from group and others.
  NarrowMode(fd, info, mode);
  return fd;
}

}  // namespace vsp::files
