// Records and constants of the serial port interface that applications, WMI and the driver share.
#pragma once

#include "driver/platform/io.h"
#include "driver/platform/ntdef.h"

namespace vsplink {

// Serial control codes: CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS).
constexpr ULONG SerialControlCode(ULONG function) {
  // METHOD_BUFFERED and FILE_ANY_ACCESS are both 0, so the result is 0x001B0000 plus four times
  // the function. Buffered requests use one system buffer for input and output: a handler must
  // read its input before it writes its answer.
  return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
inline constexpr ULONG IOCTL_SERIAL_IMMEDIATE_CHAR = SerialControlCode(6);
inline constexpr ULONG IOCTL_SERIAL_GET_WAIT_MASK = SerialControlCode(16);
inline constexpr ULONG IOCTL_SERIAL_SET_WAIT_MASK = SerialControlCode(17);
inline constexpr ULONG IOCTL_SERIAL_WAIT_ON_MASK = SerialControlCode(18);
inline constexpr ULONG IOCTL_SERIAL_PURGE = SerialControlCode(19);
inline constexpr ULONG IOCTL_SERIAL_GET_COMMSTATUS = SerialControlCode(27);
// The port's private codes.
inline constexpr ULONG IOCTL_PORT_QUERY_ID = SerialControlCode(0x800);
// Windows leaves functions from 0x800 up to vendors, so these codes don't collide with the
// standard serial ones.
inline constexpr ULONG IOCTL_PORT_READ_TO_CHAR = SerialControlCode(0x806);
inline constexpr ULONG IOCTL_PORT_GET_TX_PENDING = SerialControlCode(0x80B);
inline constexpr ULONG IOCTL_PORT_GET_RX_COUNT = SerialControlCode(0x80D);
inline constexpr ULONG IOCTL_PORT_PEEK = SerialControlCode(0x80E);
inline constexpr ULONG IOCTL_PORT_NOP = SerialControlCode(0x80F);
inline constexpr ULONG IOCTL_PORT_WAIT_SENT = SerialControlCode(0x81E);
inline constexpr ULONG IOCTL_PORT_READ_WAITING = SerialControlCode(0x820);
// 0x806 * 4 = 0x2018 and 0x80E * 4 = 0x2038.
static_assert(IOCTL_PORT_READ_TO_CHAR == 0x001B2018 && IOCTL_PORT_PEEK == 0x001B2038);

// Wait-on-mask events (IsrWaitMask, HistoryMask).
inline constexpr ULONG SERIAL_EV_RXCHAR = 0x0001;
// The receive paths search for EventChar only while this bit is in IsrWaitMask; SERIAL_EV_RXCHAR
// is recorded whether or not it is asked for.
inline constexpr ULONG SERIAL_EV_RXFLAG = 0x0002;
inline constexpr ULONG SERIAL_EV_TXEMPTY = 0x0004;
inline constexpr ULONG SERIAL_EV_CTS = 0x0008;
inline constexpr ULONG SERIAL_EV_DSR = 0x0010;
inline constexpr ULONG SERIAL_EV_RLSD = 0x0020;
inline constexpr ULONG SERIAL_EV_BREAK = 0x0040;
inline constexpr ULONG SERIAL_EV_ERR = 0x0080;
inline constexpr ULONG SERIAL_EV_RING = 0x0100;
inline constexpr ULONG SERIAL_EV_PERR = 0x0200;
// StoreReceivedBytes raises this whenever it ends with at least kRx80FullLevel bytes held, not
// just when the level is crossed.
inline constexpr ULONG SERIAL_EV_RX80FULL = 0x0400;
inline constexpr ULONG SERIAL_EV_EVENT1 = 0x0800;
// The highest event. All thirteen together are 0x1FFF, one below SERIAL_EV_INVALID, so a single
// comparison finds unknown bits; a further event would have to move that bound.
inline constexpr ULONG SERIAL_EV_EVENT2 = 0x1000;
// Masks from this value up carry bits no port knows.
inline constexpr ULONG SERIAL_EV_INVALID = 0x2000;

// IOCTL_SERIAL_PURGE flags.
inline constexpr ULONG SERIAL_PURGE_TXABORT = 0x1;
inline constexpr ULONG SERIAL_PURGE_RXABORT = 0x2;
// The ABORT flags end pending requests, the CLEAR flags discard buffered bytes; a caller may
// combine them.
inline constexpr ULONG SERIAL_PURGE_TXCLEAR = 0x4;
inline constexpr ULONG SERIAL_PURGE_RXCLEAR = 0x8;
// The four flags add up to 0xF, so any value from here up has an unknown bit.
inline constexpr ULONG SERIAL_PURGE_INVALID = 0x10;

// Line errors (ErrorWord).
inline constexpr ULONG SERIAL_ERROR_BREAK = 0x01;
inline constexpr ULONG SERIAL_ERROR_FRAMING = 0x02;
inline constexpr ULONG SERIAL_ERROR_OVERRUN = 0x04;
// Set when received bytes find RxRing full. The bit says only that bytes were lost;
// BufferOverrunErrorCount says how many.
inline constexpr ULONG SERIAL_ERROR_QUEUEOVERRUN = 0x08;
inline constexpr ULONG SERIAL_ERROR_PARITY = 0x10;

// SERIAL_HANDFLOW.ControlHandShake bits
inline constexpr ULONG SERIAL_DTR_MASK = 0x03;
inline constexpr ULONG SERIAL_DTR_CONTROL = 0x01;
// DTR is a two-bit field, not two flags: mask with SERIAL_DTR_MASK and compare the result.
inline constexpr ULONG SERIAL_DTR_HANDSHAKE = 0x02;
inline constexpr ULONG SERIAL_CTS_HANDSHAKE = 0x08;
inline constexpr ULONG SERIAL_DSR_HANDSHAKE = 0x10;
inline constexpr ULONG SERIAL_DCD_HANDSHAKE = 0x20;
inline constexpr ULONG SERIAL_DSR_SENSITIVITY = 0x40;
inline constexpr ULONG SERIAL_ERROR_ABORT = 0x80000000;
// SERIAL_HANDFLOW.FlowReplace bits
inline constexpr ULONG SERIAL_AUTO_TRANSMIT = 0x01;
inline constexpr ULONG SERIAL_AUTO_RECEIVE = 0x02;
inline constexpr ULONG SERIAL_ERROR_CHAR = 0x04;
// Wait events are worked out before the NULs go, so a batch of nothing but NULs still raises
// SERIAL_EV_RXCHAR.
inline constexpr ULONG SERIAL_NULL_STRIPPING = 0x08;
inline constexpr ULONG SERIAL_BREAK_CHAR = 0x10;
inline constexpr ULONG SERIAL_RTS_MASK = 0xC0;
inline constexpr ULONG SERIAL_RTS_CONTROL = 0x40;
inline constexpr ULONG SERIAL_RTS_HANDSHAKE = 0x80;
// Both bits of the RTS field, so it equals SERIAL_RTS_MASK. Testing a single bit would take toggle
// mode for control or handshake; compare the whole masked field.
inline constexpr ULONG SERIAL_TRANSMIT_TOGGLE = 0xC0;
// The same value as SERIAL_ERROR_ABORT, which belongs to ControlHandShake.
inline constexpr ULONG SERIAL_XOFF_CONTINUE = 0x80000000;

struct SERIAL_HANDFLOW {
  ULONG ControlHandShake;
  ULONG FlowReplace;
  LONG XonLimit;
  LONG XoffLimit;
};

struct SERIAL_CHARS {
  UCHAR EofChar;
  UCHAR ErrorChar;
  UCHAR BreakChar;
  UCHAR EventChar;
  UCHAR XonChar;
  UCHAR XoffChar;
};

// Times are in milliseconds. A total timeout is the multiplier times the bytes requested plus the
// constant: with 2 and 100, a 50-byte read gets 200 ms.
struct SERIAL_TIMEOUTS {
  ULONG ReadIntervalTimeout;
  ULONG ReadTotalTimeoutMultiplier;
  ULONG ReadTotalTimeoutConstant;
  ULONG WriteTotalTimeoutMultiplier;
  ULONG WriteTotalTimeoutConstant;
};

// SERIAL_LINE_CONTROL values
inline constexpr UCHAR STOP_BIT_1 = 0;
inline constexpr UCHAR STOP_BITS_1_5 = 1;
inline constexpr UCHAR STOP_BITS_2 = 2;
inline constexpr UCHAR NO_PARITY = 0;
inline constexpr UCHAR ODD_PARITY = 1;
inline constexpr UCHAR EVEN_PARITY = 2;
inline constexpr UCHAR MARK_PARITY = 3;
// Mark is 3 and space 4 here, while the WMI values have them the other way round.
inline constexpr UCHAR SPACE_PARITY = 4;

struct SERIAL_LINE_CONTROL {
  UCHAR StopBits;
  UCHAR Parity;
  UCHAR WordLength;
};

struct SERIALPERF_STATS {
  // Bytes delivered straight to a waiting reader are added after NUL stripping, so stripped NULs
  // aren't counted.
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  // Counts lost bytes, not incidents: a receive of 100 bytes that finds room for 60 adds 40.
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
};

// Rates a port can be set to, as a SERIAL_BAUD_* mask.
inline constexpr ULONG SERIAL_BAUD_075 = 0x00000001;
inline constexpr ULONG SERIAL_BAUD_110 = 0x00000002;
inline constexpr ULONG SERIAL_BAUD_134_5 = 0x00000004;
inline constexpr ULONG SERIAL_BAUD_150 = 0x00000008;
inline constexpr ULONG SERIAL_BAUD_300 = 0x00000010;
inline constexpr ULONG SERIAL_BAUD_600 = 0x00000020;
inline constexpr ULONG SERIAL_BAUD_1200 = 0x00000040;
inline constexpr ULONG SERIAL_BAUD_1800 = 0x00000080;
inline constexpr ULONG SERIAL_BAUD_2400 = 0x00000100;
inline constexpr ULONG SERIAL_BAUD_4800 = 0x00000200;
inline constexpr ULONG SERIAL_BAUD_7200 = 0x00000400;
inline constexpr ULONG SERIAL_BAUD_9600 = 0x00000800;
inline constexpr ULONG SERIAL_BAUD_14400 = 0x00001000;
inline constexpr ULONG SERIAL_BAUD_19200 = 0x00002000;
inline constexpr ULONG SERIAL_BAUD_38400 = 0x00004000;
inline constexpr ULONG SERIAL_BAUD_56K = 0x00008000;
// From here the bits no longer follow the order of the rates: 128K comes before 115200 and 57600.
// Don't compare masks to find the faster rate.
inline constexpr ULONG SERIAL_BAUD_128K = 0x00010000;
inline constexpr ULONG SERIAL_BAUD_115200 = 0x00020000;
inline constexpr ULONG SERIAL_BAUD_57600 = 0x00040000;
inline constexpr ULONG SERIAL_BAUD_USER = 0x10000000;

// WMI data blocks of a serial port.
struct SERIAL_WMI_COMM_DATA {
  ULONG BaudRate;
  ULONG BitsPerByte;
  ULONG Parity;  // SERIAL_WMI_PARITY_*
  // Three bytes of padding follow, because StopBits needs ULONG alignment.
  BOOLEAN ParityCheckEnable;
  ULONG StopBits;  // SERIAL_WMI_STOP_*
  ULONG XoffCharacter;
  ULONG XoffXmitThreshold;
  ULONG XonCharacter;
  ULONG XonXmitThreshold;
  ULONG MaximumBaudRate;
  ULONG MaximumOutputBufferSize;
  ULONG MaximumInputBufferSize;
  BOOLEAN Support16BitMode;
  BOOLEAN SupportDTRDSR;
  BOOLEAN SupportIntervalTimeouts;
  BOOLEAN SupportParityCheck;
  BOOLEAN SupportRTSCTS;
  BOOLEAN SupportXonXoff;
  BOOLEAN SettableBaudRate;
  BOOLEAN SettableDataBits;
  BOOLEAN SettableFlowControl;
  BOOLEAN SettableParity;
  BOOLEAN SettableParityCheck;
  BOOLEAN SettableStopBits;
  BOOLEAN IsBusy;
};
// The ULONGs and the first BOOLEAN, with its padding, fill 48 bytes; the 13 BOOLEANs after them
// reach 61, rounded up to 64.
static_assert(sizeof(SERIAL_WMI_COMM_DATA) == 64);

inline constexpr ULONG SERIAL_WMI_PARITY_NONE = 0;
inline constexpr ULONG SERIAL_WMI_PARITY_ODD = 1;
inline constexpr ULONG SERIAL_WMI_PARITY_EVEN = 2;
// Space and mark are swapped against SPACE_PARITY and MARK_PARITY, so a line control parity must
// be translated, not copied. The stop bit values below do match theirs.
inline constexpr ULONG SERIAL_WMI_PARITY_SPACE = 3;
inline constexpr ULONG SERIAL_WMI_PARITY_MARK = 4;
inline constexpr ULONG SERIAL_WMI_STOP_1 = 0;
inline constexpr ULONG SERIAL_WMI_STOP_1_5 = 1;
inline constexpr ULONG SERIAL_WMI_STOP_2 = 2;

struct SERIAL_WMI_HW_DATA {
  ULONG IrqNumber;
  ULONG IrqVector;
  ULONG IrqLevel;
  ULONGLONG IrqAffinity;
  ULONG InterruptType;
  ULONGLONG BaseIOAddress;
};
// The 8-byte fields cause two gaps of four bytes, after IrqLevel and after InterruptType: 32 bytes
// of data, 40 in all.
static_assert(sizeof(SERIAL_WMI_HW_DATA) == 40);

// Has the same fields in the same order as SERIALPERF_STATS. StartPort zeroes the port's
// WmiPerfData on a restart as well as on the first start.
struct SERIAL_WMI_PERF_DATA {
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
};
static_assert(sizeof(SERIAL_WMI_PERF_DATA) == 24);

}  // namespace vsplink
