// The output lines the application drives: DTR, RTS, break, and the device's XON/XOFF state.
// The port's state changes and the request succeeds whatever the device answers; DtrRtsState
// changes under ControlLock.
#include "driver/link/CommandChannel.h"
#include "driver/port/ControlHandlers.h"

namespace vsplink {
namespace {

// Sets or clears `bits` of DtrRtsState and tells the device the two lines.
NTSTATUS ChangeLines(PortExtension* port, ULONG bits, bool on) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  port->DtrRtsState = on ? (port->DtrRtsState | bits) : (port->DtrRtsState & ~bits);
  KeReleaseSpinLock(&port->ControlLock, irql);
  SendModemControl(port);
  return STATUS_SUCCESS;
}

// RTS belongs to the handshake while it runs RTS handshake or transmit toggle.
bool RtsUnderHandshake(PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  const ULONG rts = port->HandFlow.FlowReplace & SERIAL_RTS_MASK;
  IoReleaseCancelSpinLock(irql);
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
  SendBreak(request.port, true);
  return STATUS_SUCCESS;
}

NTSTATUS SetBreakOff(ControlRequest& request) {
  SendBreak(request.port, false);
  return STATUS_SUCCESS;
}

// A device without the extended commands has no XON/XOFF state to set: nothing is sent.
NTSTATUS SetXoff(ControlRequest& request) {
  if (request.port->DeviceExtendedCommands == 1) SendXoffState(request.port);
  return STATUS_SUCCESS;
}

NTSTATUS SetXon(ControlRequest& request) {
  if (request.port->DeviceExtendedCommands == 1) SendXonState(request.port);
  return STATUS_SUCCESS;
}

}  // namespace vsplink
