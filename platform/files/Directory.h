// A folder held open by its descriptor. Files and folders in it are reached by name relative to
// that descriptor (openat, mkdirat, fstatat with AT_SYMLINK_NOFOLLOW), never through a symbolic
// link, and made with an explicit mode: a program running as root in a folder others may write
// to (the root directory given to an administrators' group) never follows what they planted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vsp::files {

class Directory {
 public:
  // Opens the folder at `path`, made first with `mode` (missing parents too) when `create` is
  // set. The path itself is followed as given: it is the choice of whoever started the program.
  static std::unique_ptr<Directory> Open(const std::filesystem::path& path, bool create,
                                         mode_t mode, std::string* error);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // The folder `name` inside this one, made with `mode` when missing. A symbolic link or any
  // other kind of file there is refused. A folder of this process's user loses the group's
  // and others' write bits: nobody else may plant files in it.
  std::unique_ptr<Directory> Folder(const std::string& name, mode_t mode, std::string* error) const;

  // Opens the regular file `name` inside with `flags` (O_NOFOLLOW and O_CLOEXEC are added),
  // creating it with `mode` when O_CREAT is given. -1 with the reason for a symbolic link or
  // anything but a regular file. A file of this process's user that others could read or
  // write loses the bits `mode` does not grant.
  int OpenFile(const std::string& name, int flags, mode_t mode, std::string* error) const;

  // What is at `name` without following it: false when nothing is; `info` gets lstat's answer.
  bool Examine(const std::string& name, struct stat* info) const;

 private:
  Directory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// "<path> is a symbolic link: refused" and the like, for a file that is not what it should be.
std::string RefusalReason(const std::filesystem::path& path, const struct stat& info,
                          const char* wanted);

}  // namespace vsp::files
