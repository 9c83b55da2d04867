#include "tools/vsprun/TtyIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tools/vsprun/HostLink.h"

namespace vsp::vsprun {
namespace {

// Unix98 pty slaves.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;
// More ports than a host can have (COM1 to COM999).
constexpr size_t kMaxPorts = 1024;
// A line of the file is short; a longer one is not a port's.
constexpr size_t kMaxLine = 256;

// The list as last read, so that a call costs a stat of the file while it stays the same. It
// is read and written without locks (a sequence counter, odd while the table is written): a
// reader that meets a write in progress, or a file the table does not hold, reads the file
// itself instead.
struct Table {
  std::atomic<uint32_t> sequence{0};
  // The file the table was read from: a new file (the host replaces it) is a new inode.
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
  std::atomic<int64_t> mtimeSec{-1};
  std::atomic<int64_t> mtimeNsec{0};
  std::atomic<uint32_t> count{0};
  std::atomic<uint64_t> rdev[kMaxPorts];
  std::atomic<uint32_t> comNumber[kMaxPorts];
};
Table gTable;

bool IsPtySlave(const struct stat& file) {
  return S_ISCHR(file.st_mode) && major(file.st_rdev) >= kFirstPtyMajor &&
         major(file.st_rdev) <= kLastPtyMajor;
}

bool SameFile(const struct stat& file) {
  return gTable.device.load(std::memory_order_relaxed) == file.st_dev &&
         gTable.inode.load(std::memory_order_relaxed) == file.st_ino &&
         gTable.mtimeSec.load(std::memory_order_relaxed) == file.st_mtim.tv_sec &&
         gTable.mtimeNsec.load(std::memory_order_relaxed) == file.st_mtim.tv_nsec;
}

bool ReadNumber(std::string_view* text, uint32_t* value) {
  const auto result = std::from_chars(text->data(), text->data() + text->size(), *value);
  if (result.ec != std::errc{} || result.ptr == text->data()) return false;
  text->remove_prefix(static_cast<size_t>(result.ptr - text->data()));
  return true;
}

bool Skip(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

// "MAJOR MINOR COMn /path": the device number and the COM number; false for anything else.
bool ParseLine(std::string_view line, dev_t* rdev, uint32_t* comNumber) {
  uint32_t majorNumber = 0;
  uint32_t minorNumber = 0;
  if (!ReadNumber(&line, &majorNumber) || !Skip(&line, ' ') || !ReadNumber(&line, &minorNumber) ||
      !Skip(&line, ' ') || !line.starts_with("COM")) {
    return false;
  }
  line.remove_prefix(3);
  if (!ReadNumber(&line, comNumber) || *comNumber == 0 || *comNumber > 999 || !Skip(&line, ' ') ||
      !line.starts_with("/")) {
    return false;
  }
  *rdev = makedev(majorNumber, minorNumber);
  return true;
}

// Calls `take(rdev, comNumber)` for each port line of the open file `fd`, until it returns
// false.
template <typename Take>
void ForEachLine(int fd, Take take) {
  char buffer[4096];
  char line[kMaxLine];
  size_t length = 0;
  bool overlong = false;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        if (length < sizeof line) {
          line[length++] = c;
        } else {
          overlong = true;
        }
        continue;
      }
      dev_t rdev = 0;
      uint32_t comNumber = 0;
      const bool port = !overlong && ParseLine({line, length}, &rdev, &comNumber);
      length = 0;
      overlong = false;
      if (port && !take(rdev, comNumber)) return;
    }
  }
}

// Reads the open file into the table when no one else is writing it.
void Load(int fd, const struct stat& file) {
  uint32_t sequence = gTable.sequence.load(std::memory_order_relaxed);
  if ((sequence & 1) != 0 ||
      !gTable.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire)) {
    return;
  }
  uint32_t count = 0;
  ForEachLine(fd, [&](dev_t rdev, uint32_t comNumber) {
    gTable.rdev[count].store(rdev, std::memory_order_relaxed);
    gTable.comNumber[count].store(comNumber, std::memory_order_relaxed);
    return ++count < kMaxPorts;
  });
  gTable.count.store(count, std::memory_order_relaxed);
  gTable.device.store(file.st_dev, std::memory_order_relaxed);
  gTable.inode.store(file.st_ino, std::memory_order_relaxed);
  gTable.mtimeSec.store(file.st_mtim.tv_sec, std::memory_order_relaxed);
  gTable.mtimeNsec.store(file.st_mtim.tv_nsec, std::memory_order_relaxed);
  gTable.sequence.store(sequence + 2, std::memory_order_release);
}

