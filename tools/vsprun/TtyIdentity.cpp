#include "tools/vsprun/TtyIdentity.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "tools/vsprun/HostLink.h"

namespace vsp::vsprun {
namespace {

// Unix98 pty slaves.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;

// An answer of the host holds as long as the tty it was about: a pty's slave inode is made
// anew whenever the pty is allocated, so (device number, inode change time) names one pty,
// and a pty number reused later gets a different change time. No host (or a broken answer)
// is remembered for a second only, so that a host started later is noticed.
constexpr long long kRetryMs = 1000;
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// One remembered answer. Entries are read and written without locks (a sequence counter,
// odd while an entry is written), so that the check is safe in signal handlers and forked
// children: a reader that meets a write in progress simply asks the host again.
struct Entry {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint64_t> rdev{0};
  std::atomic<int64_t> ctimeSec{0};
  std::atomic<int64_t> ctimeNsec{0};
  std::atomic<int64_t> validUntilMs{0};
  std::atomic<bool> ours{false};
};

// Indexed by the low bits of the device number, i.e. the pty number.
constexpr size_t kEntries = 64;
Entry gEntries[kEntries];

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Entry& EntryFor(dev_t rdev) {
  return gEntries[rdev % kEntries];
}

// Returns true and sets `ours` when a valid answer is remembered for this tty.
bool Remembered(const struct stat& tty, bool* ours) {
  Entry& entry = EntryFor(tty.st_rdev);
  const uint32_t before = entry.sequence.load(std::memory_order_acquire);
  if ((before & 1) != 0) return false;
  const bool match = entry.rdev.load(std::memory_order_relaxed) == tty.st_rdev &&
                     entry.ctimeSec.load(std::memory_order_relaxed) == tty.st_ctim.tv_sec &&
                     entry.ctimeNsec.load(std::memory_order_relaxed) == tty.st_ctim.tv_nsec &&
                     entry.validUntilMs.load(std::memory_order_relaxed) > NowMs();
  const bool value = entry.ours.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (entry.sequence.load(std::memory_order_relaxed) != before || !match) return false;
  *ours = value;
  return true;
}

void Remember(const struct stat& tty, bool ours, int64_t validUntilMs) {
  Entry& entry = EntryFor(tty.st_rdev);
  uint32_t sequence = entry.sequence.load(std::memory_order_relaxed);
  // Someone else is writing this entry (another thread, or the code this signal handler
  // interrupted): leave it to them.
  if ((sequence & 1) != 0 ||
      !entry.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire)) {
    return;
  }
  entry.rdev.store(tty.st_rdev, std::memory_order_relaxed);
  entry.ctimeSec.store(tty.st_ctim.tv_sec, std::memory_order_relaxed);
  entry.ctimeNsec.store(tty.st_ctim.tv_nsec, std::memory_order_relaxed);
  entry.validUntilMs.store(validUntilMs, std::memory_order_relaxed);
  entry.ours.store(ours, std::memory_order_relaxed);
  entry.sequence.store(sequence + 2, std::memory_order_release);
}

bool IsPtySlave(const struct stat& file) {
  return S_ISCHR(file.st_mode) && major(file.st_rdev) >= kFirstPtyMajor &&
         major(file.st_rdev) <= kLastPtyMajor;
}

// The tty's path as ttyname() finds it (the descriptor's link in /proc), or /dev/pts/<n>.
void PathOf(int fd, const struct stat& tty, TtyPath* path) {
  char link[32] = "/proc/self/fd/";
  const size_t prefix = std::strlen(link);
  const auto number = std::to_chars(link + prefix, link + sizeof(link) - 1, fd);
  *number.ptr = '\0';
  const ssize_t length = readlink(link, path->text, sizeof(path->text) - 1);
  if (length > 0 && path->text[0] == '/') {
    path->text[length] = '\0';
    struct stat named {};
    if (stat(path->text, &named) == 0 && named.st_rdev == tty.st_rdev) return;
  }
  constexpr std::string_view kPts = "/dev/pts/";
  std::memcpy(path->text, kPts.data(), kPts.size());
  const unsigned index = (major(tty.st_rdev) - kFirstPtyMajor) * 256 + minor(tty.st_rdev);
  const auto end =
      std::to_chars(path->text + kPts.size(), path->text + sizeof(path->text) - 1, index);
  *end.ptr = '\0';
}

}  // namespace

bool AskHostAboutTty(const char* path, bool* reachable) {
  Request request;
  request.Add("serial").Add(path).Add("line");
  const Reply reply = AskHost(HostSocketPath(), request, Waiting{});
  *reachable = reply.status == Reply::Status::Ok || reply.status == Reply::Status::Refused;
  return reply.status == Reply::Status::Ok;
}

bool IsPortTty(int fd, TtyPath* path, HostCheck check) {
  struct stat tty {};
  if (fstat(fd, &tty) != 0 || !IsPtySlave(tty)) return false;
  bool ours = false;
  const bool remembered = Remembered(tty, &ours);
  if (remembered && !ours) return false;
  PathOf(fd, tty, path);
  if (remembered) return true;
  bool reachable = false;
  ours = check(path->text, &reachable);
  Remember(tty, ours, reachable ? kForever : NowMs() + kRetryMs);
  return ours;
}

}  // namespace vsp::vsprun
