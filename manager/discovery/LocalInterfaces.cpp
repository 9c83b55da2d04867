/*
 * Reads the system's interface list once and reduces it to a sorted table of IPv4 addresses with
 * their netmasks.
 */
#include "manager/discovery/LocalInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace vsp::manager::discovery {

std::optional<std::vector<LocalAddress>> ReadLocalAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<LocalAddress> table;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    LocalAddress local;
    local.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      // Without an IPv4 netmask the field stays 0.
      local.netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
    }
    table.push_back(local);
  }
  ::freeifaddrs(list);
  std::sort(table.begin(), table.end(), [](const LocalAddress& a, const LocalAddress& b) {
    return ntohl(a.address) < ntohl(b.address);
  });
  return table;
}

}  // namespace vsp::manager::discovery
