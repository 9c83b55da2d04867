// Baud rate, line control, special characters, handshake and the line-status escape character.
// A new baud rate or line control counts only once the device server has taken it; characters
// and handshake are the port's at once. CurrentBaud and LineControl change under ControlLock;
// HandFlow, SpecialChars and EscapeChar under the cancel spin lock, where the receive path and
// admission read them. No command is sent with either lock held.
#include "driver/link/CommandChannel.h"
#include "driver/port/CancelLock.h"
#include "driver/port/ControlHandlers.h"

namespace vsplink {
namespace {

ULONG ExchangeBaud(PortExtension* port, ULONG rate) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  const ULONG old = port->CurrentBaud;
  port->CurrentBaud = rate;
  KeReleaseSpinLock(&port->ControlLock, irql);
  return old;
}

SERIAL_LINE_CONTROL ExchangeLineControl(PortExtension* port, const SERIAL_LINE_CONTROL& line) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  const SERIAL_LINE_CONTROL old = port->LineControl;
  port->LineControl = line;
  KeReleaseSpinLock(&port->ControlLock, irql);
  return old;
}

// 5 to 8 data bits, a known parity, and 1.5 stop bits only with 5 data bits, 2 only without.
bool ValidLineControl(const SERIAL_LINE_CONTROL& line) {
  if (line.WordLength < 5 || line.WordLength > 8 || line.Parity > SPACE_PARITY) return false;
  switch (line.StopBits) {
    case STOP_BIT_1:
      return true;
    case STOP_BITS_1_5:
      return line.WordLength == 5;
    case STOP_BITS_2:
      return line.WordLength != 5;
    default:
      return false;
  }
}

bool ValidHandflowBits(const SERIAL_HANDFLOW& hand) {
  return (hand.ControlHandShake & SERIAL_CONTROL_INVALID) == 0 &&
         (hand.ControlHandShake & SERIAL_DCD_HANDSHAKE) == 0 &&
         (hand.FlowReplace & SERIAL_FLOW_INVALID) == 0 &&
         (hand.ControlHandShake & SERIAL_DTR_MASK) != SERIAL_DTR_MASK;
}

// The DTR and RTS lines a handshake leaves on: DTR under DTR control, RTS under RTS control,
// handshake or transmit toggle.
ULONG LinesOf(const SERIAL_HANDFLOW& hand) {
  ULONG lines = 0;
  if (hand.ControlHandShake & SERIAL_DTR_CONTROL) lines |= SERIAL_DTR_STATE;
  if (hand.FlowReplace & SERIAL_RTS_MASK) lines |= SERIAL_RTS_STATE;
  return lines;
}

}  // namespace

NTSTATUS SetBaudRate(ControlRequest& request) {
  PortExtension* port = request.port;
  const ULONG rate = request.Input<SERIAL_BAUD_RATE>().BaudRate;
  if (BaudToCode(rate) != kNoBaudCode) {
    const ULONG old = ExchangeBaud(port, rate);
    if (SendBaudAndLineControl(port) < 0) {
      ExchangeBaud(port, old);
      return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
  }
  if (rate == 0) return STATUS_INVALID_PARAMETER;
  // A rate without a device code goes out as a number, and is the port's once accepted.
  if (SendRawBaud(port, rate) != 0) return STATUS_INVALID_PARAMETER;
  ExchangeBaud(port, rate);
  return STATUS_SUCCESS;
}

NTSTATUS GetBaudRate(ControlRequest& request) {
  KIRQL irql;
  KeAcquireSpinLock(&request.port->ControlLock, &irql);
  const SERIAL_BAUD_RATE baud{request.port->CurrentBaud};
  KeReleaseSpinLock(&request.port->ControlLock, irql);
  return request.Output(baud);
}

NTSTATUS SetLineControl(ControlRequest& request) {
  PortExtension* port = request.port;
  const auto line = request.Input<SERIAL_LINE_CONTROL>();
  if (!ValidLineControl(line)) return STATUS_INVALID_PARAMETER;
  const SERIAL_LINE_CONTROL old = ExchangeLineControl(port, line);
  if (SendBaudAndLineControl(port) < 0) {
    ExchangeLineControl(port, old);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS GetLineControl(ControlRequest& request) {
  KIRQL irql;
  KeAcquireSpinLock(&request.port->ControlLock, &irql);
  const SERIAL_LINE_CONTROL line = request.port->LineControl;
  KeReleaseSpinLock(&request.port->ControlLock, irql);
  return request.Output(line);
}

NTSTATUS SetChars(ControlRequest& request) {
  PortExtension* port = request.port;
  const auto chars = request.Input<SERIAL_CHARS>();
  CancelLock lock;
  const bool softwareFlow =
      (port->HandFlow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0;
  const UCHAR escape = port->EscapeChar;
  const bool valid = !(softwareFlow && chars.XonChar == chars.XoffChar) &&
                     !(escape != 0 && (escape == chars.XonChar || escape == chars.XoffChar));
  // The device gets XON/XOFF with the next handshake or open.
  if (valid) port->SpecialChars = chars;
  return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS GetChars(ControlRequest& request) {
  return request.Output(UnderCancelLock([&] { return request.port->SpecialChars; }));
}

NTSTATUS SetHandflow(ControlRequest& request) {
  PortExtension* port = request.port;
  const auto hand = request.Input<SERIAL_HANDFLOW>();
  if (!ValidHandflowBits(hand)) return STATUS_INVALID_PARAMETER;
  // Error-character replacement and the line-status escape exclude each other.
  const bool valid = UnderCancelLock([&] {
    if (port->EscapeChar != 0 && (hand.FlowReplace & SERIAL_ERROR_CHAR) != 0) return false;
    port->HandFlow = hand;
    return true;
  });
  if (!valid) return STATUS_INVALID_PARAMETER;

  // The port keeps the new handshake whatever the device answers (the device gets it with the
  // next initialisation); the request succeeds only when the device took every command of it.
  bool taken = SendFlowControl(port) >= 0;
  taken = SendXonXoffChars(port) >= 0 && taken;
  if (port->DeviceExtendedCommands == 1) {
    const UCHAR dsrSensitive = (hand.ControlHandShake & SERIAL_DSR_SENSITIVITY) != 0 ? 1 : 0;
    taken = SendDsrSensitivity(port, dsrSensitive) >= 0 && taken;
  }
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  port->DtrRtsState = LinesOf(hand);
  KeReleaseSpinLock(&port->ControlLock, irql);
  taken = SendModemControl(port) >= 0 && taken;
  return taken ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

NTSTATUS GetHandflow(ControlRequest& request) {
  return request.Output(UnderCancelLock([&] { return request.port->HandFlow; }));
}

NTSTATUS InsertLineStatus(ControlRequest& request) {
  PortExtension* port = request.port;
  const auto escape = request.Input<UCHAR>();
  CancelLock lock;
  // 0 switches the escape off and is always taken.
  const bool valid = escape == 0 || (escape != port->SpecialChars.XonChar &&
                                     escape != port->SpecialChars.XoffChar &&
                                     (port->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) == 0);
  if (valid) port->EscapeChar = escape;
  return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  // namespace vsplink
