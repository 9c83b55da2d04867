// What the port reports about itself: modem and line status, queue levels, properties,
// statistics, and the requests that have nothing to do. The state read here is written by the
// link's receive paths and the write path under the cancel spin lock, so it is read under it.
#include "driver/port/CancelLock.h"
#include "driver/port/ControlHandlers.h"
#include "driver/port/Ring.h"

namespace vsplink {

NTSTATUS GetModemStatus(ControlRequest& request) {
  PortExtension* port = request.port;
  return request.Output(UnderCancelLock([&] { return port->ModemStatus; }));
}

// Reading the status takes the line errors with it: the next read sees only new ones.
NTSTATUS GetCommStatus(ControlRequest& request) {
  PortExtension* port = request.port;
  const bool classical = (port->TransmissionMode & TRANSMISSION_CLASSICAL) != 0;
  const SERIAL_STATUS status = UnderCancelLock([&] {
    SERIAL_STATUS s{};
    s.Errors = port->ErrorWord;
    port->ErrorWord = 0;
    s.HoldReasons = port->TxHoldReasons & SERIAL_TX_HOLD_MASK;
    s.AmountInInQueue = RingCount(&port->RxRing);
    // Classical writes are outstanding until the device has sent them.
    s.AmountInOutQueue = RingCount(&port->TxRing) + port->TxChunkHeld + port->WriteLength +
                         (classical ? port->WriteBytesInRing : 0);
    s.EofReceived = FALSE;
    s.WaitForImmediate = port->ImmediateCharCount != 0;
    return s;
  });
  return request.Output(status);
}

NTSTATUS GetProperties(ControlRequest& request) {
  SERIAL_COMMPROP properties{};
  properties.PacketLength = sizeof(SERIAL_COMMPROP);
  properties.PacketVersion = 2;
  properties.ServiceMask = SERIAL_SP_SERIALCOMM;
  properties.MaxTxQueue = kRingSize;
  properties.MaxRxQueue = kRingSize;
  properties.MaxBaud = SERIAL_BAUD_USER;
  properties.ProvSubType = SERIAL_SP_RS232;
  properties.ProvCapabilities = 0xFF;
  properties.SettableParams = 0x7F;
  properties.SettableBaud = request.port->SupportedBauds;
  properties.SettableData = 0x000F;
  properties.SettableStopParity = 0x1F07;
  properties.CurrentTxQueue = kRingSize;
  properties.CurrentRxQueue = kRingSize;
  return request.Output(properties);
}

NTSTATUS GetWaitMask(ControlRequest& request) {
  PortExtension* port = request.port;
  return request.Output(UnderCancelLock([&] { return port->IsrWaitMask; }));
}

// The port keeps no configuration block of its own.
NTSTATUS GetConfigSize(ControlRequest& request) {
  return request.Output(ULONG{0});
}

NTSTATUS GetStats(ControlRequest& request) {
  PortExtension* port = request.port;
  return request.Output(UnderCancelLock([&] { return port->PerfStats; }));
}

NTSTATUS ClearStats(ControlRequest& request) {
  PortExtension* port = request.port;
  UnderCancelLock([&] { port->PerfStats = SERIALPERF_STATS{}; });
  return STATUS_SUCCESS;
}

NTSTATUS QueryPortId(ControlRequest& request) {
  return request.Output(kPortQueryId);
}

// Bytes of writes and immediate characters not yet in TxRing.
NTSTATUS GetTxPending(ControlRequest& request) {
  PortExtension* port = request.port;
  return request.Output(
      UnderCancelLock([&] { return port->WriteLength + port->TotalCharsQueued; }));
}

NTSTATUS GetRxCount(ControlRequest& request) {
  PortExtension* port = request.port;
  return request.Output(UnderCancelLock([&] { return RingCount(&port->RxRing); }));
}

NTSTATUS DoNothing(ControlRequest&) {
  return STATUS_SUCCESS;
}

}  // namespace vsplink
