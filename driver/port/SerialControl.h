// The codes of the serial control requests and the records their buffers carry, with the layouts
// applications expect. The codes the queues and admission need are in SerialInterface.h.
#pragma once

#include "driver/port/SerialInterface.h"

namespace vsplink {

// IRP_MJ_DEVICE_CONTROL codes.
inline constexpr ULONG IOCTL_SERIAL_SET_BAUD_RATE = SerialControlCode(1);
inline constexpr ULONG IOCTL_SERIAL_SET_QUEUE_SIZE = SerialControlCode(2);
inline constexpr ULONG IOCTL_SERIAL_SET_LINE_CONTROL = SerialControlCode(3);
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_ON = SerialControlCode(4);
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_OFF = SerialControlCode(5);
// Function 6 is IOCTL_SERIAL_IMMEDIATE_CHAR, declared in SerialInterface.h.
inline constexpr ULONG IOCTL_SERIAL_SET_TIMEOUTS = SerialControlCode(7);
inline constexpr ULONG IOCTL_SERIAL_GET_TIMEOUTS = SerialControlCode(8);
inline constexpr ULONG IOCTL_SERIAL_SET_DTR = SerialControlCode(9);
inline constexpr ULONG IOCTL_SERIAL_CLR_DTR = SerialControlCode(10);
inline constexpr ULONG IOCTL_SERIAL_RESET_DEVICE = SerialControlCode(11);
inline constexpr ULONG IOCTL_SERIAL_SET_RTS = SerialControlCode(12);
inline constexpr ULONG IOCTL_SERIAL_CLR_RTS = SerialControlCode(13);
inline constexpr ULONG IOCTL_SERIAL_SET_XOFF = SerialControlCode(14);
inline constexpr ULONG IOCTL_SERIAL_SET_XON = SerialControlCode(15);
// Functions 16 to 19, the wait mask codes and the purge, are in SerialInterface.h as well, as is
// 27.
inline constexpr ULONG IOCTL_SERIAL_GET_BAUD_RATE = SerialControlCode(20);
inline constexpr ULONG IOCTL_SERIAL_GET_LINE_CONTROL = SerialControlCode(21);
inline constexpr ULONG IOCTL_SERIAL_GET_CHARS = SerialControlCode(22);
inline constexpr ULONG IOCTL_SERIAL_SET_CHARS = SerialControlCode(23);
inline constexpr ULONG IOCTL_SERIAL_GET_HANDFLOW = SerialControlCode(24);
inline constexpr ULONG IOCTL_SERIAL_SET_HANDFLOW = SerialControlCode(25);
inline constexpr ULONG IOCTL_SERIAL_GET_MODEMSTATUS = SerialControlCode(26);
inline constexpr ULONG IOCTL_SERIAL_XOFF_COUNTER = SerialControlCode(28);
inline constexpr ULONG IOCTL_SERIAL_GET_PROPERTIES = SerialControlCode(29);
inline constexpr ULONG IOCTL_SERIAL_GET_DTRRTS = SerialControlCode(30);
inline constexpr ULONG IOCTL_SERIAL_LSRMST_INSERT = SerialControlCode(31);
inline constexpr ULONG IOCTL_SERIAL_CONFIG_SIZE = SerialControlCode(32);
inline constexpr ULONG IOCTL_SERIAL_GET_COMMCONFIG = SerialControlCode(33);
inline constexpr ULONG IOCTL_SERIAL_SET_COMMCONFIG = SerialControlCode(34);
inline constexpr ULONG IOCTL_SERIAL_GET_STATS = SerialControlCode(35);
inline constexpr ULONG IOCTL_SERIAL_CLEAR_STATS = SerialControlCode(36);
inline constexpr ULONG IOCTL_SERIAL_GET_MODEM_CONTROL = SerialControlCode(37);
inline constexpr ULONG IOCTL_SERIAL_SET_MODEM_CONTROL = SerialControlCode(38);
inline constexpr ULONG IOCTL_SERIAL_SET_FIFO_CONTROL = SerialControlCode(39);
// Pins the encoding at two points: the function number is shifted left by two, so 1 gives 0x04 and
// 35 gives 0x8C, below the device type 0x1B in the upper half.
static_assert(IOCTL_SERIAL_SET_BAUD_RATE == 0x001B0004 && IOCTL_SERIAL_GET_STATS == 0x001B008C);

// IRP_MJ_INTERNAL_DEVICE_CONTROL codes (other kernel components).
inline constexpr ULONG IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE = SerialControlCode(1);
// These functions reuse the numbers 1 to 4, so their codes equal those of the baud rate, queue
// size, line control and break requests above. Only the IRP's major function tells them apart; one
// switch can't serve both kinds.
inline constexpr ULONG IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE = SerialControlCode(2);
inline constexpr ULONG IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS = SerialControlCode(3);
inline constexpr ULONG IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS = SerialControlCode(4);

// The value IOCTL_PORT_QUERY_ID answers.
inline constexpr ULONG kPortQueryId = 0x405;

struct SERIAL_BAUD_RATE {
  // The rate itself, such as 9600, not a SERIAL_BAUD_* bit.
  ULONG BaudRate;
};

// ModemStatus bits (the modem status register).
inline constexpr ULONG SERIAL_MSR_CTS = 0x10;
inline constexpr ULONG SERIAL_MSR_DSR = 0x20;
// 0x40 is skipped: in the modem status register that bit is the ring indicator.
inline constexpr ULONG SERIAL_MSR_DCD = 0x80;

// DtrRtsState bits.
inline constexpr ULONG SERIAL_DTR_STATE = 0x1;
inline constexpr ULONG SERIAL_RTS_STATE = 0x2;

// SERIAL_STATUS.HoldReasons (TxHoldReasons bits 0 to 4).
inline constexpr ULONG SERIAL_TX_WAITING_FOR_CTS = 0x01;
inline constexpr ULONG SERIAL_TX_WAITING_FOR_DSR = 0x02;
inline constexpr ULONG SERIAL_TX_WAITING_FOR_DCD = 0x04;
inline constexpr ULONG SERIAL_TX_WAITING_FOR_XON = 0x08;
inline constexpr ULONG SERIAL_TX_WAITING_XOFF_SENT = 0x10;
// The five reasons together: 0x01 + 0x02 + 0x04 + 0x08 + 0x10 = 0x1F. A new reason has to widen
// this mask too.
inline constexpr ULONG SERIAL_TX_HOLD_MASK = 0x1F;

struct SERIAL_STATUS {
  ULONG Errors;  // SERIAL_ERROR_*
  ULONG HoldReasons;
  ULONG AmountInInQueue;
  ULONG AmountInOutQueue;
  BOOLEAN EofReceived;
  BOOLEAN WaitForImmediate;
};
// Four ULONGs and two BOOLEANs make 18 bytes, padded to 20 for ULONG alignment.
static_assert(sizeof(SERIAL_STATUS) == 20);

// Invalid bits of SERIAL_HANDFLOW.
inline constexpr ULONG SERIAL_CONTROL_INVALID = 0x7FFFFF84;
// Each mask is the complement of the bits SerialInterface.h defines for its field. For FlowReplace
// those are 0x1F, the RTS field 0xC0 and 0x80000000, together 0x800000DF; for ControlHandShake
// they are 0x8000007B. Defining another bit there means clearing it here, or a check against the
// mask would refuse it.
inline constexpr ULONG SERIAL_FLOW_INVALID = 0x7FFFFF20;

// SERIAL_COMMPROP values.
inline constexpr ULONG SERIAL_SP_SERIALCOMM = 0x00000001;
// Equal in value to SERIAL_SP_SERIALCOMM but meant for another field: this one goes in
// ProvSubType, the other in ServiceMask.
inline constexpr ULONG SERIAL_SP_RS232 = 0x00000001;

struct SERIAL_COMMPROP {
  USHORT PacketLength;
  USHORT PacketVersion;
  ULONG ServiceMask;
  ULONG Reserved1;
  ULONG MaxTxQueue;
  ULONG MaxRxQueue;
  ULONG MaxBaud;
  ULONG ProvSubType;
  ULONG ProvCapabilities;
  ULONG SettableParams;
  // A mask of SERIAL_BAUD_* bits, one for each rate on offer.
  ULONG SettableBaud;
  USHORT SettableData;
  USHORT SettableStopParity;
  ULONG CurrentTxQueue;
  ULONG CurrentRxQueue;
  ULONG ProvSpec1;
  ULONG ProvSpec2;
  // First element of a variable-length tail. It starts at offset 60 and takes 2 bytes, so the
  // record is padded to 64.
  WCHAR ProvChar[1];
};
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(offsetof(SERIAL_COMMPROP, SettableBaud) == 36);
// Holds only while SettableData and SettableStopParity share the four bytes at offset 40; widening
// either would shift every later field.
static_assert(offsetof(SERIAL_COMMPROP, CurrentTxQueue) == 44);

// What the internal basic-settings request returns and the restore request takes.
struct SERIAL_BASIC_SETTINGS {
  SERIAL_TIMEOUTS Timeouts;
  SERIAL_HANDFLOW HandFlow;
  ULONG RxFifo;
  ULONG TxFifo;
};
// 20 bytes of timeouts, 16 of handshake and two ULONGs.
static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44);

// Records made only of UCHARs have no padding, hence the odd size 3. The asserts from here on
// check records declared in SerialInterface.h.
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3 && sizeof(SERIAL_CHARS) == 6);
static_assert(sizeof(SERIAL_TIMEOUTS) == 20 && sizeof(SERIAL_HANDFLOW) == 16);
static_assert(sizeof(SERIALPERF_STATS) == 24);

}  // namespace vsplink
