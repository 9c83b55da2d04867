// tty_probe DEVICE ACTION...: a program that knows nothing of vsplink, run under vsprun by the
// tests. It opens DEVICE and makes the terminal calls named by the actions, printing one line
// per action: "<action>: <result>", the result being what the call gave or "errno <n>".
// Before every call errno is set to EDOM; a call that succeeds yet changes it says so.
//
//   get, set:7E1           tcgetattr, tcsetattr (bits 5..8, parity N O E M S)
//   ioctl-get, ioctl-set:  the same through TCGETS / TCSETS;  get2, set2:  TCGETS2 / TCSETS2
//   mget, mset:N, mbis:N, mbic:N, miwait:N       TIOCMGET ... TIOCMIWAIT (N a decimal mask)
//   miwait-alarm:N         TIOCMIWAIT with a SIGALRM handler armed for 1 s
//   sbrk, cbrk, tcsbrk:N, tcsbrkp:N, sendbreak:N, drain, outq
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/vsprun/KernelTermios.h"

namespace {

using vsp::vsprun::kControlFlagsOffset;
using vsp::vsprun::kTermios2Size;

std::string Describe(tcflag_t cflag) {
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if ((cflag & CSIZE) == sizes[i]) text = "cs" + std::to_string(5 + i);
  }
  if (cflag & PARENB) text += " parenb";
  if (cflag & PARODD) text += " parodd";
  if (cflag & CMSPAR) text += " cmspar";
  return text;
}

// "7E1" (the stop bit is ignored) into the control flags' line bits.
tcflag_t LineFlags(tcflag_t cflag, const std::string& setting) {
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR);
  cflag |= sizes[(setting[0] - '5') & 3];
  switch (setting.size() > 1 ? setting[1] : 'N') {
    case 'O':
      cflag |= PARENB | PARODD;
      break;
    case 'E':
      cflag |= PARENB;
      break;
    case 'M':
      cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 'S':
      cflag |= PARENB | CMSPAR;
      break;
  }
  return cflag;
}

void OnAlarm(int) {}

struct KernelTermios {
  unsigned char bytes[64];
  tcflag_t Cflag() const {
    tcflag_t cflag;
    std::memcpy(&cflag, bytes + kControlFlagsOffset, sizeof(cflag));
    return cflag;
  }
  void SetCflag(tcflag_t cflag) { std::memcpy(bytes + kControlFlagsOffset, &cflag, sizeof(cflag)); }
};

// Runs one action; returns its result text.
std::string Act(int fd, const std::string& name, const std::string& arg) {
  const long number = arg.empty() ? 0 : std::strtol(arg.c_str(), nullptr, 10);
  int value = static_cast<int>(number);
  termios settings{};
  KernelTermios kernel{};
  std::string shown;
  int result = -1;
  errno = EDOM;
  if (name == "get") {
    result = tcgetattr(fd, &settings);
    shown = Describe(settings.c_cflag);
  } else if (name == "set") {
    if ((result = tcgetattr(fd, &settings)) == 0) {
      settings.c_cflag = LineFlags(settings.c_cflag, arg);
      errno = EDOM;
      result = tcsetattr(fd, TCSANOW, &settings);
    }
  } else if (name == "ioctl-get" || name == "get2") {
    result = ioctl(fd, name == "get2" ? vsp::vsprun::kTcgets2 : TCGETS, kernel.bytes);
    shown = Describe(kernel.Cflag());
  } else if (name == "ioctl-set" || name == "set2") {
    const bool two = name == "set2";
    if ((result = ioctl(fd, two ? vsp::vsprun::kTcgets2 : TCGETS, kernel.bytes)) == 0) {
      kernel.SetCflag(LineFlags(kernel.Cflag(), arg));
      errno = EDOM;
      result = ioctl(fd, two ? vsp::vsprun::kTcsetsw2 : TCSETSW, kernel.bytes);
    }
  } else if (name == "mget") {
    result = ioctl(fd, TIOCMGET, &value);
    shown = std::to_string(value);
  } else if (name == "mset" || name == "mbis" || name == "mbic") {
    result = ioctl(fd, name == "mset" ? TIOCMSET : name == "mbis" ? TIOCMBIS : TIOCMBIC, &value);
  } else if (name == "miwait" || name == "miwait-alarm") {
    if (name == "miwait-alarm") {
      struct sigaction action {};
      action.sa_handler = OnAlarm;
      sigaction(SIGALRM, &action, nullptr);
      alarm(1);
    }
    errno = EDOM;
    result = ioctl(fd, TIOCMIWAIT, number);
  } else if (name == "sbrk" || name == "cbrk") {
    result = ioctl(fd, name == "sbrk" ? TIOCSBRK : TIOCCBRK);
  } else if (name == "tcsbrk" || name == "tcsbrkp") {
    result = ioctl(fd, name == "tcsbrk" ? TCSBRK : TCSBRKP, number);
  } else if (name == "sendbreak") {
    result = tcsendbreak(fd, value);
  } else if (name == "drain") {
    result = tcdrain(fd);
  } else if (name == "outq") {
    result = ioctl(fd, TIOCOUTQ, &value);
    shown = std::to_string(value);
  } else {
    return "unknown action";
  }
  if (result != 0) return "errno " + std::to_string(errno);
  if (errno != EDOM) shown += " errno-changed";
  return shown.empty() ? "ok" : shown;
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(sizeof(KernelTermios::bytes) >= kTermios2Size);
  if (argc < 2) {
    std::fprintf(stderr, "usage: tty_probe DEVICE ACTION...\n");
    return 2;
  }
  // A test that goes wrong ends here rather than hanging.
  alarm(30);
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::printf("open: errno %d\n", errno);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string action = argv[i];
    const size_t colon = action.find(':');
    const std::string name = action.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : action.substr(colon + 1);
    std::printf("%s: %s\n", action.c_str(), Act(fd, name, arg).c_str());
    std::fflush(stdout);
  }
  return 0;
}
