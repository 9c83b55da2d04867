// The per-port record: everything one virtual COM port knows, created with its device object
// (as the device extension) and freed with it. Each field says who writes it and under which
// lock; "cancel lock" is the system cancel spin lock.
#pragma once

#include <atomic>

#include "driver/link/CommandTurns.h"
#include "driver/link/LinkLog.h"
#include "driver/link/LinkWorker.h"
#include "driver/link/PollAnswers.h"
#include "driver/link/TcpChannel.h"
#include "driver/platform/io.h"
#include "driver/platform/pool.h"
#include "driver/platform/wmilib.h"
#include "driver/port/SerialInterface.h"

namespace vsplink {

inline constexpr ULONG kPoolTag = POOL_TAG("Ddk ");

// Ring of received or to-be-sent bytes: 4096 bytes, head (write) and tail (read) indices masked
// with 0xFFF, so at most 4095 bytes are held. Buffer exists only while the port is open.
inline constexpr ULONG kRingSize = 4096;
inline constexpr ULONG kRingMask = kRingSize - 1;
struct ByteRing {
  PUCHAR Buffer;
  ULONG Head;
  ULONG Tail;
};

// PnpAcceptFlags: which requests admission lets through.
inline constexpr ULONG PNP_ACCEPT_REMOVING = 0x1;
inline constexpr ULONG PNP_ACCEPT_STOPPING = 0x2;
inline constexpr ULONG PNP_ACCEPT_STOPPED = 0x4;
inline constexpr ULONG PNP_ACCEPT_SURPRISE_REMOVED = 0x8;
// DeviceFlags
inline constexpr ULONG DEVICE_FLAG_STARTED = 0x1;
inline constexpr ULONG DEVICE_FLAG_STOPPED = 0x2;
// PnpState
inline constexpr ULONG PNP_STATE_ADDED = 0;
inline constexpr ULONG PNP_STATE_STARTED = 1;
inline constexpr ULONG PNP_STATE_STOP_PENDING = 2;
inline constexpr ULONG PNP_STATE_STOPPED = 3;
inline constexpr ULONG PNP_STATE_REMOVE_PENDING = 4;
// OpenCloseFlags
inline constexpr ULONG OPEN_CLOSE_IDLE = 0x1;
inline constexpr ULONG OPEN_IN_PROGRESS = 0x04000000;
inline constexpr ULONG CLOSE_IN_PROGRESS = 0x01000000;
inline constexpr ULONG LINK_RECONNECTING = 0x02000000;  // set by the monitor worker

// TransmissionMode bit 0: classical (a write completes once the device has sent it); clear:
// high performance (a write completes once its bytes are in TxRing).
inline constexpr ULONG TRANSMISSION_CLASSICAL = 0x1;

inline constexpr size_t kPortNameChars = 8;  // "COM256" and its NUL fit
// Size of the command frame, of the reply buffer and of a kept partial message.
inline constexpr ULONG kCommandBufferBytes = 80;

struct PortExtension {
  // --- Identity and stack (written at creation and start; read-only afterwards) ---
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT DeviceObject;
  PDEVICE_OBJECT LowerDeviceObject;  // returned by attaching to the stack
  PDEVICE_OBJECT PhysicalDeviceObject;
  UNICODE_STRING DeviceName;         // "\Device\VSPlink<n>", paged buffer of length + 2
  UNICODE_STRING SymbolicLinkName;   // "\DosDevices\COM<n>"
  UNICODE_STRING InterfaceLinkName;  // returned by the device-interface registration
  UNICODE_STRING PortNameString;     // PortName again, for WMI
  WCHAR PortName[kPortNameChars];    // "COM<n>"
  UCHAR CreatedSymbolicLink;
  UCHAR CreatedSerialCommEntry;
  ULONG SupportedBauds;  // SERIAL_BAUD_* mask

  // --- Request accounting (interlocked, or under FlagsLock for the flag words) ---
  LONG PendingIrpCount;  // 1 when idle; PendingIrpEvent set when it reaches 0
  KEVENT PendingIrpEvent;
  LONG PendingDpcCount;  // 1 when idle; PendingDpcEvent set when it reaches 0
  KEVENT PendingDpcEvent;
  ULONG PnpAcceptFlags;  // PNP_ACCEPT_*, under FlagsLock
  ULONG DeviceFlags;     // DEVICE_FLAG_*, under FlagsLock
  KSPIN_LOCK FlagsLock;
  LIST_ENTRY StalledIrpQueue;  // requests held while a stop is pending; cancel lock

