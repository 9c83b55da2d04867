// Which descriptors are ttys of vsplinkd's ports. The host lists its ports' ttys by device
// number in the file `ports` beside its control socket ("MAJOR MINOR COMn PTY-PATH" per line,
// readable by everyone, replaced in one step whenever a tty changes): the check needs no
// request, so a busy, stuck or absent host never slows a program's other ttys, and nothing
// the host answered once is held against it later.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vsp::vsprun {

// A port's tty as the host names it.
struct TtyPath {
  char text[128];  // the tty's path (what ttyname() gives)
  char port[16];   // its port, "COM5"
};

// The ports file that goes with the socket at `socketPath`: "ports" in the same folder. False
// when it does not fit in `size` bytes.
bool PortsFilePath(const char* socketPath, char* path, size_t size);

// True when `fd` is a tty that `portsFile` lists; `tty` then names it. Any other descriptor (not
// a pty slave, not listed, a listed tty made after the list was written, a tty the host has let
// go of, no list) is not ours. Safe in signal handlers and
// forked children: no locks, no allocation.
bool IsPortTty(int fd, TtyPath* tty, const char* portsFile);
// The same with the ports file of the host's socket (HostSocketPath()).
bool IsPortTty(int fd, TtyPath* tty);

}  // namespace vsp::vsprun
