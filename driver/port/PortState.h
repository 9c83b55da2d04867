// A snapshot of one port's state for diagnostics: whether it is open, how its link to the
// device server stands, which server it talks to, and its byte counters.
#pragma once

#include "driver/platform/io.h"

namespace vsplink {

enum class LinkState { Down, Up, Reconnecting };

struct PortState {
  bool open = false;  // an open request succeeded and the port is not closed
  LinkState link = LinkState::Down;
  ULONG ipAddress = 0;  // first octet most significant
  ULONG dataPort = 0;
  ULONG commandPort = 0;
  ULONG received = 0;  // bytes since the port was opened
  ULONG transmitted = 0;
  // Why the last connect of the link failed (the data channel's first, as it connects first);
  // STATUS_SUCCESS when both channels' last connects succeeded.
  NTSTATUS connectStatus = STATUS_SUCCESS;
};

// The state of the port whose device object (the driver's, "\Device\VSPlinkN") is `device`.
PortState ReadPortState(PDEVICE_OBJECT device);

}  // namespace vsplink
