/*
 * Keeps a map of ports by name and rewrites a small text file from it. Set and Drop change the map
 * under the mutex, then WriteLocked writes the whole list again, which does nothing until
 * PublishAt has opened a folder. Ports set earlier are therefore written by PublishAt itself. A
 * failed write reaches the log, not the caller, and the map keeps the change for the next write.
 */
#include "driver/tty/PortsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsplink::tty {
namespace {

std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Carries on after short writes and interrupted calls. Empty text succeeds without a write, so a
// list with no ports gives an empty file.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

PortsFile::~PortsFile() {
  Remove();
}

bool PortsFile::PublishAt(const std::filesystem::path& file, std::string* error) {
  std::lock_guard lock(mutex_);
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot open " + folder.string());
    return false;
  }
  // Closed only once the new folder is open, so a failed call leaves the current publication as it
  // was.
  if (folder_ >= 0) close(folder_);
  folder_ = fd;
  name_ = file.filename().string();
  WriteLocked();
  return true;
}

void PortsFile::Remove() {
  std::lock_guard lock(mutex_);
  if (folder_ < 0) return;
  if (unlinkat(folder_, name_.c_str(), 0) != 0 && errno != ENOENT && log_) {
    log_(Reason("cannot remove " + name_));
  }
  close(folder_);
  // Makes a second Remove, such as the destructor's, and later writes do nothing.
  folder_ = -1;
}

void PortsFile::Set(const std::string& name, const std::string& slavePath) {
  struct stat node {};
  if (stat(slavePath.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) {
    if (log_) log_(Reason(name + ": cannot publish " + slavePath));
    return;
  }
  std::lock_guard lock(mutex_);
  ports_[name] = Entry{node.st_rdev, slavePath};
  WriteLocked();
}

void PortsFile::Drop(const std::string& name, const std::string& slavePath) {
  std::lock_guard lock(mutex_);
  const auto entry = ports_.find(name);
  // After Set moves COM5 from /dev/pts/3 to /dev/pts/4, a late Drop for /dev/pts/3 changes
  // nothing.
  if (entry == ports_.end() || entry->second.slavePath != slavePath) return;
  ports_.erase(entry);
  WriteLocked();
}

std::string PortsFile::Format(const std::map<std::string, Entry>& ports) {
  std::string text;
  for (const auto& [name, entry] : ports) {
    // Device 136:4 for COM5 gives "136 4 COM5 /dev/pts/4".
    text += std::to_string(major(entry.rdev)) + " " + std::to_string(minor(entry.rdev)) + " " +
            name + " " + entry.slavePath + "\n";
  }
  return text;
}

void PortsFile::WriteLocked() {
  if (folder_ < 0) return;
  // A failure is logged when it starts, not at every change after it.
  std::string failure;
  const bool wasFailing = failing_;
  failing_ = !WriteFile(&failure);
  // Runs with the mutex held, so the log sink must not call back into this object.
  if (failing_ && !wasFailing && log_) log_(failure);
}

bool PortsFile::WriteFile(std::string* failure) {
  const std::string temporary = "." + name_ + ".new";
  // A temporary file left by a host that died (or anything planted under its name) goes first:
  // unlinkat removes a symbolic link itself, never what it points to.
  unlinkat(folder_, temporary.c_str(), 0);
  const int fd = openat(folder_, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *failure = Reason("cannot write " + temporary);
    return false;
  }
  // Readable by everyone whatever the umask: every user's programs look at it.
  const bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, Format(ports_));
  // Taken before close, which may change errno.
  const std::string why = written ? std::string() : Reason("cannot write " + temporary);
  close(fd);
  if (!written || renameat(folder_, temporary.c_str(), folder_, name_.c_str()) != 0) {
    *failure = written ? Reason("cannot replace " + name_) : why;
    unlinkat(folder_, temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace vsplink::tty