// The table's answer for `rdev` when it holds `file`: 1 listed (its COM number in
// *comNumber), 0 not listed, -1 the table cannot tell.
int FromTable(const struct stat& file, dev_t rdev, uint32_t* comNumber) {
  const uint32_t before = gTable.sequence.load(std::memory_order_acquire);
  if ((before & 1) != 0 || !SameFile(file)) return -1;
  int found = 0;
  const uint32_t count = gTable.count.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count && i < kMaxPorts; ++i) {
    if (gTable.rdev[i].load(std::memory_order_relaxed) == rdev) {
      *comNumber = gTable.comNumber[i].load(std::memory_order_relaxed);
      found = 1;
      break;
    }
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return gTable.sequence.load(std::memory_order_relaxed) == before ? found : -1;
}

// Whether `portsFile` lists `rdev`; *file receives the file's status.
bool Listed(const char* portsFile, dev_t rdev, uint32_t* comNumber, struct stat* file) {
  if (stat(portsFile, file) != 0) return false;
  const int known = FromTable(*file, rdev, comNumber);
  if (known >= 0) return known == 1;
  // Not through open(): this library's own open would look at the file first.
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, portsFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd < 0) return false;
  bool listed = false;
  struct stat opened {};
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    *file = opened;
    Load(fd, opened);
    if (lseek(fd, 0, SEEK_SET) == 0) {
      ForEachLine(fd, [&](dev_t listedRdev, uint32_t listedCom) {
        if (listedRdev != rdev) return true;
        *comNumber = listedCom;
        listed = true;
        return false;
      });
    }
  }
  close(fd);
  return listed;
}

// "/dev/pts/<n>", the path the host gives a pty slave.
void PtsPath(dev_t rdev, char* path, size_t size) {
  constexpr std::string_view kPts = "/dev/pts/";
  std::memcpy(path, kPts.data(), kPts.size());
  const unsigned index = (major(rdev) - kFirstPtyMajor) * 256 + minor(rdev);
  const auto end = std::to_chars(path + kPts.size(), path + size - 1, index);
  *end.ptr = '\0';
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

}  // namespace

bool PortsFilePath(const char* socketPath, char* path, size_t size) {
  constexpr std::string_view kName = "ports";
  const char* slash = std::strrchr(socketPath, '/');
  const size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - socketPath) + 1;
  if (folder + kName.size() + 1 > size) return false;
  std::memcpy(path, socketPath, folder);
  std::memcpy(path + folder, kName.data(), kName.size());
  path[folder + kName.size()] = '\0';
  return true;
}

bool IsPortTty(int fd, TtyPath* tty, const char* portsFile) {
  struct stat node {};
  if (fstat(fd, &node) != 0 || !IsPtySlave(node)) return false;
  uint32_t comNumber = 0;
  struct stat file {};
  if (!Listed(portsFile, node.st_rdev, &comNumber, &file)) return false;
  // A pty made after the list was written is not the one it lists under that number (the host
  // that wrote it is gone); nor is one the host has let go of (its node is gone).
  if (!Before(node.st_ctim, file.st_mtim)) return false;
  PtsPath(node.st_rdev, tty->text, sizeof tty->text);
  struct stat current {};
  if (stat(tty->text, &current) != 0 || current.st_rdev != node.st_rdev ||
      current.st_ctim.tv_sec != node.st_ctim.tv_sec ||
      current.st_ctim.tv_nsec != node.st_ctim.tv_nsec) {
    return false;
  }
  std::memcpy(tty->port, "COM", 3);
  const auto end = std::to_chars(tty->port + 3, tty->port + sizeof tty->port - 1, comNumber);
  *end.ptr = '\0';
  return true;
}

bool IsPortTty(int fd, TtyPath* tty) {
  char portsFile[4096];
  return PortsFilePath(HostSocketPath(), portsFile, sizeof portsFile) &&
         IsPortTty(fd, tty, portsFile);
}

}  // namespace vsp::vsprun
