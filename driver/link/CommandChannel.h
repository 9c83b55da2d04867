// The command channel of a port: one command at a time (the reservation in CommandFrame byte 0),
// the commands with their result codes, and the parser of what the device sends.
//
// Results are signed: 0 or more is success, a small negative number names the failing step.
// Family A (opcodes 17, 18, 19, 20, 24, 33, 34, 44, 48): −1 send failed, −2 not reserved or no
// reply, −3 reply length, −4 reply opcode, −5 byte 1, −6 byte 2 (44: follow-up 23 failed),
// −7 (44) all status bytes 0xFF. Family B (16, 23, 50, 51, 52, 54): −1 (16) invalid line
// control, −2 not reserved or send failed, −3 no reply, −4 reply length, −5 reply opcode,
// −6 byte 1, −7 byte 2, −8 (16) follow-up 23 failed.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// Opcodes, driver to device.
inline constexpr UCHAR CMD_BAUD_LINE = 16;
inline constexpr UCHAR CMD_FLOW_CONTROL = 17;
inline constexpr UCHAR CMD_MODEM_CONTROL = 18;
inline constexpr UCHAR CMD_MODEM_STATUS = 19;
inline constexpr UCHAR CMD_FLUSH = 20;
inline constexpr UCHAR CMD_RAW_BAUD = 23;
inline constexpr UCHAR CMD_XONXOFF_CHARS = 24;
inline constexpr UCHAR CMD_BREAK_ON = 33;
inline constexpr UCHAR CMD_BREAK_OFF = 34;
inline constexpr UCHAR CMD_POLL_ANSWER = 40;
inline constexpr UCHAR CMD_PORT_INIT = 44;
inline constexpr UCHAR CMD_TX_DRAIN = 47;
inline constexpr UCHAR CMD_TX_FIFO = 48;
inline constexpr UCHAR CMD_DSR_SENSITIVITY = 50;
inline constexpr UCHAR CMD_SET_XON = 51;
inline constexpr UCHAR CMD_SET_XOFF = 52;
inline constexpr UCHAR CMD_PURGE_REPORT = 53;
inline constexpr UCHAR CMD_PURGE_END = 54;
// Messages the device sends of its own accord.
inline constexpr UCHAR MSG_STATUS_REPORT = 38;
inline constexpr UCHAR MSG_POLL = 39;

// Results beyond a family's failing steps.
inline constexpr LONG kInvalidLineControl = -1;  // 16 and 44: LineControl has no byte
inline constexpr LONG kBaudRawRateFailed = -8;   // 16: the raw rate (23) that follows failed
inline constexpr LONG kInitRawRateFailed = -6;   // 44: the raw rate (23) that follows failed
inline constexpr LONG kInitNoModemLines = -7;    // 44: every modem-line byte is 0xFF

// BaudToCode of a rate without a code.
inline constexpr UCHAR kNoBaudCode = 0xFF;

// Sets the driver-wide poll step (10 ms) and count (NetTimeOut / 10) from this port, and frees
// its command channel. Called by the open request before the open sequence.
void SetCommandTimeout(PortExtension* port);
// Takes the channel for `opcode`, in turn after the threads that asked before, waiting at most
// CommandPollCount x 10 ms and only while the command channel is connected.
bool ReserveCommandChannel(PortExtension* port, UCHAR opcode);
// Waits (as long as a reservation) for a reply while the channel is connected, copies it into
// `reply` (kCommandBufferBytes, optional) and its length into `length` (optional), then frees
// the channel. True when one came.
bool WaitCommandReply(PortExtension* port, PUCHAR reply = nullptr, PULONG length = nullptr);
// Frees the channel, handing it to the oldest waiter if there is one.
void ReleaseCommandChannel(PortExtension* port);
// The command channel went down: every thread waiting for it or for a reply looks again (and
// gives up). Called by the command channel's disconnect event and by DisconnectLink.
void WakeCommandWaiters(PortExtension* port);
UCHAR BaudToCode(ULONG baudRate);
// The line-control byte of LineControl, or false when it is invalid.
bool LineControlByte(const SERIAL_LINE_CONTROL& lineControl, PUCHAR byte);

LONG SendBaudAndLineControl(PortExtension* port);
LONG SendRawBaud(PortExtension* port, ULONG baudRate);
LONG SendFlowControl(PortExtension* port);
LONG SendModemControl(PortExtension* port);
LONG QueryModemStatus(PortExtension* port);  // ModemStatus bits
LONG SendXonXoffChars(PortExtension* port);
LONG SendBreak(PortExtension* port, bool on);
LONG SendPortInit(PortExtension* port);  // ModemStatus bits
LONG SendFifoMode(PortExtension* port);
LONG SendDsrSensitivity(PortExtension* port, UCHAR on);
LONG SendXonState(PortExtension* port);
LONG SendXoffState(PortExtension* port);
// Results of the commands answered by a later report (47, 53).
inline constexpr LONG kReportLinkDown = -1;       // the send failed, or the channel went down
inline constexpr LONG kReportNotReserved = -2;    // the channel could not be reserved
inline constexpr LONG kDrainNoCurrentWrite = -3;  // 47: not closing, and no write is current
inline constexpr LONG kPurgeNoReport = -4;        // 53: no report within the wait

// The device's count of bytes still to send (0: drained), 1 when no answer came within waitMs,
// or kReportLinkDown, kReportNotReserved, kDrainNoCurrentWrite.
LONG QueryTxDrain(PortExtension* port, ULONG waitMs, bool boundedSend);
// Sends the answers [40, 1, value] of `count` polls in one send, holding the reservation for
// it (no reply is awaited), so that the answers take their turn with the commands. True when
// the send completed.
bool SendPollAnswers(PortExtension* port, const UCHAR* values, ULONG count);
// The most answers one send carries.
inline constexpr ULONG kPollAnswersPerSend = 340;
// The purge's commands. Each returns a signed result: 0 or more is success, a negative value
// names the failing step (−2: the channel could not be reserved).
// FlushRemote `which`, and the `side` of PurgeWithReport.
inline constexpr ULONG kRemoteReceive = 0;
inline constexpr ULONG kRemoteTransmit = 1;
inline constexpr ULONG kRemoteBoth = 2;

// Flushes the device's receive (0), transmit (1) or both (2) buffers.
LONG FlushRemote(PortExtension* port, ULONG which);
// Asks the device to purge one side and report its remaining transmit and receive counts,
// waiting up to `waitMs` for the report.
LONG PurgeWithReport(PortExtension* port, ULONG side, PULONG receiveCount, PULONG transmitCount,
                     ULONG waitMs);
// Ends a purge begun with PurgeWithReport.
LONG EndPurge(PortExtension* port);

// Receive event of the command channel (provider event thread, DISPATCH_LEVEL): parses the
// block message by message, keeping a message cut at its end for the next block.
NTSTATUS OnCommandData(PVOID context, const UCHAR* bytes, ULONG length);
// Forgets a message kept from an earlier connection; called before the command channel
// connects, and by the command channel's disconnect event.
void ResetCommandParser(PortExtension* port);

}  // namespace vsplink
