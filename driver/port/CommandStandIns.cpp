// The purge's command-channel operations until the command channel exists: every command finds
// the channel unavailable, as it does while the command channel is down. The command-channel
// module replaces this file.
#include "driver/port/PurgeCommands.h"

namespace vsplink {
namespace {

constexpr LONG kChannelUnavailable = -2;

}  // namespace

LONG FlushRemote(PortExtension*, ULONG) { return kChannelUnavailable; }

LONG PurgeWithReport(PortExtension*, ULONG, PULONG receiveCount, PULONG transmitCount, ULONG) {
  *receiveCount = 0;
  *transmitCount = 0;
  return kChannelUnavailable;
}

LONG EndPurge(PortExtension*) { return kChannelUnavailable; }

}  // namespace vsplink
