/*
 * Answers the control socket's requests about ports: the list of ports, and serial operations on
 * one of them. A serial request passes through fixed stages: find the port, check that the peer
 * may use its tty, check the arguments, then run the work on the port's open file through
 * WithOpenPort. An `open` request leaves that path before the last stage and only waits for the
 * outcome of the port's open. Device statuses become one-line reasons on the way out. Long
 * operations watch PortWanted and end early, so that the tty's own open and close are not held up.
 */
#include "driver/host/SerialRequests.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <tuple>

#include "driver/port/PortState.h"
#include "driver/port/SerialControl.h"
#include "driver/tty/TtyPort.h"
#include "platform/registry/Hive.h"

namespace vsplink::host {
namespace {

using namespace std::chrono_literals;
using control::SerialOp;
using tty::CancelToken;
using tty::PortClient;
using tty::TtyPort;

// How long a request waits for the port to be opened for the program holding its tty.
constexpr auto kOpenWait = 5s;
// How long one `open` request waits for the port's open to end before it answers "still
// opening" (the program asks again): short, so that a program can tell a stuck host from a slow
// open. An open ends on its own within two connects and the port's initialisation, each bounded
// by the port's network timeout.
constexpr auto kOpenResultWait = 1500ms;
// How long `drain` waits for the written bytes to leave the device, and the steps it waits in
// (between them it gives way to the tty's own open and close).
constexpr auto kDrainLimit = 30s;
// Passed to the device by address as the input of the wait request, so it has to be an object and
// not a bare literal.
constexpr ULONG kDrainStepMs = 500;
// How often a modem-line wait looks at the lines.
constexpr auto kModemPoll = 10ms;
// CheckArguments refuses longer pulses; its message repeats this number as text.
constexpr ULONG kMaxBreakMs = 10000;
constexpr ULONG kMsrRing = 0x40;

struct ParityName {
  UCHAR parity;
  const char* name;
};
// Read in both directions: CheckArguments goes from word to code, LineText from code to word.
constexpr ParityName kParities[] = {{NO_PARITY, "none"},
                                    {ODD_PARITY, "odd"},
                                    {EVEN_PARITY, "even"},
                                    {MARK_PARITY, "mark"},
                                    {SPACE_PARITY, "space"}};

ControlReply Refuse(std::string reason) {
  return {false, std::move(reason), {}};
}

// Words for the statuses a client is likely to meet; any other is shown as its hexadecimal code.
std::string StatusText(NTSTATUS status) {
  if (status == STATUS_DEVICE_NOT_CONNECTED) return "the port is not open";
  if (status == STATUS_INVALID_PARAMETER) return "invalid parameter";
  if (status == STATUS_CANCELLED) return "the port's tty has ended";
  char text[48];
  std::snprintf(text, sizeof text, "the device refused (0x%08X)", static_cast<unsigned>(status));
  return text;
}

// Why the open of a port failed, in the words the `open` request promises.
std::string OpenFailureText(NTSTATUS status) {
  // Stays null for a status without words of its own, which then gets the general text with the
  // code.
  const char* why = nullptr;
  if (status == STATUS_CONNECTION_REFUSED) why = "connection refused";
  if (status == STATUS_HOST_UNREACHABLE || status == STATUS_NETWORK_UNREACHABLE) {
    why = "host unreachable";
  }
  if (status == STATUS_IO_TIMEOUT) why = "timed out";
  char text[96];
  if (why != nullptr) {
    std::snprintf(text, sizeof text, "the port did not open: %s", why);
  } else {
    std::snprintf(text, sizeof text,
                  "the port did not open: the device or the link failed (0x%08X)",
                  static_cast<unsigned>(status));
  }
  return text;
}

ControlReply AnswerOpen(TtyPort& port, const std::string& slavePath) {
  const NTSTATUS status = port.AwaitOpen(slavePath, kOpenResultWait);
  // Compared with the exact value: STATUS_PENDING also passes NT_SUCCESS, and a pending open would
  // then be reported as done.
  if (status == STATUS_SUCCESS) return {};
  if (status == STATUS_PENDING) return Refuse("the port is still opening");
  if (status == STATUS_CANCELLED) return Refuse(StatusText(status));
  return Refuse(OpenFailureText(status));
}

bool ParseNumber(const std::string& text, ULONG* value) {
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, *value);
  // The whole text must be a decimal number that fits. "12x" stops early at 'x' and fails, as do
  // an empty text, a sign and a value too large for ULONG.
  return error == std::errc() && rest == end;
}

// The port's tty, by its name ("COM5") or by the path of its tty (the pseudo-terminal, or a
// link to it).
std::shared_ptr<TtyPort> FindPort(const tty::TtyFrontEnd& ttys, const std::string& port) {
  // Anything that does not begin with a slash is taken for a port name.
  if (port.empty() || port[0] != '/') return ttys.Find(port);
  std::error_code error;
  // Resolves links, so a link in the dev folder leads to its pseudo-terminal. A path that does not
  // exist gives an error and so no port.
  const std::filesystem::path wanted = std::filesystem::canonical(port, error);
  if (error) return nullptr;
  for (const auto& [name, tty] : ttys.Ports()) {
    const std::string slave = tty->SlavePath();
    // The path is compared as given and as resolved. A port without a tty has an empty path and is
    // passed over.
    if (!slave.empty() && (slave == port || slave == wanted.native())) return tty;
  }
  return nullptr;
}

// Root may use each port; others need the rights that would let them open its tty. The node is
// looked up anew for each call, so a change of its mode counts at the next request. No tty, or a
// failing stat, means no.
bool MayUse(const PeerCredentials& peer, const TtyPort& port) {
  if (peer.uid == 0) return true;
  const std::string slave = port.SlavePath();
  struct stat node {};
  return !slave.empty() && stat(slave.c_str(), &node) == 0 && MayOpenTty(peer, node);
}

std::string LineText(const SERIAL_LINE_CONTROL& line) {
  // Stays "?" when the device reports a parity that is not in the table.
  const char* parity = "?";
  for (const ParityName& entry : kParities) {
    if (entry.parity == line.Parity) parity = entry.name;
  }
  const char* stop = line.StopBits == STOP_BITS_2     ? "2"
                     : line.StopBits == STOP_BITS_1_5 ? "1.5"
                                                      : "1";
  return "line " + std::to_string(line.WordLength) + " " + parity + " " + stop;
}

// DTR and RTS as the port holds them, and the input lines as the device reported them, as
// Linux's TIOCM_* bits.
NTSTATUS ReadModem(PortClient& client, CancelToken& token, ULONG* mask) {
  ULONG status = 0;
  ULONG lines = 0;
  // The picture takes two device requests, so the lines may change between them. `mask` is written
  // only when both succeed.
  NTSTATUS result =
      client.Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status, token);
  if (NT_SUCCESS(result)) {
    result = client.Control(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof lines, token);
  }
  if (!NT_SUCCESS(result)) return result;
  *mask =
      ((lines & SERIAL_DTR_STATE) ? TIOCM_DTR : 0) | ((lines & SERIAL_RTS_STATE) ? TIOCM_RTS : 0) |
      ((status & SERIAL_MSR_CTS) ? TIOCM_CTS : 0) | ((status & SERIAL_MSR_DSR) ? TIOCM_DSR : 0) |
      ((status & SERIAL_MSR_DCD) ? TIOCM_CAR : 0) | ((status & kMsrRing) ? TIOCM_RNG : 0);
  return STATUS_SUCCESS;
}

