#include "driver/host/Access.h"

#include <algorithm>

namespace vsplink::host {
namespace {

bool InGroup(const PeerCredentials& peer, gid_t group) {
  return peer.gid == group ||
         std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

}  // namespace

bool IsAdministrator(const PeerCredentials& peer, gid_t group) {
  return peer.uid == 0 || InGroup(peer, group);
}

bool MayOpenTty(const PeerCredentials& peer, const struct stat& node) {
  if (peer.uid == 0) return true;
  // The owner's bits apply to the owner, the group's to its members, the others' to the rest;
  // only the first class that matches counts, as in the kernel.
  mode_t bits = 0;
  if (peer.uid == node.st_uid) {
    bits = (node.st_mode >> 6) & 07;
  } else if (InGroup(peer, node.st_gid)) {
    bits = (node.st_mode >> 3) & 07;
  } else {
    bits = node.st_mode & 07;
  }
  constexpr mode_t kReadWrite = 06;
  return (bits & kReadWrite) == kReadWrite;
}

}  // namespace vsplink::host
