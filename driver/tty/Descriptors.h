// Small helpers of the tty front end for its descriptors and log lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver/platform/ntstatus.h"

namespace vsplink::tty {

// Reads a non-blocking eventfd, timerfd or pty master empty.
inline void DrainDescriptor(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// A request's status as the tty's log lines show it.
inline std::string StatusText(NTSTATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace vsplink::tty
