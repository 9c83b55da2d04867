// The output lines the application drives: DTR, RTS, break, and the device's XON/XOFF state.
// The port's state changes (DtrRtsState under ControlLock) and the device gets it with the next
// initialisation in any case; the request succeeds only when the device took the command.
#include "driver/link/CommandChannel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/ControlHandlers.h"

namespace vsplink {
namespace {

// Not sent, not answered within NetTimeOut, or refused: the line did not change on the device.
NTSTATUS Taken(LONG result) {
  return result >= 0 ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

// Sets or clears `bits` of DtrRtsState and tells the device the two lines.
NTSTATUS ChangeLines(PortExtension* port, ULONG bits, bool on) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  port->DtrRtsState = on ? (port->DtrRtsState | bits) : (port->DtrRtsState & ~bits);
  KeReleaseSpinLock(&port->ControlLock, irql);
  return Taken(SendModemControl(port));
}

// RTS belongs to the handshake while it runs RTS handshake or transmit toggle.
bool RtsUnderHandshake(PortExtension* port) {
  const ULONG rts = UnderCancelLock([&] { return port->HandFlow.FlowReplace & SERIAL_RTS_MASK; });
  return rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE;
}

}  // namespace

NTSTATUS SetDtr(ControlRequest& request) {
  return ChangeLines(request.port, SERIAL_DTR_STATE, true);
}

NTSTATUS ClearDtr(ControlRequest& request) {
  return ChangeLines(request.port, SERIAL_DTR_STATE, false);
}

NTSTATUS SetRts(ControlRequest& request) {
  if (RtsUnderHandshake(request.port)) return STATUS_INVALID_PARAMETER;
  return ChangeLines(request.port, SERIAL_RTS_STATE, true);
}

NTSTATUS ClearRts(ControlRequest& request) {
  if (RtsUnderHandshake(request.port)) return STATUS_INVALID_PARAMETER;
  return ChangeLines(request.port, SERIAL_RTS_STATE, false);
}

NTSTATUS GetDtrRts(ControlRequest& request) {
  KIRQL irql;
  KeAcquireSpinLock(&request.port->ControlLock, &irql);
  const ULONG lines = request.port->DtrRtsState;
  KeReleaseSpinLock(&request.port->ControlLock, irql);
  return request.Output(lines);
}

NTSTATUS SetBreakOn(ControlRequest& request) {
  return Taken(SendBreak(request.port, true));
}

NTSTATUS SetBreakOff(ControlRequest& request) {
  return Taken(SendBreak(request.port, false));
}

// A device without the extended commands has no XON/XOFF state to set: nothing is sent.
NTSTATUS SetXoff(ControlRequest& request) {
  if (request.port->DeviceExtendedCommands != 1) return STATUS_SUCCESS;
  return Taken(SendXoffState(request.port));
}

NTSTATUS SetXon(ControlRequest& request) {
  if (request.port->DeviceExtendedCommands != 1) return STATUS_SUCCESS;
  return Taken(SendXonState(request.port));
}

}  // namespace vsplink
