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
  if (watch >= 0) targets_[watch] = eventFd;
  return watch;
}

void SlaveWatcher::Remove(int watch, int eventFd) {
  std::lock_guard lock(mutex_);
  const auto target = targets_.find(watch);
  // The kernel gave the number to a newer watch after it ended this one (its node went away).
  if (target == targets_.end() || target->second != eventFd) return;
  targets_.erase(target);
  // Events of this watch still queued now find no eventfd; one read after the kernel gives the
  // number to a newer watch signals that watch's owner, who only looks again.
  inotify_rm_watch(inotify_, watch);
}

void SlaveWatcher::Run() {
  // Room for many events at once: watches on files carry no names.
  alignas(inotify_event) char buffer[16384];
  pollfd entries[2] = {{inotify_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
  for (;;) {
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vsplinkd: the ttys' watch ends: poll: %s\n", std::strerror(errno));
      return;
    }
    if (entries[1].revents != 0) return;
    for (;;) {
      const ssize_t length = read(inotify_, buffer, sizeof buffer);
      if (length <= 0) break;  // EAGAIN: all read
      Dispatch(buffer, static_cast<size_t>(length));
    }
  }
}

void SlaveWatcher::Dispatch(const char* events, size_t length) {
  std::lock_guard lock(mutex_);
  for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
    inotify_event event;
    std::memcpy(&event, events + offset, sizeof event);
    offset += sizeof(inotify_event) + event.len;
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost: everyone looks again.
      for (const auto& [watch, eventFd] : targets_) eventfd_write(eventFd, 1);
      continue;
    }
    // The end of a watch says nothing about its node: whoever removed it no longer listens,
    // and a node that went away on its own was closed first.
    if (event.mask & IN_IGNORED) continue;
    const auto target = targets_.find(event.wd);
    if (target != targets_.end()) eventfd_write(target->second, 1);
  }
}

}  // namespace vsplink::tty
