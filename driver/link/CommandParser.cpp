// The parser of what the device sends on the command channel: replies, drain and purge
// reports, status reports and polls. It runs on the provider's event thread. Every message's
// length follows from its opcode; a message cut at the end of a block is kept (at most
// kCommandBufferBytes) and completed from the next block, so the parser never reads past what
// arrived.
#include <algorithm>
#include <cstring>

#include "driver/link/CommandChannel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/SerialControl.h"
#include "driver/port/WaitMask.h"

namespace vsplink {
namespace {

// Length of the message starting with `opcode`; 0 when the opcode is not known, and the message
// then takes the rest of its block. The replies of 24, 48, 50, 51, 52 and 54 are the ordinary
// three bytes: taking the rest of the block for them would swallow a status report or poll
// sent right behind the reply.
ULONG MessageLength(UCHAR opcode) {
  switch (opcode) {
    case MSG_POLL:
      return 3;
    case CMD_TX_DRAIN:
    case MSG_STATUS_REPORT:
    case 22:
      return 4;
    case CMD_PURGE_REPORT:
      return 6;
    case CMD_MODEM_STATUS:
    case CMD_PORT_INIT:
      return 5;
    case CMD_BAUD_LINE:
    case CMD_FLOW_CONTROL:
    case CMD_MODEM_CONTROL:
    case CMD_FLUSH:
    case CMD_RAW_BAUD:
    case CMD_BREAK_ON:
    case CMD_BREAK_OFF:
    case 36:
    case 37:
    case 43:
    case CMD_XONXOFF_CHARS:
    case CMD_TX_FIFO:
    case CMD_DSR_SENSITIVITY:
    case CMD_SET_XON:
    case CMD_SET_XOFF:
    case CMD_PURGE_END:
      return 3;
    default:
      return 0;
  }
}

// A status report [38, errors, modem, hold]: the bits of its three bytes.
constexpr UCHAR kReportParityError = 0x01;
constexpr UCHAR kReportFramingError = 0x02;
constexpr UCHAR kReportOverrunError = 0x04;
constexpr UCHAR kReportQueueOverrun = 0x08;
constexpr UCHAR kReportLineErrors = 0x0F;
constexpr UCHAR kReportBreak = 0x10;
constexpr UCHAR kReportModemValid = 0x20;  // the modem byte is meant
constexpr UCHAR kModemDeltaCts = 0x01;     // modem byte: lines that changed ...
constexpr UCHAR kModemDeltaDsr = 0x02;
constexpr UCHAR kModemRing = 0x04;
constexpr UCHAR kModemDeltaDcd = 0x08;
constexpr ULONG kModemLines =
    SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD;  // ... and their state
constexpr UCHAR kHoldExtendedCommands = 0x80;  // hold byte: the device takes the extended commands
constexpr ULONG kHoldReasons = 0x1F;           // ... and why its transmitter is held

void ApplyStatusReport(PortExtension* port, const UCHAR* message) {
  const UCHAR b1 = message[1], b2 = message[2], b3 = message[3];
  port->DeviceExtendedCommands = (b3 & kHoldExtendedCommands) != 0 ? 1 : 0;
  ULONG errors = 0;
  if (b1 & kReportParityError) errors |= SERIAL_ERROR_PARITY;
  if (b1 & kReportFramingError) errors |= SERIAL_ERROR_FRAMING;
  if (b1 & kReportOverrunError) errors |= SERIAL_ERROR_OVERRUN;
  if (b1 & kReportQueueOverrun) errors |= SERIAL_ERROR_QUEUEOVERRUN;
  if (b1 & kReportBreak) errors |= SERIAL_ERROR_BREAK;
  ULONG events = 0;
  const bool modemValid = (b1 & kReportModemValid) != 0;
  if (modemValid) {
    if (b2 & kModemDeltaCts) events |= SERIAL_EV_CTS;
    if (b2 & kModemDeltaDsr) events |= SERIAL_EV_DSR;
    if (b2 & kModemRing) events |= SERIAL_EV_RING;
    if (b2 & kModemDeltaDcd) events |= SERIAL_EV_RLSD;
  }
  if (b1 & kReportLineErrors) events |= SERIAL_EV_ERR;
  if (b1 & kReportBreak) events |= SERIAL_EV_BREAK;

  CancelLock lock;
  if (modemValid) port->ModemStatus = b2 & kModemLines;
  port->ErrorWord |= errors;
  port->TxHoldReasons = (port->TxHoldReasons & ~kHoldReasons) | (b3 & kHoldReasons);
  if (events != 0) RecordWaitEvents(port, events);
}

// Handles one whole message of `length` bytes.
void HandleMessage(PortExtension* port, const UCHAR* message, ULONG length) {
  switch (message[0]) {
    case MSG_POLL: {
      // Every poll gets its answer; the monitor is woken once for a run of them.
      const bool wake = UnderCancelLock([&] { return QueuePoll(&port->PendingPolls, message[2]); });
      if (wake) KeReleaseSemaphore(&port->MonitorWorker.WakeSemaphore, 0, 1, FALSE);
      return;
    }
    case CMD_TX_DRAIN: {
      const USHORT count = static_cast<USHORT>(message[2] | (message[3] << 8));
      CancelLock lock;
      port->RemoteTxCount = count;
      port->WriteBytesInRing = count;
      port->DrainReplyArrived = 1;
      return;
    }
    case CMD_PURGE_REPORT: {
      CancelLock lock;
      port->RemoteTxCount = static_cast<USHORT>(message[2] | (message[3] << 8));
      port->RemoteRxCount = static_cast<USHORT>(message[4] | (message[5] << 8));
      port->PurgeReplyArrived = 1;
      return;
    }
    case MSG_STATUS_REPORT:
      ApplyStatusReport(port, message);
      return;
    default: {
      if (length > kCommandBufferBytes) return;  // too long for a reply: skipped
      CancelLock lock;
      std::memcpy(port->CommandReply, message, length);
      port->CommandReplyLength = length;
      if (port->Turns.ReplyWake != nullptr) {
        KeSetEvent(port->Turns.ReplyWake, IO_NO_INCREMENT, FALSE);
      }
      return;
    }
  }
}

}  // namespace

void ResetCommandParser(PortExtension* port) {
  port->CommandPartialLength = 0;
}

NTSTATUS OnCommandData(PVOID context, const UCHAR* bytes, ULONG length) {
  auto* port = static_cast<PortExtension*>(context);
  if (bytes == nullptr || length == 0) return STATUS_SUCCESS;
  port->LinkActivity = 1;
  ULONG pos = 0;

  // Complete the message kept from the last block first.
  if (port->CommandPartialLength != 0) {
    const ULONG need = MessageLength(port->CommandPartial[0]);
    const ULONG take = std::min(need - port->CommandPartialLength, length);
    std::memcpy(&port->CommandPartial[port->CommandPartialLength], bytes, take);
    port->CommandPartialLength += take;
    pos = take;
    if (port->CommandPartialLength < need) return STATUS_SUCCESS;
    port->CommandPartialLength = 0;
    HandleMessage(port, port->CommandPartial, need);
  }

  while (pos < length) {
    const ULONG rest = length - pos;
    ULONG need = MessageLength(bytes[pos]);
    if (need == 0) need = rest;
    if (rest < need) {
      // Known lengths are at most 6 bytes: the kept part always fits.
      std::memcpy(port->CommandPartial, &bytes[pos], rest);
      port->CommandPartialLength = rest;
      break;
    }
    HandleMessage(port, &bytes[pos], need);
    pos += need;
  }
  return STATUS_SUCCESS;
}

}  // namespace vsplink
