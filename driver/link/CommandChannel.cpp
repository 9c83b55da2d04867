// The command channel's discipline and commands. Every command reserves the channel (waiting its
// turn), builds its frame in CommandFrame, sends it bounded by NetTimeOut and waits for the
// reply, which the parser signals.
#include "driver/link/CommandChannel.h"

#include <atomic>
#include <cstring>

#include "driver/link/Channels.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Delay.h"
#include "driver/port/DriverGlobals.h"
#include "driver/port/SerialControl.h"

namespace vsplink {
namespace {

constexpr LONGLONG kPollStep = -10 * 10000;  // 10 ms, relative

// Read atomically because the value sits in Globals, where SetCommandTimeout can store a new one
// while command threads are computing their limits.
ULONG PollCount() {
  return std::atomic_ref<ULONG>(Globals.CommandPollCount).load();
}

bool CommandConnected(PortExtension* port) {
  return ChannelConnected(port->CommandChannel);
}

// How long a thread waits for the channel, and then for its reply: CommandPollCount steps of
// CommandPollInterval, in 100-ns units.
ULONGLONG WaitLimit() {
  // The stored step is negative, as a relative kernel timeout is, so its magnitude is used. With
  // NetTimeOut 5000 the count is 500 and the step 100000, giving 50000000 units, or 5 seconds.
  const LONGLONG step = std::atomic_ref<LONGLONG>(Globals.CommandPollInterval.QuadPart).load();
  return static_cast<ULONGLONG>(PollCount()) * static_cast<ULONGLONG>(step < 0 ? -step : step);
}

// Waits on `event` until it is set or the interrupt time reaches `deadline`.
void WaitUntil(PKEVENT event, ULONGLONG deadline) {
  // Returning does not tell whether the event or the deadline ended the wait; callers recheck
  // their own condition under the cancel lock. Negating the difference makes the timeout relative.
  const ULONGLONG now = KeQueryInterruptTime();
  if (now >= deadline) return;
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(deadline - now);
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
}

// Takes `waiter` out of the queue (cancel lock held).
void Unqueue(CommandTurns* turns, CommandWaiter* waiter) {
  CommandWaiter* previous = nullptr;
  for (CommandWaiter* w = turns->First; w != nullptr; previous = w, w = w->Next) {
    if (w != waiter) continue;
    (previous != nullptr ? previous->Next : turns->First) = w->Next;
    // When the tail leaves, Last falls back to its predecessor, or to null if it was the only
    // waiter. A stale Last would make the next waiter link itself behind a stack object that is
    // gone.
    if (turns->Last == w) turns->Last = previous;
    w->Next = nullptr;
    return;
  }
}

enum class Family { A, B };

// What a reply must look like: its length and byte 1 ("O", or 3 for the modem-line replies);
// byte 2 is checked ("K") only for the three-byte replies.
struct ReplyShape {
  ULONG length;
  UCHAR byte1;
};
constexpr ReplyShape kOkReply{3, 'O'};
constexpr ReplyShape kModemReply{5, 3};

// Failure codes of one family, by step.
struct FamilyCodes {
  LONG sendFailed, notReserved, noReply, length, opcode, byte1, byte2;
};
// Codes are not unique within a family: in A, -2 means either no turn or no reply, and in B, -2
// means either a failed send or no turn.
constexpr FamilyCodes kFamilyA{-1, -2, -2, -3, -4, -5, -6};
constexpr FamilyCodes kFamilyB{-2, -2, -3, -4, -5, -6, -7};

// Sends the n + 2 bytes of CommandFrame on the command channel, bounded by NetTimeOut.
bool SendFrame(PortExtension* port) {
  // Byte 0 is the opcode and byte 1 the payload length n, so a 4-byte payload sends 6 bytes.
  const ULONG length = static_cast<ULONG>(port->CommandFrame[1]) + 2;
  ULONG sent = 0;
  return SendCommandBytes(port, port->CommandFrame, length, &sent, port->NetTimeOut) &&
         sent == length;
}

// One ordinary command: reserve, build, send, wait, check. `reply` receives the reply when the
// command got one (its length checked first).
LONG RunCommand(PortExtension* port, UCHAR opcode, const UCHAR* payload, UCHAR n, Family family,
                ReplyShape shape, UCHAR* reply) {
  const FamilyCodes& codes = family == Family::A ? kFamilyA : kFamilyB;
  // Nothing is held after a refusal, so nothing is released. Once this succeeds, CommandFrame
  // belongs to this thread until the channel is released.
  if (!ReserveCommandChannel(port, opcode)) return codes.notReserved;
  port->CommandFrame[1] = n;
  if (n != 0) std::memcpy(&port->CommandFrame[2], payload, n);
  // Must be zeroed before the send: the reply can arrive before WaitCommandReply starts, and a
  // nonzero length is how that function recognises it.
  port->CommandReplyLength = 0;
  if (!SendFrame(port)) {
    // Only the failed send releases the channel here. After a sent frame WaitCommandReply releases
    // it, whether or not a reply came, and a second release would take the channel from the next
    // holder.
    ReleaseCommandChannel(port);
    return codes.sendFailed;
  }
  UCHAR copy[kCommandBufferBytes];
  ULONG length = 0;
  if (!WaitCommandReply(port, copy, &length)) return codes.noReply;
  // The length goes first because WaitCommandReply does not fill the copy when a reply exceeds the
  // buffer; reading its bytes before this check could use unset memory.
  if (length != shape.length) return codes.length;
  if (copy[0] != opcode) return codes.opcode;
  if (copy[1] != shape.byte1) return codes.byte1;
  if (shape.length == 3 && copy[2] != 'K') return codes.byte2;
  if (reply != nullptr) std::memcpy(reply, copy, length);
  return 0;
}

LONG OkCommand(PortExtension* port, UCHAR opcode, std::initializer_list<UCHAR> payload,
               Family family) {
  return RunCommand(port, opcode, payload.begin(), static_cast<UCHAR>(payload.size()), family,
                    kOkReply, nullptr);
}

// ModemStatus bits of a modem-line reply [opcode, 3, DSR, CTS, DCD], stored in the port.
LONG StoreModemLines(PortExtension* port, const UCHAR* reply) {
  // The result is a bit mask and never negative, so callers can tell it from the negative failure
  // codes of the command.
  ULONG bits = 0;
  if (reply[2] != 0) bits |= SERIAL_MSR_DSR;
  if (reply[3] != 0) bits |= SERIAL_MSR_CTS;
  if (reply[4] != 0) bits |= SERIAL_MSR_DCD;
  UnderCancelLock([&] { port->ModemStatus = bits; });
  return static_cast<LONG>(bits);
}

void PutLong(UCHAR* out, ULONG value) {
  // Low byte first, one byte at a time, so the output needs no alignment: 115200 (0x0001C200)
  // becomes 00 C2 01 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<UCHAR>(value >> (8 * i));
}

// The flow-control bits as opcode 44 carries them.
struct FlowBits {
  UCHAR ctsOut, rtsIn, autoTransmit, autoReceive;
};
FlowBits FlowOf(const SERIAL_HANDFLOW& hand) {
  return {static_cast<UCHAR>((hand.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0),
          static_cast<UCHAR>((hand.FlowReplace & SERIAL_RTS_HANDSHAKE) != 0),
          static_cast<UCHAR>((hand.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0),
          static_cast<UCHAR>((hand.FlowReplace & SERIAL_AUTO_RECEIVE) != 0)};
}

}  // namespace

// Turns NetTimeOut, in milliseconds, into a count of 10 ms steps; below 10 the count is 0 and
// ReserveCommandChannel then refuses. The final release also acts on the channel: it passes to the
// oldest waiter, or is marked free if none is queued.
void SetCommandTimeout(PortExtension* port) {
  std::atomic_ref<LONGLONG>(Globals.CommandPollInterval.QuadPart).store(kPollStep);
  std::atomic_ref<ULONG>(Globals.CommandPollCount).store(port->NetTimeOut / 10);
  ReleaseCommandChannel(port);
}

bool ReserveCommandChannel(PortExtension* port, UCHAR opcode) {
  const ULONGLONG limit = WaitLimit();
  if (limit == 0) return false;
  // The waiter lives on this stack while others reach it through the queue, so it must be out of
  // the queue before the function returns. ReleaseCommandChannel removes it when granting; the
  // failure path below removes it itself.
  CommandWaiter waiter{};
  waiter.Opcode = opcode;
  KeInitializeEvent(&waiter.Wake, NotificationEvent, FALSE);
  CommandTurns& turns = port->Turns;
  {
    CancelLock lock;
    if (!CommandConnected(port)) return false;
    // A zero opcode byte means the channel is free. The empty-queue test keeps a newcomer from
    // overtaking threads that already wait.
    if (port->CommandFrame[0] == 0 && turns.First == nullptr) {
      port->CommandFrame[0] = opcode;
      return true;
    }
    // Behind the holder and everyone who asked earlier.
    if (turns.Last != nullptr) {
      turns.Last->Next = &waiter;
    } else {
      turns.First = &waiter;
    }
    turns.Last = &waiter;
  }

  const ULONGLONG deadline = KeQueryInterruptTime() + limit;
  for (;;) {
    WaitUntil(&waiter.Wake, deadline);
    CancelLock lock;
    // Checked before the connection and the deadline: a granted waiter already owns the channel,
    // and giving up now would leave it reserved with nobody to release it. The next send then
    // finds a lost link by itself.
    if (waiter.Granted) return true;
    if (!CommandConnected(port) || KeQueryInterruptTime() >= deadline) {
      Unqueue(&turns, &waiter);
      return false;
    }
    // Cleared under the lock after the conditions were seen unmet. A grant or disconnect needs the
    // same lock, so its signal can only come after this line and is not lost.
    KeClearEvent(&waiter.Wake);
  }
}

bool WaitCommandReply(PortExtension* port, PUCHAR reply, PULONG length) {
  KEVENT wake;
  KeInitializeEvent(&wake, NotificationEvent, FALSE);
  // The reply gets a full limit of its own, so a command can take about twice WaitLimit: once
  // queued for its turn and once here, with the send in between.
  const ULONGLONG deadline = KeQueryInterruptTime() + WaitLimit();
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  port->Turns.ReplyWake = &wake;
  // A reply that came before this call ends the loop at once, and one that arrived just before a
  // disconnect still counts, since the result depends on the length alone.
  while (port->CommandReplyLength == 0 && CommandConnected(port) &&
         KeQueryInterruptTime() < deadline) {
    KeClearEvent(&wake);
    IoReleaseCancelSpinLock(irql);
    WaitUntil(&wake, deadline);
    IoAcquireCancelSpinLock(&irql);
  }
  // The event is on this stack, so the pointer is withdrawn under the lock before returning;
  // WakeCommandWaiters would otherwise signal dead memory.
  port->Turns.ReplyWake = nullptr;
  // The copy is taken before the channel goes to the next command, whose reply replaces it.
  const ULONG replyLength = port->CommandReplyLength;
  // An oversized reply is not copied, yet its length is still reported and the result is true, so
  // the caller has to check the length before using the bytes.
  if (reply != nullptr && replyLength <= kCommandBufferBytes) {
    std::memcpy(reply, port->CommandReply, replyLength);
  }
  if (length != nullptr) *length = replyLength;
  IoReleaseCancelSpinLock(irql);
  ReleaseCommandChannel(port);
  return replyLength != 0;
}

void ReleaseCommandChannel(PortExtension* port) {
  CancelLock lock;
  CommandTurns& turns = port->Turns;
  // Unqueue, opcode, grant and signal happen under one lock hold. The waiter must take that lock
  // before it sees Granted and returns, so its stack event is still alive when KeSetEvent runs.
  CommandWaiter* next = turns.First;
  if (next == nullptr) {
    port->CommandFrame[0] = 0;
  } else {
    // Handed straight to the oldest waiter: nobody can slip in between.
    Unqueue(&turns, next);
    port->CommandFrame[0] = next->Opcode;
    next->Granted = true;
    KeSetEvent(&next->Wake, IO_NO_INCREMENT, FALSE);
  }
}

void WakeCommandWaiters(PortExtension* port) {
  CancelLock lock;
  // Wakes without granting: each waiter stays queued and decides for itself, leaving if the link
  // is down or its time is up and otherwise sleeping again.
  for (CommandWaiter* waiter = port->Turns.First; waiter != nullptr; waiter = waiter->Next) {
    KeSetEvent(&waiter->Wake, IO_NO_INCREMENT, FALSE);
  }
  if (port->Turns.ReplyWake != nullptr) KeSetEvent(port->Turns.ReplyWake, IO_NO_INCREMENT, FALSE);
}

UCHAR BaudToCode(ULONG baudRate) {
  static constexpr ULONG kRates[] = {300,   600,   1200,  2400,   4800,   7200,   9600,
                                     19200, 38400, 57600, 115200, 230400, 460800, 921600,
                                     150,   134,   110,   75,     50};
  // The code is the position in the table, so order matters on the wire: 300 gives 0, 9600 gives
  // 6, 115200 gives 10 and 50 gives 18. New rates may not be inserted in the middle.
  for (UCHAR code = 0; code < sizeof kRates / sizeof kRates[0]; ++code) {
    if (kRates[code] == baudRate) return code;
  }
  return kNoBaudCode;
}

bool LineControlByte(const SERIAL_LINE_CONTROL& lineControl, PUCHAR byte) {
  static constexpr UCHAR kParity[] = {0x00, 0x10, 0x08, 0x18, 0x20};  // none odd even mark space
  if (lineControl.WordLength < 5 || lineControl.WordLength > 8) return false;
  // Bounds the index into kParity and rejects unknown stop-bit values; `byte` is untouched on
  // failure. Example: 8 data bits, no parity, one stop bit give 3, and 7 data bits, parity 2,
  // StopBits 2 give 2 | 4 | 8 = 0x0E. StopBits 1 and 2 share the 0x04 bit.
  if (lineControl.Parity > 4 || lineControl.StopBits > 2) return false;
  *byte = static_cast<UCHAR>((lineControl.WordLength - 5) | (lineControl.StopBits != 0 ? 0x04 : 0) |
                             kParity[lineControl.Parity]);
  return true;
}

LONG SendBaudAndLineControl(PortExtension* port) {
  UCHAR line = 0;
  if (!LineControlByte(port->LineControl, &line)) return kInvalidLineControl;
  const UCHAR code = BaudToCode(port->CurrentBaud);
  const LONG result = OkCommand(port, CMD_BAUD_LINE, {code, line}, Family::B);
  if (result != 0) return result;
  // A rate outside the table takes two commands: the first carries kNoBaudCode with the line
  // settings, the second the rate itself. If the second fails, the line settings have already been
  // accepted, hence the separate code.
  if (code == kNoBaudCode && SendRawBaud(port, port->CurrentBaud) != 0) return kBaudRawRateFailed;
  return 0;
}

LONG SendRawBaud(PortExtension* port, ULONG baudRate) {
  UCHAR payload[4];
  PutLong(payload, baudRate);
  return RunCommand(port, CMD_RAW_BAUD, payload, 4, Family::B, kOkReply, nullptr);
}

LONG SendFlowControl(PortExtension* port) {
  const SERIAL_HANDFLOW hand = port->HandFlow;
  // Each direction packs two handshakes into one byte. RTS/CTS alone gives out 1 and in 1; adding
  // DSR and DTR makes both 3. The flow bits in the port-init frame hold just the CTS and RTS part.
  const UCHAR out = static_cast<UCHAR>(((hand.ControlHandShake & SERIAL_CTS_HANDSHAKE) ? 1 : 0) |
                                       ((hand.ControlHandShake & SERIAL_DSR_HANDSHAKE) ? 2 : 0));
  const UCHAR in = static_cast<UCHAR>(((hand.FlowReplace & SERIAL_RTS_HANDSHAKE) ? 1 : 0) |
                                      ((hand.ControlHandShake & SERIAL_DTR_HANDSHAKE) ? 2 : 0));
  const FlowBits flow = FlowOf(hand);
  return OkCommand(port, CMD_FLOW_CONTROL, {out, in, flow.autoTransmit, flow.autoReceive},
                   Family::A);
}

LONG SendModemControl(PortExtension* port) {
  const ULONG lines = port->DtrRtsState;
  return OkCommand(port, CMD_MODEM_CONTROL,
                   {static_cast<UCHAR>(lines & 1), static_cast<UCHAR>((lines >> 1) & 1)},
                   Family::A);
}

LONG QueryModemStatus(PortExtension* port) {
  UCHAR reply[5];
  const LONG result = RunCommand(port, CMD_MODEM_STATUS, nullptr, 0, Family::A, kModemReply, reply);
  // A negative code leaves ModemStatus as it was; only a checked reply replaces it.
  return result != 0 ? result : StoreModemLines(port, reply);
}

LONG FlushRemote(PortExtension* port, ULONG which) {
  return OkCommand(port, CMD_FLUSH, {static_cast<UCHAR>(which)}, Family::A);
}

LONG SendXonXoffChars(PortExtension* port) {
  return OkCommand(port, CMD_XONXOFF_CHARS,
                   {port->SpecialChars.XonChar, port->SpecialChars.XoffChar}, Family::A);
}

LONG SendBreak(PortExtension* port, bool on) {
  return OkCommand(port, on ? CMD_BREAK_ON : CMD_BREAK_OFF, {}, Family::A);
}

LONG SendPortInit(PortExtension* port) {
  UCHAR line = 0;
  if (!LineControlByte(port->LineControl, &line)) return kInvalidLineControl;
  const UCHAR code = BaudToCode(port->CurrentBaud);
  const ULONG lines = port->DtrRtsState;
  const FlowBits flow = FlowOf(port->HandFlow);
  UCHAR payload[8 + kComputerNameBufferBytes / 2];
  const UCHAR fixed[8] = {code,
                          line,
                          static_cast<UCHAR>(lines & 1),
                          static_cast<UCHAR>((lines >> 1) & 1),
                          flow.ctsOut,
                          flow.rtsIn,
                          flow.autoTransmit,
                          flow.autoReceive};
  std::memcpy(payload, fixed, sizeof fixed);
  // The computer name, one byte per character (the low byte), at most 32 characters.
  ULONG k = Globals.ComputerName.Buffer == nullptr ? 0 : Globals.ComputerName.Length / 2;
  if (k > kComputerNameBufferBytes / 2) k = kComputerNameBufferBytes / 2;
  for (ULONG i = 0; i < k; ++i) payload[8 + i] = static_cast<UCHAR>(Globals.ComputerName.Buffer[i]);
  UCHAR reply[5];
  const LONG result = RunCommand(port, CMD_PORT_INIT, payload, static_cast<UCHAR>(8 + k), Family::A,
                                 kModemReply, reply);
  if (result != 0) return result;
  // Three 0xFF bytes are not taken as line states; without this test they would be stored as DSR,
  // CTS and DCD all on. ModemStatus is left alone on this path.
  if (code != kNoBaudCode && reply[2] == 0xFF && reply[3] == 0xFF && reply[4] == 0xFF) {
    return kInitNoModemLines;
  }
  // Runs before the modem lines are stored, so when the raw rate is refused the port keeps its old
  // ModemStatus although the init command itself was answered.
  if (code == kNoBaudCode && SendRawBaud(port, port->CurrentBaud) != 0) return kInitRawRateFailed;
  return StoreModemLines(port, reply);
}

LONG SendFifoMode(PortExtension* port) {
  return OkCommand(port, CMD_TX_FIFO, {static_cast<UCHAR>(port->FIFO == 0 ? 16 : 1)}, Family::A);
}

LONG SendDsrSensitivity(PortExtension* port, UCHAR on) {
  return OkCommand(port, CMD_DSR_SENSITIVITY, {static_cast<UCHAR>(on != 0)}, Family::B);
}

// The frames are the two bytes [51, 0] and [52, 0].
LONG SendXonState(PortExtension* port) {
  return OkCommand(port, CMD_SET_XON, {}, Family::B);
}
LONG SendXoffState(PortExtension* port) {
  return OkCommand(port, CMD_SET_XOFF, {}, Family::B);
}
LONG EndPurge(PortExtension* port) {
  return OkCommand(port, CMD_PURGE_END, {}, Family::B);
}

namespace {

// Sends a command whose answer comes later, as a report the parser records: reserves the channel,
// sends the opcode with `payload` (bounded by NetTimeOut when `boundedSend`) and frees the channel
// 20 ms later, without waiting for the answer.
LONG SendReportedCommand(PortExtension* port, UCHAR opcode, const UCHAR* payload,
                         UCHAR payloadLength, bool boundedSend) {
  if (!ReserveCommandChannel(port, opcode)) return kReportNotReserved;
  port->CommandFrame[1] = payloadLength;
  std::memcpy(&port->CommandFrame[2], payload, payloadLength);
  ULONG sent = 0;
  // A false `boundedSend` passes 0, which SendCommandBytes treats as waiting without limit. A
  // failed send of either kind is reported as kReportLinkDown.
  if (!SendCommandBytes(port, port->CommandFrame, payloadLength + 2u, &sent,
                        boundedSend ? port->NetTimeOut : 0)) {
    ReleaseCommandChannel(port);
    return kReportLinkDown;
  }
  // The channel stays reserved during this pause, so the next queued command cannot be sent until
  // it ends.
  DelayMs(20);
  ReleaseCommandChannel(port);
  return 0;
}

}  // namespace

LONG QueryTxDrain(PortExtension* port, ULONG waitMs, bool boundedSend) {
  // The flag is cleared before the command goes out; clearing it afterwards could erase a report
  // that had already come. `closing` is sampled once and holds for the whole wait.
  const bool closing = UnderCancelLock([&] {
    port->DrainReplyArrived = 0;
    return (port->OpenCloseFlags & CLOSE_IN_PROGRESS) != 0;
  });

  UCHAR payload[4];
  PutLong(payload, waitMs);
  const LONG sent = SendReportedCommand(port, CMD_TX_DRAIN, payload, sizeof payload, boundedSend);
  if (sent != 0) return sent;

  // The two extra rounds let a report sent right at the end of the remote wait still arrive:
  // waitMs 1000 gives 102 checks, 10 ms apart.
  const ULONG tries = waitMs / 10 + 2;
  for (ULONG i = 0; i < tries; ++i) {
    {
      CancelLock lock;
      if (port->DrainReplyArrived != 0) {
        const USHORT count = port->RemoteTxCount;
        port->WriteBytesInRing = count;
        return count;
      }
      // Outside a close, a drain is only of interest to the write in progress, so the wait ends
      // once that write is gone. During a close there may be no write and the wait goes on.
      if (!closing && port->CurrentWriteIrp == nullptr) return kDrainNoCurrentWrite;
    }
    if (!CommandConnected(port)) return kReportLinkDown;
    DelayMs(10);
  }
  // No report came in time. The value reads like a count of one byte left, so silence is not
  // mistaken for a drained transmitter.
  return 1;
}

LONG PurgeWithReport(PortExtension* port, ULONG side, PULONG receiveCount, PULONG transmitCount,
                     ULONG waitMs) {
  *receiveCount = 0;
  *transmitCount = 0;
  port->RemoteTxCount = 0;
  port->RemoteRxCount = 0;
  UnderCancelLock([&] { port->PurgeReplyArrived = 0; });

  UCHAR payload[5] = {static_cast<UCHAR>(side)};
  // The wait time follows the side byte at an odd offset, which PutLong's bytewise store allows.
  // Side 1 with waitMs 500 gives the payload 01 F4 01 00 00.
  PutLong(&payload[1], waitMs);
  const LONG sent = SendReportedCommand(port, CMD_PURGE_REPORT, payload, sizeof payload, true);
  if (sent != 0) return sent;

  const ULONG tries = waitMs / 10 + 10;
  for (ULONG i = 0; i < tries; ++i) {
    {
      CancelLock lock;
      // Flag and counts are read under one lock hold. On the failure paths the caller's counts
      // stay at the 0 set on entry.
      if (port->PurgeReplyArrived != 0) {
        *transmitCount = port->RemoteTxCount;
        *receiveCount = port->RemoteRxCount;
        return 0;
      }
    }
    if (!CommandConnected(port)) return kReportLinkDown;
    DelayMs(10);
  }
  return kPurgeNoReport;
}

bool SendPollAnswers(PortExtension* port, const UCHAR* values, ULONG count) {
  // Sending nothing succeeds without reserving the channel; more than the array holds is refused
  // outright, not split.
  if (count == 0 || count > kPollAnswersPerSend) return count == 0;
  UCHAR frames[3 * kPollAnswersPerSend];
  for (ULONG i = 0; i < count; ++i) {
    // Several complete frames go out in one send, which is why they are built here and not in
    // CommandFrame. Values 5 and 7 give six bytes: opcode, 1, 5, opcode, 1, 7.
    frames[3 * i] = CMD_POLL_ANSWER;
    frames[3 * i + 1] = 1;
    frames[3 * i + 2] = values[i];
  }
  if (!ReserveCommandChannel(port, CMD_POLL_ANSWER)) return false;
  ULONG sent = 0;
  // No reply is awaited, so the channel is released right after the send. A partial send counts as
  // failure, though some answers may have gone out.
  const bool done =
      SendCommandBytes(port, frames, 3 * count, &sent, port->NetTimeOut) && sent == 3 * count;
  ReleaseCommandChannel(port);
  return done;
}

}  // namespace vsplink