// ModemSet decides both outputs, while ModemOn and ModemOff touch only those named in the mask.
// With a mask of TIOCM_DTR, ModemSet raises DTR and drops RTS; ModemOn raises DTR and leaves RTS
// as it was. Input bits in the mask have no effect.
NTSTATUS SetModem(PortClient& client, CancelToken& token, SerialOp op, ULONG mask) {
  for (const auto& [bit, on, off] :
       {std::tuple{ULONG(TIOCM_DTR), IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR},
        std::tuple{ULONG(TIOCM_RTS), IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS}}) {
    ULONG code = 0;
    if (op == SerialOp::ModemSet) {
      code = (mask & bit) ? on : off;
    } else if (mask & bit) {
      code = op == SerialOp::ModemOn ? on : off;
    } else {
      continue;
    }
    const NTSTATUS status = client.Control(code, nullptr, 0, nullptr, 0, token);
    // DTR is handled before RTS, so when RTS fails a change already made to DTR stays.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SendBreak(PortClient& client, CancelToken& token, const TtyPort& port, ULONG ms) {
  NTSTATUS status = client.Control(IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0, token);
  if (!NT_SUCCESS(status)) return status;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Sleeps in steps of at most 10 ms, so that a tty waiting for the port is noticed soon, even
  // within a break of 10000 ms.
  while (std::chrono::steady_clock::now() < end && !port.PortWanted()) {
    // If the end passes between the test and this subtraction, the time is negative and sleep_for
    // returns at once.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now(), 10ms));
  }
  // The line is freed also when the wait was cut short.
  CancelToken own;
  // Uses a token of its own: a cancelled request must still switch the break off, or the line
  // would stay in it.
  return client.Control(IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0, own);
}

// What one serial request does on the open port, given its checked arguments.
struct Work {
  SerialOp op;
  ULONG number = 0;  // mask, milliseconds, purge flags, data bits
  UCHAR parity = NO_PARITY;
  enum class Break { On, Off, Pulse } breakKind = Break::Pulse;
};

// Turns the request's words into numbers and flags before the port is opened, so a bad argument
// costs no wait. It relies on the request holding as many arguments as its operation takes: apart
// from a bare `line`, args[0] and args[1] are read without a size test.
std::optional<Work> CheckArguments(const control::Request& request, std::string* error) {
  Work work{request.op};
  const std::vector<std::string>& args = request.arguments;
  switch (request.op) {
    case SerialOp::Line:
      // A bare `line` only asks for the settings; number stays 0, which Run takes as nothing to
      // set.
      if (args.empty()) return work;
      if (!ParseNumber(args[0], &work.number) || work.number < 5 || work.number > 8) {
        *error = "invalid parameter: data bits are 5 to 8";
        return std::nullopt;
      }
      for (const ParityName& entry : kParities) {
        if (args[1] == entry.name) {
          work.parity = entry.parity;
          return work;
        }
      }
      *error = "invalid parameter: parity is none, odd, even, mark or space";
      return std::nullopt;
    case SerialOp::ModemSet:
    case SerialOp::ModemOn:
    case SerialOp::ModemOff:
    case SerialOp::ModemWait: {
      constexpr ULONG kInputs = TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR;
      // Zero is a valid mask here: with ModemSet it drops both DTR and RTS.
      if (!ParseNumber(args[0], &work.number)) {
        *error = "invalid parameter: a modem mask is a decimal number";
        return std::nullopt;
      }
      // Waiting watches input lines, so at least one must be named. A mask of DTR and CTS together
      // passes, one of DTR alone does not.
      if (request.op == SerialOp::ModemWait && (work.number & kInputs) == 0) {
        *error = "invalid parameter: the mask names none of CTS, DSR, CD and RI";
        return std::nullopt;
      }
      return work;
    }
    case SerialOp::Break:
      if (args[0] == "on" || args[0] == "off") {
        work.breakKind = args[0] == "on" ? Work::Break::On : Work::Break::Off;
        return work;
      }
      // Zero is refused too, since it would be a pulse of no length.
      if (!ParseNumber(args[0], &work.number) || work.number < 1 || work.number > kMaxBreakMs) {
        *error = "invalid parameter: a break is on, off or 1 to 10000 ms";
        return std::nullopt;
      }
      return work;
    case SerialOp::Open:
      if (args[0].empty() || args[0][0] != '/') {
        *error = "invalid parameter: open names the tty's path";
        return std::nullopt;
      }
      return work;
    case SerialOp::Purge:
      if (args[0] == "rx") {
        // The abort flag ends requests still pending in that direction, the clear flag empties its
        // buffer.
        work.number = SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR;
      } else if (args[0] == "tx") {
        work.number = SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
      } else if (args[0] == "all") {
        work.number = SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT |
                      SERIAL_PURGE_TXCLEAR;
      } else {
        *error = "invalid parameter: purge rx, tx or all";
        return std::nullopt;
      }
      return work;
    // The remaining operations use no arguments.
    default:
      return work;
  }
}

std::string ModemLine(ULONG mask) {
  return "modem " + std::to_string(mask);
}

// Runs `work` on the open port; the answer's data line goes to `line`.
NTSTATUS Run(const Work& work, TtyPort& port, PortClient& client, CancelToken& token,
             const RequestContext& context, std::string* line, std::string* why) {
  switch (work.op) {
    case SerialOp::Line: {
      // Checked data bits are 5 to 8, so 0 can only mean that none were given.
      if (work.number != 0) {
        const NTSTATUS status =
            port.SetLineBits(client, token, static_cast<UCHAR>(work.number), work.parity);
        if (!NT_SUCCESS(status)) return status;
      }
      SERIAL_LINE_CONTROL current{};
      // Read back after a change, so the answer shows what the device holds and not what was asked
      // for.
      const NTSTATUS status = client.Control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &current,
                                             sizeof current, token);
      if (NT_SUCCESS(status)) *line = LineText(current);
      return status;
    }
    case SerialOp::Modem:
    case SerialOp::ModemSet:
    case SerialOp::ModemOn:
    case SerialOp::ModemOff: {
      // Changes fall through to the same read as a plain `modem`, so the answer shows the lines
      // after the change.
      if (work.op != SerialOp::Modem) {
        const NTSTATUS status = SetModem(client, token, work.op, work.number);
        if (!NT_SUCCESS(status)) return status;
      }
      ULONG mask = 0;
      const NTSTATUS status = ReadModem(client, token, &mask);
      if (NT_SUCCESS(status)) *line = ModemLine(mask);
      return status;
    }
    case SerialOp::ModemWait: {
      // The starting picture. Later readings are compared with this one and not with each other,
      // so a line that changes and returns between two looks goes unseen.
      ULONG before = 0;
      NTSTATUS status = ReadModem(client, token, &before);
      while (NT_SUCCESS(status)) {
        // This call is also the pause between two looks at the lines.
        if (context.WaitAbandoned(kModemPoll)) {
          *why = "the client gave up waiting";
          // The text in `why` takes precedence in AnswerSerial; without it this status would read
          // as the tty having ended.
          return STATUS_CANCELLED;
        }
        if (port.PortWanted()) {
          *why = "the port was closed while waiting";
          return STATUS_CANCELLED;
        }
        ULONG now = 0;
        status = ReadModem(client, token, &now);
        // The XOR leaves the changed bits, and the mask picks those asked for. With CTS up before
        // (0x20), and CTS and DSR up now (0x120), 0x100 is left; a mask of DSR matches and the
        // answer is "modem 288".
        if (NT_SUCCESS(status) && ((now ^ before) & work.number) != 0) {
          *line = ModemLine(now);
          return status;
        }
      }
      return status;
    }
    case SerialOp::Break:
      switch (work.breakKind) {
        case Work::Break::On:
          return client.Control(IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0, token);
        case Work::Break::Off:
          return client.Control(IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0, token);
        case Work::Break::Pulse:
          return SendBreak(client, token, port, work.number);
      }
      return STATUS_INVALID_PARAMETER;
    case SerialOp::Drain: {
      const auto end = std::chrono::steady_clock::now() + kDrainLimit;
      // Each pass waits up to 500 ms in the device. A nonzero `sent` means the bytes have gone.
      // The limit is looked at only after a pass, so the wait can exceed 30 seconds by about one
      // step.
      for (;;) {
        ULONG sent = 0;
        const NTSTATUS status = client.Control(IOCTL_PORT_WAIT_SENT, &kDrainStepMs,
                                               sizeof kDrainStepMs, &sent, sizeof sent, token);
        if (!NT_SUCCESS(status) || sent != 0) return status;
        if (port.PortWanted() || std::chrono::steady_clock::now() >= end) {
          *why = "the port's writes did not leave it in time";
          return STATUS_IO_TIMEOUT;
        }
      }
    }
    case SerialOp::OutQueue:
    case SerialOp::Status: {
      SERIAL_STATUS status{};
      // One device request serves both operations: `outq` is a single field of the same structure.
      const NTSTATUS result =
          client.Control(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status, token);
      if (!NT_SUCCESS(result)) return result;
      if (work.op == SerialOp::OutQueue) {
        *line = "outq " + std::to_string(status.AmountInOutQueue);
        return result;
      }
      char text[160];
      std::snprintf(text, sizeof text,
                    "status errors=%x hold=%x inq=%u outq=%u eof=%d immediate=%d", status.Errors,
                    status.HoldReasons, status.AmountInInQueue, status.AmountInOutQueue,
                    status.EofReceived ? 1 : 0, status.WaitForImmediate ? 1 : 0);
      *line = text;
      return result;
    }
    case SerialOp::Stats: {
      SERIALPERF_STATS stats{};
      const NTSTATUS result =
          client.Control(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats, token);
      if (!NT_SUCCESS(result)) return result;
      char text[200];
      std::snprintf(text, sizeof text,
                    "stats received=%u transmitted=%u frame=%u overrun=%u buffer-overrun=%u "
                    "parity=%u",
                    stats.ReceivedCount, stats.TransmittedCount, stats.FrameErrorCount,
                    stats.SerialOverrunErrorCount, stats.BufferOverrunErrorCount,
                    stats.ParityErrorCount);
      *line = text;
      return result;
    }
    case SerialOp::Purge:
      return client.Purge(work.number, token);
    case SerialOp::Open:
      // AnswerSerial handles `open` before it gets here; the case only completes the switch.
      break;  // answered without the port's file (AnswerOpen)
  }
  return STATUS_INVALID_PARAMETER;
}

