// Waits until another thread of this process sits in a given system call: a test that must act
// while a thread waits (on its sockets, for a lock or an event) looks at the thread instead of
// sleeping and hoping.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>

#include "tests/support/Eventually.h"

namespace vsp::testing {

// Waits until thread `tid` sits in one of the system calls `numbers`, at most `patience`.
inline bool WaitUntilInCall(pid_t tid, std::initializer_list<long> numbers,
                            std::chrono::milliseconds patience) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  return Eventually(
      [&] {
        std::ifstream file(path);
        long number = -1;
        return file >> number && std::find(numbers.begin(), numbers.end(), number) != numbers.end();
      },
      patience, std::chrono::milliseconds(1));
}

// Where a thread waits on its descriptors itself: it sits in poll.
inline bool WaitUntilPolling(pid_t tid,
                             std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  return WaitUntilInCall(tid, {SYS_poll, SYS_ppoll}, patience);
}

// Where a thread waits for a lock, an event or a condition: it sleeps in a futex wait.
inline bool WaitUntilBlocked(pid_t tid,
                             std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  return WaitUntilInCall(tid, {SYS_futex}, patience);
}

// The calling thread's id, for another thread to watch.
inline pid_t ThisThread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

}  // namespace vsp::testing
