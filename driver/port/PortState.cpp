/*
 * Copies a port's open flag, counters and server address under the cancel lock, then derives the
 * link state and connect status from the channels' own fields after releasing it.
 */
#include "driver/port/PortState.h"

#include "driver/port/PortExtension.h"

namespace vsplink {

PortState ReadPortState(PDEVICE_OBJECT device) {
  auto* port = static_cast<PortExtension*>(device->DeviceExtension);
  PortState state;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state.open = port->PortOpen.load() == 1;
  const bool reconnecting = (port->OpenCloseFlags & LINK_RECONNECTING) != 0;
  state.received = port->PerfStats.ReceivedCount;
  state.transmitted = port->PerfStats.TransmittedCount;
  state.ipAddress = port->IPAddress;
  state.dataPort = port->DataPort;
  state.commandPort = port->CommandPort;
  IoReleaseCancelSpinLock(irql);
  const NTSTATUS data = port->DataChannel.ConnectStatus.load();
  state.connectStatus = NT_SUCCESS(data) ? port->CommandChannel.ConnectStatus.load() : data;
  // A reconnect outranks the channels' state; with neither condition met, link keeps its default,
  // Down.
  if (reconnecting) {
    state.link = LinkState::Reconnecting;
  } else if (state.open && ChannelConnected(port->DataChannel) &&
             ChannelConnected(port->CommandChannel)) {
    state.link = LinkState::Up;
  }
  return state;
}

}  // namespace vsplink
