// Which descriptors are ttys of vsplinkd's ports: pty slaves whose path the host answers for.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vsp::vsprun {

// The path of a pty slave as the host names it (what ttyname() gives).
struct TtyPath {
  char text[128];
};

// Asks the host about a tty path; true when it answers for it. Replaced in tests.
using HostCheck = bool (*)(const char* path, bool* reachable);

// The host's check: `serial <path> line` answered "ok".
bool AskHostAboutTty(const char* path, bool* reachable);

// True when `fd` is a pty slave that the host answers for; `path` then holds its path.
// Any other descriptor (not a pty slave, a tty the host refuses, no host) is not ours.
// Only pty slaves ever cause a request, and the answer is remembered per tty: see TtyIdentity.cpp.
bool IsPortTty(int fd, TtyPath* path, HostCheck check = AskHostAboutTty);

}  // namespace vsp::vsprun
