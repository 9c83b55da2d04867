/*
 * Keeps the signal in the counter of an eventfd: Set adds to it, and a read brings it back to
 * zero. The descriptor is non-blocking, so a waiter that finds the signal already taken does not
 * hang.
 */
#include "platform/process/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vsp::process {

Event::Event(Reset reset) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), reset_(reset) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Event::~Event() {
  ::close(fd_);
}

void Event::Set() {
  const uint64_t one = 1;
  // The counter only needs to be non-zero; a full counter (EAGAIN) is signalled already.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void Event::Clear() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

// Several waiters may see the descriptor readable, but only one read gets the counter; a
// manual-reset event is only looked at.
bool Event::Take() {
  if (reset_ == Reset::Auto) {
    uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // Losing the signal to another waiter is no timeout: the loop goes on with the time left.
    if (r == 1 && Take()) return true;
    if (r < 0 && errno != EINTR) return false;
    if (left.count() <= 0) return false;
  }
}

}  // namespace vsp::process