  // --- Plug and Play and power (Plug and Play and power threads) ---
  ULONG PnpState;          // PNP_STATE_*
  ULONG DevicePowerState;  // D0 = 1 .. D3 = 4
  UCHAR OwnsPowerPolicy;
  ULONG DeviceStateMap[7];  // system power state -> device power state
  ULONG SystemWake;
  ULONG DeviceWake;
  UCHAR WaitWakeEnabled;
  PIRP PendingWakeIrp;  // cancel lock
  KEVENT PowerIrpEvent;

  // --- WMI (filled at start; read by WMI queries) ---
  WMILIB_CONTEXT WmiLibInfo;
  SERIAL_WMI_COMM_DATA WmiCommData;
  SERIAL_WMI_HW_DATA WmiHwData;
  SERIAL_WMI_PERF_DATA WmiPerfData;

  // --- Open state (OpenMutex/CloseMutex are taken before any spin lock) ---
  LONG OpenCount;  // 0 or 1
  FAST_MUTEX OpenMutex;
  FAST_MUTEX CloseMutex;
  ULONG OpenCloseFlags;         // OPEN_CLOSE_IDLE | *_IN_PROGRESS | LINK_RECONNECTING; cancel lock
  std::atomic<UCHAR> PortOpen;  // 1 once the link's open sequence succeeded
  UCHAR ClosedByPowerDown;

  // --- Configuration copies (at creation and at every open; read by the link) ---
  ULONG IPAddress;  // first octet most significant
  ULONG COMNO;
  ULONG TransmissionMode;
  ULONG FIFO;
  ULONG DataPort;
  ULONG CommandPort;
  ULONG FastFlush;
  ULONG NetTimeOut;
  ULONG SessionRecovery;
  ULONG ReturnError;
  ULONG EnableSecure;
  ULONG KeepSecureConn;

  // --- Serial state (ControlLock guards Timeouts and HandFlow updates) ---
  ULONG CurrentBaud;
  SERIAL_LINE_CONTROL LineControl;
  SERIAL_HANDFLOW HandFlow;   // read by admission and the receive path under the cancel lock
  SERIAL_CHARS SpecialChars;  // EventChar read by the receive path under the cancel lock
  ULONG DtrRtsState;          // bit 0 DTR, bit 1 RTS
  SERIAL_TIMEOUTS Timeouts;   // ControlLock; reads and writes copy it under that lock
  UCHAR EscapeChar;
  ULONG ModemStatus;
  ULONG ErrorWord;  // SERIAL_ERROR_*; cancel lock
  ULONG TxHoldReasons;
  SERIALPERF_STATS PerfStats;  // ReceivedCount, TransmittedCount: cancel lock
  KSPIN_LOCK ControlLock;

  // --- Queues and current requests (cancel lock). The read queue is ReadWorker.Requests and
  //     the write queue TransmitWorker.Requests. ---
  PIRP CurrentWriteIrp;  // set by TakeNextRequest/EnqueueOrStart; the write being sent
  PIRP CurrentReadIrp;   // set only by ReadWorker; cleared by it, the read cancel
                         // routine and the receive purge
  LIST_ENTRY MaskQueue;  // SET_WAIT_MASK and WAIT_ON_MASK waiting for StartMask
  PIRP CurrentMaskIrp;
  LIST_ENTRY PurgeQueue;
  PIRP CurrentPurgeIrp;
  PIRP CurrentWaitIrp;     // the pending WAIT_ON_MASK until CommWaitDpc or its cancel
  PULONG IrpMaskLocation;  // its result while it waits for an event; else null
  ULONG IsrWaitMask;       // SERIAL_EV_* of the last SET_WAIT_MASK
  ULONG HistoryMask;       // events seen and not yet reported

  // --- Write state (cancel lock; the transmit worker takes the same lock) ---
  ULONG TotalCharsQueued;    // bytes of queued writes and immediate characters
  ULONG ImmediateCharCount;  // immediate-character requests not yet completed
  PUCHAR WriteCurrentChar;   // next byte of the current write not yet in TxRing
  ULONG WriteLength;         // bytes of the current write not yet in TxRing
  ULONG WriteBytesInRing;    // bytes the current write put into TxRing (or the
                             // device's transmit count from a drain reply)
  UCHAR WritePending;        // 1: the current write waits for the link
  UCHAR WriteCancelled;
  UCHAR WriteTimedOut;
  UCHAR WriteLinkReported;       // 1: the link has reported on the current write, with
  NTSTATUS WriteLinkStatus;      //    this status (success or STATUS_TIMEOUT)
  ULONGLONG WriteTimerDeadline;  // interrupt time the current write times out; 0: none