// The address holds its first part in the top byte, so 0x01020304 prints as 1.2.3.4. The data port
// and the command port follow.
std::string ServerText(const PortState& state) {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u/%u", (state.ipAddress >> 24) & 0xFF,
                (state.ipAddress >> 16) & 0xFF, (state.ipAddress >> 8) & 0xFF,
                state.ipAddress & 0xFF, state.dataPort, state.commandPort);
  return text;
}

const char* LinkText(LinkState link) {
  switch (link) {
    case LinkState::Up:
      return "up";
    case LinkState::Reconnecting:
      return "reconnecting";
    case LinkState::Down:
      // Shares the final return, which also covers a value outside the enumeration.
      break;
  }
  return "down";
}

}  // namespace

ControlReply AnswerPorts(const tty::TtyFrontEnd& ttys, gid_t adminGroup,
                         const RequestContext& context) {
  // Administrators see the whole list. This right covers listing only: AnswerSerial asks MayUse
  // alone.
  const bool admin = IsAdministrator(context.peer(), adminGroup);
  ControlReply reply;
  for (const auto& [name, port] : ttys.Ports()) {
    // Ports the peer may not use are left out silently. When none remain, the reply succeeds
    // without lines.
    if (!admin && !MayUse(context.peer(), *port)) continue;
    const PortState state = ReadPortState(port->device());
    const std::string slave = port->SlavePath();
    // One line per port, its fields separated by tabs. LineField is applied to the device name and
    // the tty path; "-" stands for a port without a tty.
    reply.lines.push_back(
        std::string(control::kPortLinePrefix) + name +
        "\tdevice=" + control::LineField(vsp::registry::Utf16ToUtf8(port->deviceName())) +
        "\ttty=" + (slave.empty() ? "-" : control::LineField(slave)) +
        "\tapp=" + (port->ProgramHoldsPort() ? "yes" : "no") + "\tlink=" + LinkText(state.link) +
        "\tserver=" + ServerText(state) + "\trx=" + std::to_string(state.received) +
        "\ttx=" + std::to_string(state.transmitted));
  }
  return reply;
}

