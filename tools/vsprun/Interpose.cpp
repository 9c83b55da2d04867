// The interposed terminal calls. On a tty of one of vsplinkd's ports they answer like a
// serial port, with the host's help for what a pty cannot carry (data bits and parity, modem
// lines, breaks, the port's transmit queue), and its open fails as the port's open did. Every
// other descriptor, and every other request, goes straight to the next definition (normally
// the C library's) with errno untouched.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "tools/vsprun/HostLink.h"
#include "tools/vsprun/KernelTermios.h"
#include "tools/vsprun/LineBits.h"
#include "tools/vsprun/TtyIdentity.h"

#define VSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace vsp::vsprun {
namespace {

// The kernel's default break (TCSBRK 0, TCSBRKP 0) and the longest one the host makes.
constexpr long long kDefaultBreakMs = 250;
constexpr long long kLongestBreakMs = 10000;
// Modem lines a program sets, and the input lines it can wait for.
constexpr int kOutputLines = TIOCM_DTR | TIOCM_RTS;
constexpr int kInputLines = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG;
// The longest a tcdrain waits: the host gives up on the device after 30 s.
constexpr int kDrainWaitMs = 30000 + kAnswerMs;
// The longest an open waits for the port's open, which the host bounds at 45 s. The host
// answers each `open` within a second and a half, "still opening" until it is done: a stuck
// host costs an open one request's bound.
constexpr long long kOpenWaitMs = 45000 + kAnswerMs;

using IoctlFn = int (*)(int, unsigned long, ...);
using TcgetattrFn = int (*)(int, termios*);
using TcsetattrFn = int (*)(int, int, const termios*);
using TcsendbreakFn = int (*)(int, int);
using TcdrainFn = int (*)(int);
using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenAt2Fn = int (*)(int, const char*, int);

// The next definition of `name` after this library, looked up once.
template <typename Fn>
Fn Next(std::atomic<void*>& slot, const char* name) {
  void* function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = dlsym(RTLD_NEXT, name);
    slot.store(function, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(function);
}

std::atomic<void*> gIoctl{nullptr};
std::atomic<void*> gTcgetattr{nullptr};
std::atomic<void*> gTcsetattr{nullptr};
std::atomic<void*> gTcsendbreak{nullptr};
std::atomic<void*> gTcdrain{nullptr};
std::atomic<void*> gOpen{nullptr};
std::atomic<void*> gOpen64{nullptr};
std::atomic<void*> gOpenAt{nullptr};
std::atomic<void*> gOpenAt64{nullptr};
std::atomic<void*> gOpen2{nullptr};
std::atomic<void*> gOpen64_2{nullptr};
std::atomic<void*> gOpenAt2{nullptr};
std::atomic<void*> gOpenAt64_2{nullptr};

int RealIoctl(int fd, unsigned long request, void* arg) {
  const IoctlFn next = Next<IoctlFn>(gIoctl, "ioctl");
  if (next == nullptr) return errno = ENOSYS, -1;
  return next(fd, request, arg);
}

long long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The end of a call on one of our ttys: 0 with the caller's errno kept, or -1 with `error`.
int Finish(int savedErrno, int error) {
  errno = error == 0 ? savedErrno : error;
  return error == 0 ? 0 : -1;
}

// The errno for a failed host request: a parameter the host rejects is the program's fault,
// anything else is the device's.
int ErrorOf(const Reply& reply) {
  if (reply.status == Reply::Status::Interrupted) return EINTR;
  if (reply.status == Reply::Status::Refused && reply.Reason().starts_with("invalid parameter")) {
    return EINVAL;
  }
  return EIO;
}

// `serial <tty> <op>`, with a word or a number after it when given.
Reply Ask(const TtyPath& tty, std::string_view op, std::string_view arg = {},
          Waiting waiting = {}) {
  Request request;
  request.Add("serial").Add(tty.text).Add(op);
  if (!arg.empty()) request.Add(arg);
  return AskHost(HostSocketPath(), request, waiting);
}

Reply AskNumber(const TtyPath& tty, std::string_view op, long long number, Waiting waiting = {}) {
  Request request;
  request.Add("serial").Add(tty.text).Add(op).Add(number);
  return AskHost(HostSocketPath(), request, waiting);
}

// Data bits and parity the program asked for: a request the host refuses is an invalid
// setting, as on a serial port.
int SetLineBits(const TtyPath& tty, tcflag_t requested) {
  const LineBits line = FromControlFlags(requested);
  Request request;
  request.Add("serial").Add(tty.text).Add("line").Add(line.bits).Add(ParityWord(line.parity));
  const Reply reply = AskHost(HostSocketPath(), request, Waiting{});
  return reply.status == Reply::Status::Ok ? 0 : ErrorOf(reply);
}

// Replaces the pty's forced 8 bits, no parity in `cflag` by the port's line control.
int ShowLineBits(const TtyPath& tty, tcflag_t* cflag) {
  const Reply reply = Ask(tty, "line");
  LineBits line;
  if (reply.status != Reply::Status::Ok || !ParseLineAnswer(reply.Data(), &line)) return EIO;
  *cflag = WithLineBits(*cflag, line);
  return 0;
}

// A request answered by `modem <mask>`; the mask goes to `mask` when given.
int Modem(const TtyPath& tty, std::string_view op, int* mask, long long arg = -1,
          Waiting waiting = {}) {
  const Reply reply = arg < 0 ? Ask(tty, op, {}, waiting) : AskNumber(tty, op, arg, waiting);
  if (reply.status != Reply::Status::Ok) return ErrorOf(reply);
  long long value = 0;
  if (!ParseCountAnswer(reply.Data(), "modem", &value) || value > INT_MAX) return EIO;
  if (mask != nullptr) *mask = static_cast<int>(value);
  return 0;
}

int Plain(const TtyPath& tty, std::string_view op, std::string_view arg = {},
          Waiting waiting = {}) {
  const Reply reply = Ask(tty, op, arg, waiting);
  return reply.status == Reply::Status::Ok ? 0 : ErrorOf(reply);
}

int Break(const TtyPath& tty, long long ms) {
  ms = std::min(ms, kLongestBreakMs);
  const Reply reply = AskNumber(tty, "break", ms, Waiting{static_cast<int>(ms) + kAnswerMs, false});
  return reply.status == Reply::Status::Ok ? 0 : ErrorOf(reply);
}

// Waits for the port's transmit queue like tcdrain: a caught signal ends the wait.
int Drain(const TtyPath& tty) {
  return Plain(tty, "drain", {}, Waiting{kDrainWaitMs, true});
}

// The port's open for the program that opened `tty`: 0 when it is open, or when the host says
// nothing of it (the tty then hangs up if the open fails, as without this library); the errno
// of a failed open otherwise.
int AwaitPortOpen(const TtyPath& tty) {
  Request request;
  request.Add("serial").Add(tty.port).Add("open").Add(tty.text);
  const long long deadline = MonotonicMs() + kOpenWaitMs;
  Reply reply = AskHost(HostSocketPath(), request, Waiting{});
  while (reply.status == Reply::Status::Refused && reply.Reason() == "the port is still opening" &&
         MonotonicMs() < deadline) {
    reply = AskHost(HostSocketPath(), request, Waiting{});
  }
  constexpr std::string_view kFailed = "the port did not open: ";
  std::string_view reason = reply.Reason();
  if (reply.status != Reply::Status::Refused || !reason.starts_with(kFailed)) return 0;
  reason.remove_prefix(kFailed.size());
  if (reason.starts_with("connection refused")) return ECONNREFUSED;
  if (reason.starts_with("host unreachable")) return EHOSTUNREACH;
  if (reason.starts_with("timed out")) return ETIMEDOUT;
  return EIO;
}

// The end of a successful open: on one of our ttys it waits for the port's open and fails as
// that did.
int AfterOpen(int fd) {
  if (fd < 0) return fd;
  const int savedErrno = errno;
  TtyPath tty;
  if (!IsPortTty(fd, &tty)) {
    errno = savedErrno;
    return fd;
  }
  const int error = AwaitPortOpen(tty);
  if (error == 0) {
    errno = savedErrno;
    return fd;
  }
  close(fd);
  errno = error;
  return -1;
}

bool TakesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int OutQueue(const TtyPath& tty, int* count) {
  const Reply reply = Ask(tty, "outq");
  if (reply.status != Reply::Status::Ok) return ErrorOf(reply);
  long long queued = 0;
  if (!ParseCountAnswer(reply.Data(), "outq", &queued)) return EIO;
  *count = static_cast<int>(std::min<long long>(*count + queued, INT_MAX));
  return 0;
}

bool IsTermiosRequest(unsigned long request) {
  switch (request) {
    case TCGETS:
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMIWAIT:
    case TCSBRK:
    case TCSBRKP:
    case TIOCSBRK:
    case TIOCCBRK:
    case TIOCOUTQ:
      return true;
    default:
      return request == kTcgets2 || request == kTcsets2 || request == kTcsetsw2 ||
             request == kTcsetsf2;
  }
}

tcflag_t ControlFlagsIn(const void* kernelTermios) {
  tcflag_t cflag;
  std::memcpy(&cflag, static_cast<const char*>(kernelTermios) + kControlFlagsOffset, sizeof(cflag));
  return cflag;
}

// One of the requests above on one of our ttys; returns 0 or the errno.
int PortIoctl(const TtyPath& tty, int fd, unsigned long request, void* arg) {
  int* value = static_cast<int*>(arg);
  const long long number = static_cast<long long>(reinterpret_cast<intptr_t>(arg));
  const bool needsPointer = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
                            request == TIOCMBIC || request == TIOCOUTQ || request == TCGETS ||
                            request == kTcgets2 || request == TCSETS || request == TCSETSW ||
                            request == TCSETSF || request == kTcsets2 || request == kTcsetsw2 ||
                            request == kTcsetsf2;
  if (needsPointer && arg == nullptr) return EFAULT;

  if (request == TCGETS || request == kTcgets2) {
    if (RealIoctl(fd, request, arg) != 0) return errno;
    tcflag_t cflag = ControlFlagsIn(arg);
    const int error = ShowLineBits(tty, &cflag);
    if (error == 0) {
      std::memcpy(static_cast<char*>(arg) + kControlFlagsOffset, &cflag, sizeof(cflag));
    }
    return error;
  }
  if (request == kTcsets2 || request == kTcsetsw2 || request == kTcsetsf2 || request == TCSETS ||
      request == TCSETSW || request == TCSETSF) {
    // The pty takes everything but the line bits, which it forces to 8N1 without a word.
    if (RealIoctl(fd, request, arg) != 0) return errno;
    return SetLineBits(tty, ControlFlagsIn(arg));
  }
  switch (request) {
    case TIOCMGET:
      return Modem(tty, "modem", value);
    case TIOCMSET:
      return Modem(tty, "modem-set", nullptr, *value & kOutputLines);
    case TIOCMBIS:
    case TIOCMBIC:
      // Lines other than DTR and RTS cannot be set on a serial port: nothing to do.
      if ((*value & kOutputLines) == 0) return 0;
      return Modem(tty, request == TIOCMBIS ? "modem-on" : "modem-off", nullptr,
                   *value & kOutputLines);
    case TIOCMIWAIT:
      // The argument is the mask itself; without an input line it could never return.
      if ((number & kInputLines) == 0) return EINVAL;
      return Modem(tty, "modem-wait", nullptr, number & kInputLines, Waiting{-1, true});
    case TIOCSBRK:
      return Plain(tty, "break", "on");
    case TIOCCBRK:
      return Plain(tty, "break", "off");
    case TCSBRK:
      // The real call waits until the pty's output is taken; a non-zero argument is tcdrain.
      if (RealIoctl(fd, request, arg) != 0) return errno;
      return number == 0 ? Break(tty, kDefaultBreakMs) : Drain(tty);
    case TCSBRKP: {
      // Tenths of a second, 0 for the default break.
      const int tenths = static_cast<int>(number);
      if (tenths < 0) return EINVAL;
      if (RealIoctl(fd, request, arg) != 0) return errno;
      return Break(tty, tenths == 0 ? kDefaultBreakMs : tenths * 100LL);
    }
    case TIOCOUTQ:
      if (RealIoctl(fd, request, arg) != 0) return errno;
      return OutQueue(tty, value);
    default:
      return EINVAL;
  }
}

}  // namespace
}  // namespace vsp::vsprun

