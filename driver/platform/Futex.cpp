// Sleeping on 32-bit words, with monotonic deadlines.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "driver/platform/Internal.h"

namespace vsp::kernel {

// Builds a small sleeping lock and timed waits on the Linux futex call. Deadlines are absolute
// nanoseconds on the monotonic clock, so a caller that wakes early can wait again with the same
// value and not lengthen its timeout.
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool FutexWait(ULONG* word, ULONG expected, int64_t deadlineNs) {
  timespec deadline{};
  timespec* deadlinePointer = nullptr;
  if (deadlineNs != kForever) {
    // A deadline already reached returns without a system call, even if the word has changed.
    if (MonotonicNs() >= deadlineNs) return false;
    // 1500000000 becomes 1 s and 500000000 ns.
    deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
    deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    deadlinePointer = &deadline;
  }
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
  long result = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, deadlinePointer,
                        nullptr, FUTEX_BITSET_MATCH_ANY);
  if (result == -1 && errno == ETIMEDOUT) return false;
  return true;  // woken, value changed (EAGAIN) or interrupted: the caller checks again
}

void FutexWakeOne(ULONG* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void FutexWakeAll(ULONG* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Tries 0 to 1, spins briefly, then sleeps.
void LockWord(ULONG* state) {
  ULONG expected = 0;
  if (__atomic_compare_exchange_n(state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return;
  }
  // Short spin: most holders keep a lock for a few instructions.
  for (int i = 0; i < 100; ++i) {
    expected = 0;
    if (__atomic_load_n(state, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Stores 2 even when this takes the lock, since others may still be asleep. The cost is at most
  // one needless wake; storing 1 would leave those sleepers without one.
  while (__atomic_exchange_n(state, 2, __ATOMIC_ACQUIRE) != 0) {
    FutexWait(state, 2, kForever);
  }
}

bool TryLockWord(ULONG* state) {
  ULONG expected = 0;
  return __atomic_compare_exchange_n(state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

void UnlockWord(ULONG* state) {
  // The word is freed before the wake, so the woken thread can take it at once.
  if (__atomic_exchange_n(state, 0, __ATOMIC_RELEASE) == 2) FutexWakeOne(state);
}

}  // namespace vsp::kernel