ControlReply AnswerSerial(const tty::TtyFrontEnd& ttys, const control::Request& request,
                          const RequestContext& context) {
  // The shared pointer keeps the port object alive until the answer is ready, even if the device
  // is removed meanwhile.
  const std::shared_ptr<TtyPort> port = FindPort(ttys, request.port);
  if (port == nullptr) {
    return Refuse(request.port.starts_with("/") ? "not a port of this host" : "no such port");
  }
  // Comes before the argument check and the open, so a peer without rights cannot make the port do
  // anything.
  if (!MayUse(context.peer(), *port)) return Refuse("permission denied");
  std::string error;
  const std::optional<Work> work = CheckArguments(request, &error);
  if (!work) return Refuse(error);
  // Answered here because WithOpenPort would itself wait for the port to open, up to 5 seconds,
  // and hide why the open failed.
  if (work->op == SerialOp::Open) return AnswerOpen(*port, request.arguments[0]);

  std::string line;
  std::string why;
  // The lambda holds references to `line` and `why`, which are read only after the call has
  // returned.
  const NTSTATUS status =
      port->WithOpenPort(kOpenWait, [&](PortClient& client, CancelToken& token) {
        return Run(*work, *port, client, token, context, &line, &why);
      });
  // When the port could not be opened, Run never set `why`, and the status supplies the text.
  if (!NT_SUCCESS(status)) return Refuse(why.empty() ? StatusText(status) : why);
  ControlReply reply;
  // Break, purge and drain give no data line; their success is an empty reply.
  if (!line.empty()) reply.lines.push_back(std::move(line));
  return reply;
}

}  // namespace vsplink::host
