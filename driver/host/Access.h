// Who may ask the host for what: the credentials of a control client, checked per request.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace vsplink::host {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// Root, or a member of `group` (as primary or supplementary group): may install, remove and
// list devices.
bool IsAdministrator(const PeerCredentials& peer, gid_t group);

// Whether the peer could open the tty node described by `node` for reading and writing, by the
// node's owner, group and mode as the kernel decides it (root always may).
bool MayOpenTty(const PeerCredentials& peer, const struct stat& node);

}  // namespace vsplink::host
