// The add-server and secure-port dialogs without their widgets: which found servers are listed
// and checked, and what OK adds to the working list or why it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/model/DsList.h"
#include "manager/ui/SearchSource.h"

namespace vsp::manager::ui {

// Port n (from 1) of a listed server.
inline uint16_t ListedDataPort(int n) {
  return static_cast<uint16_t>(950 + n - 1);
}
inline uint16_t ListedCommandPort(int n) {
  return static_cast<uint16_t>(966 + n - 1);
}

// A found server is checked when the list opens unless one of its ports is mapped already (OK
// would refuse it).
bool CheckedWhenListed(const TDsList& list, const FoundServer& server);

// Two listed servers with a MAC address and the same IPv4 address.
bool HasDuplicateAddress(const std::vector<FoundServer>& servers);

// A refusal of OK: the text of its error box.
using Refusal = std::optional<std::string>;

// OK in list mode with the checked servers, in list order: every port of every server is added,
// or nothing when two of them share an address (kStrSameAddressSelected), none is checked
// (kStrNoServerSelected) or a port is mapped already (kStrAddressTakenAbort).
Refusal AddListedServers(TDsList& list, const std::vector<FoundServer>& checked);

// The fields of manual mode.
struct ManualEntry {
  std::string address;
  std::string dataPort;     // first data port
  std::string commandPort;  // first command port
  std::string portCount;
};
// OK in manual mode: `portCount` ports from the first data and command ports, with successive
// port numbers and free COM numbers. Refused for an address that is no dotted IPv4 address or
// ends in 0 or 255 (kStrInvalidIpAddress), a field that is no whole number, data or command
// ports outside 1..65535 (kStrInvalidDataPort, kStrInvalidCommandPort), more ports than the
// family has COM numbers (kStrComLimitAbort), or a first port that is mapped already
// (kStrAddressTakenAbort). A count of 0 or less adds nothing.
Refusal AddManualServer(TDsList& list, const ManualEntry& entry);

// The secure-port dialog: OK is offered when the text is not the port it opened with.
bool SecurePortChanged(std::string_view text, uint32_t openedWith);
// The port OK accepts (1..65535), or the refusal.
struct SecurePortInput {
  uint32_t port = 0;
  Refusal refusal;
};
SecurePortInput ParseSecurePort(std::string_view text);

}  // namespace vsp::manager::ui
