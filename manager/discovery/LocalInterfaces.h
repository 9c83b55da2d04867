// The local IPv4 address table the search sends from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vsp::manager::discovery {

struct LocalAddress {
  uint32_t address = 0;  // network order
  uint32_t netmask = 0;  // network order
};

// Every IPv4 address of this machine's interfaces (of the calling thread's network namespace),
// sorted by address; nullopt when the table cannot be read.
std::optional<std::vector<LocalAddress>> ReadLocalAddresses();

}  // namespace vsp::manager::discovery
