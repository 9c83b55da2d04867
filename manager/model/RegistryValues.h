// Small helpers for reading and writing single values the way the manager does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/Hive.h"

namespace vsp::manager {

// A value read into a 32-bit number: present with at most 4 bytes of data (little-endian,
// zero-extended), whatever its type. Longer data does not fit and reads as absent.
std::optional<uint32_t> ReadDword(registry::Hive& hive, registry::KeyId key, std::string_view name);
// A string value whose data fits in `maxBytes` (UTF-16 with its terminator), as UTF-8.
std::optional<std::string> ReadSz(registry::Hive& hive, registry::KeyId key, std::string_view name,
                                  size_t maxBytes);

bool WriteDword(registry::Hive& hive, registry::KeyId key, std::string_view name, uint32_t value);
bool WriteSz(registry::Hive& hive, registry::KeyId key, std::string_view name,
             std::string_view text);
bool WriteBinary(registry::Hive& hive, registry::KeyId key, std::string_view name,
                 std::initializer_list<uint8_t> bytes);

// True unless the key is known to be absent.
bool KeyExists(registry::Hive& hive, std::string_view path);

}  // namespace vsp::manager