  // --- Read state (cancel lock) ---
  ULONG ReadBytesDone;  // bytes copied into the current read
  ULONG ReadLengthWanted;
  UCHAR ReadTimedOut;           // set by TotalReadTimeoutDpc for the current read
  ULONGLONG ReadTimerDeadline;  // interrupt time the current read times out; 0: none
  ULONG ImmediateReadRun;       // bytes of consecutive 80-byte fast-path reads
  KEVENT RxDataEvent;           // set when bytes are stored: ends ReadWorker's poll early

  // --- Timers and DPCs (counted in PendingDpcCount). A DPC routine acts only when the port's
  //     state says its work is still due: a DPC queued for a request that finished meanwhile
  //     does nothing to the next one. ---
  KTIMER WriteRequestTotalTimer;  // armed by StartWrite for the current write
  KDPC TotalWriteTimeoutDpc;      // its expiry, or queued by the link when a write is lost
  KTIMER ReadRequestTotalTimer;   // armed by ReadWorker for the current read
  KDPC TotalReadTimeoutDpc;
  KDPC CompleteWriteDpc;  // queued by the link when the current write has been sent
  KDPC CommWaitDpc;       // completes CurrentWaitIrp

  // --- Rings (allocated by the open sequence, freed by the close sequence; indices and bytes
  //     under the cancel lock) ---
  ByteRing RxRing;  // filled by StoreReceivedBytes, emptied by the read side
  ByteRing TxRing;  // filled by the write side, emptied by the transmit worker

  // --- Link ---
  TcpChannel DataChannel;
  TcpChannel CommandChannel;
  LinkWorker SessionWorker;
  LinkWorker TransmitWorker;
  LinkWorker ReadWorker;
  LinkWorker ReceiveWorker;
  LinkWorker MonitorWorker;
  std::atomic<UCHAR> DeviceExtendedCommands;  // from the device's status reports
  std::atomic<UCHAR> LinkActivity;            // set by traffic, cleared by the monitor
  LinkLogLimit LogLimit;                      // rate limit of the link's log lines (cancel lock)

  // Data-channel receive (the receive worker, or the session's handshakes while the workers
  // have no work). ReceiveBuffer is allocated by the open sequence and freed by the close.
  ULONG ReceiveLength;   // bytes asked of the next receive: RxRing's free space
  PUCHAR ReceiveBuffer;  // 4096 bytes
  PUCHAR TxChunkBuffer;  // staging of data sends (transmit worker); 4096 bytes
  // Bytes at the start of TxChunkBuffer that a requester's send left unsent: the transmit worker
  // sends them before anything of TxRing (cancel lock; 0 after open and transmit purge).
  ULONG TxChunkHeld;
  // Set under the cancel lock while the receive worker has a receive posted into ReceiveBuffer,
  // resp. the transmit worker or a requester (TransmitFromRequester) sends bytes of TxRing; the
  // close frees the buffers only once clear. Only the one that set it sends.
  std::atomic<UCHAR> ReceiveInFlight;
  std::atomic<UCHAR> TransmitInFlight;
  // Set by IOCTL_PORT_READ_WAITING: its requester receives on the data channel itself, and the
  // receive worker leaves the channel to it until such a read ends cancelled or the port closes.
  std::atomic<UCHAR> ReaderReceives;
  PIRP WaitingReadIrp;  // the IOCTL_PORT_READ_WAITING in progress (cancel lock)

  // Command channel. CommandFrame byte 0 is the reservation: tested and set under the cancel
  // lock; the rest of the frame belongs to the thread holding the reservation.
  UCHAR CommandFrame[kCommandBufferBytes];
  CommandTurns Turns;                       // threads waiting for the channel (cancel lock)
  UCHAR CommandReply[kCommandBufferBytes];  // written by the parser under the cancel lock
  std::atomic<ULONG> CommandReplyLength;    // 0: no reply since the current command cleared it
  std::atomic<UCHAR> DrainReplyArrived;     // parser sets; QueryTxDrain clears
  std::atomic<USHORT> RemoteTxCount;        // from opcode 47 and 53 messages (parser)
  std::atomic<UCHAR> PurgeReplyArrived;     // parser sets; PurgeWithReport clears
  std::atomic<USHORT> RemoteRxCount;        // from opcode 53 messages (parser)
  PollAnswers PendingPolls;                 // parser queues, the monitor answers (cancel lock)
  // A message cut at the end of a received block, kept for the next block. Only the provider's
  // event thread (the parser) touches these; reset when the command channel connects.
  UCHAR CommandPartial[kCommandBufferBytes];
  ULONG CommandPartialLength;
};

inline PortExtension* PortOf(PDEVICE_OBJECT device) {
  return static_cast<PortExtension*>(device->DeviceExtension);
}

}  // namespace vsplink
