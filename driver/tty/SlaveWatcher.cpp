#include "driver/tty/SlaveWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vsplink::tty {
namespace {

constexpr uint32_t kEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

}  // namespace

std::unique_ptr<SlaveWatcher> SlaveWatcher::Start(std::string* error) {
  std::unique_ptr<SlaveWatcher> watcher(new SlaveWatcher);
  watcher->inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watcher->stopEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (watcher->inotify_ < 0 || watcher->stopEvent_ < 0) {
    *error = std::string("cannot watch the ttys: ") + std::strerror(errno);
    return nullptr;
  }
  watcher->thread_ = std::thread(&SlaveWatcher::Run, watcher.get());
  return watcher;
}

SlaveWatcher::~SlaveWatcher() {
  if (thread_.joinable()) {
    eventfd_write(stopEvent_, 1);
    thread_.join();
  }
  for (int fd : {inotify_, stopEvent_}) {
    if (fd >= 0) close(fd);
  }
}

int SlaveWatcher::Add(const std::string& path, int eventFd) {
  // Under the lock: an event of the new watch read meanwhile still finds its eventfd.
  std::lock_guard lock(mutex_);
  const int watch = inotify_add_watch(inotify_, path.c_str(), kEvents);
  if (watch >= 0) targets_[watch] = Target{eventFd, Holding{true, 0, 0}};
  return watch;
}

void SlaveWatcher::Remove(int watch, int eventFd) {
  std::lock_guard lock(mutex_);
  const auto target = targets_.find(watch);
  // The kernel gave the number to a newer watch after it ended this one (its node went away).
  if (target == targets_.end() || target->second.eventFd != eventFd) return;
  targets_.erase(target);
  // Events of this watch still queued now find no eventfd; one read after the kernel gives the
  // number to a newer watch signals that watch's owner, who only looks again.
  inotify_rm_watch(inotify_, watch);
}

SlaveWatcher::Holding SlaveWatcher::Sync(int watch, int eventFd) {
  // Every port's reader asks before each write to its tty, so the usual answer (nothing queued)
  // takes the lock only for the look-up: events read before this look are dispatched under the
  // lock, which the look-up waits for. A failed look reads to be sure.
  pollfd queued{inotify_, POLLIN, 0};
  const bool read = poll(&queued, 1, 0) != 0;
  std::lock_guard lock(mutex_);
  if (read) ReadEventsLocked();
  const auto target = targets_.find(watch);
  if (target == targets_.end() || target->second.eventFd != eventFd) return {};
  return target->second.holding;
}

void SlaveWatcher::Run() {
  pollfd entries[2] = {{inotify_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
  for (;;) {
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vsplinkd: the ttys' watch ends: poll: %s\n", std::strerror(errno));
      return;
    }
    if (entries[1].revents != 0) return;
    std::lock_guard lock(mutex_);
    ReadEventsLocked();
  }
}

void SlaveWatcher::ReadEventsLocked() {
  // Room for many events at once: watches on files carry no names.
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = read(inotify_, buffer, sizeof buffer);
    if (length <= 0) break;  // EAGAIN: all read
    DispatchLocked(buffer, static_cast<size_t>(length));
  }
}

void SlaveWatcher::DispatchLocked(const char* events, size_t length) {
  for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
    inotify_event event;
    std::memcpy(&event, events + offset, sizeof event);
    offset += sizeof(inotify_event) + event.len;
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost: everyone looks again, and the counts are no longer known.
      for (auto& [watch, target] : targets_) {
        target.holding.counted = false;
        eventfd_write(target.eventFd, 1);
      }
      continue;
    }
    // The end of a watch says nothing about its node: whoever removed it no longer listens,
    // and a node that went away on its own was closed first.
    if (event.mask & IN_IGNORED) continue;
    const auto target = targets_.find(event.wd);
    if (target == targets_.end()) continue;
    Holding& holding = target->second.holding;
    if (event.mask & IN_OPEN) {
      ++holding.holders;
    } else if (holding.holders > 0 && --holding.holders == 0) {
      ++holding.releases;
    }
    eventfd_write(target->second.eventFd, 1);
  }
}

}  // namespace vsplink::tty