using namespace vsp::vsprun;

VSP_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (!IsTermiosRequest(request)) return RealIoctl(fd, request, arg);
  const int savedErrno = errno;
  TtyPath tty;
  if (!IsPortTty(fd, &tty)) {
    errno = savedErrno;
    return RealIoctl(fd, request, arg);
  }
  return Finish(savedErrno, PortIoctl(tty, fd, request, arg));
}

VSP_EXPORT int tcgetattr(int fd, termios* settings) noexcept {
  const TcgetattrFn next = Next<TcgetattrFn>(gTcgetattr, "tcgetattr");
  if (next == nullptr) return errno = ENOSYS, -1;
  const int savedErrno = errno;
  TtyPath tty;
  if (!IsPortTty(fd, &tty)) {
    errno = savedErrno;
    return next(fd, settings);
  }
  if (settings == nullptr) return Finish(savedErrno, EFAULT);
  if (next(fd, settings) != 0) return -1;
  return Finish(savedErrno, ShowLineBits(tty, &settings->c_cflag));
}

VSP_EXPORT int tcsetattr(int fd, int actions, const termios* settings) noexcept {
  const TcsetattrFn next = Next<TcsetattrFn>(gTcsetattr, "tcsetattr");
  if (next == nullptr) return errno = ENOSYS, -1;
  const int savedErrno = errno;
  TtyPath tty;
  if (!IsPortTty(fd, &tty)) {
    errno = savedErrno;
    return next(fd, actions, settings);
  }
  if (settings == nullptr) return Finish(savedErrno, EFAULT);
  // The pty forces 8 data bits, no parity and reading on; the C library reports such a
  // silent change as an error, so it is handed what the pty will keep anyway.
  termios forPty = *settings;
  forPty.c_cflag = (forPty.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD;
  if (next(fd, actions, &forPty) != 0) return -1;
  return Finish(savedErrno, SetLineBits(tty, settings->c_cflag));
}

// A zero (or negative) duration is the default break of 250 ms; a positive one is in
// milliseconds, rounded up to tenths of a second as the C library does (TCSBRKP), at most
// 10 s.
VSP_EXPORT int tcsendbreak(int fd, int duration) noexcept {
  const TcsendbreakFn next = Next<TcsendbreakFn>(gTcsendbreak, "tcsendbreak");
  if (next == nullptr) return errno = ENOSYS, -1;
  const int savedErrno = errno;
  TtyPath tty;
  if (!IsPortTty(fd, &tty)) {
    errno = savedErrno;
    return next(fd, duration);
  }
  // The real call waits until the pty's output is taken (a pty has no break of its own).
  if (next(fd, duration) != 0) return -1;
  const long long ms = duration <= 0 ? kDefaultBreakMs : (duration + 99LL) / 100 * 100;
  return Finish(savedErrno, Break(tty, ms));
}

VSP_EXPORT int tcdrain(int fd) {
  const TcdrainFn next = Next<TcdrainFn>(gTcdrain, "tcdrain");
  if (next == nullptr) return errno = ENOSYS, -1;
  const int savedErrno = errno;
  TtyPath tty;
  if (!IsPortTty(fd, &tty)) {
    errno = savedErrno;
    return next(fd);
  }
  if (next(fd) != 0) return -1;
  return Finish(savedErrno, Drain(tty));
}

// The opens a program makes: the plain ones, the ones with a folder, and the C library's checked
// variants (_FORTIFY_SOURCE) of both.
// The mode argument that follows `flags` when the open may create a file, else 0.
#define VSP_MODE_AFTER(flags)    \
  mode_t mode = 0;               \
  if (TakesMode(flags)) {        \
    va_list args;                \
    va_start(args, flags);       \
    mode = va_arg(args, mode_t); \
    va_end(args);                \
  }
#define VSP_OPEN(name, slot)                              \
  VSP_EXPORT int name(const char* path, int flags, ...) { \
    VSP_MODE_AFTER(flags)                                 \
    const OpenFn next = Next<OpenFn>(slot, #name);        \
    if (next == nullptr) return errno = ENOSYS, -1;       \
    return AfterOpen(next(path, flags, mode));            \
  }
#define VSP_OPEN_AT(name, slot)                                       \
  VSP_EXPORT int name(int folder, const char* path, int flags, ...) { \
    VSP_MODE_AFTER(flags)                                             \
    const OpenAtFn next = Next<OpenAtFn>(slot, #name);                \
    if (next == nullptr) return errno = ENOSYS, -1;                   \
    return AfterOpen(next(folder, path, flags, mode));                \
  }
#define VSP_OPEN_2(name, slot)                       \
  VSP_EXPORT int name(const char* path, int flags) { \
    const Open2Fn next = Next<Open2Fn>(slot, #name); \
    if (next == nullptr) return errno = ENOSYS, -1;  \
    return AfterOpen(next(path, flags));             \
  }
#define VSP_OPEN_AT_2(name, slot)                                \
  VSP_EXPORT int name(int folder, const char* path, int flags) { \
    const OpenAt2Fn next = Next<OpenAt2Fn>(slot, #name);         \
    if (next == nullptr) return errno = ENOSYS, -1;              \
    return AfterOpen(next(folder, path, flags));                 \
  }

VSP_OPEN(open, gOpen)
VSP_OPEN(open64, gOpen64)
VSP_OPEN_AT(openat, gOpenAt)
VSP_OPEN_AT(openat64, gOpenAt64)
VSP_OPEN_2(__open_2, gOpen2)
VSP_OPEN_2(__open64_2, gOpen64_2)
VSP_OPEN_AT_2(__openat_2, gOpenAt2)
VSP_OPEN_AT_2(__openat64_2, gOpenAt64_2)
