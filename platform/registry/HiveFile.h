// The hive's database file: creating it, recognising it and refusing anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/registry/Sqlite.h"

namespace vsp::registry::detail {

// Marks a hive among SQLite databases (header field application_id): "VSPR".
inline constexpr uint32_t kApplicationId = 0x56535052;
// Layout of the tables (header field user_version).
inline constexpr int kSchemaVersion = 1;

// Opens the hive file at `path` on `connection`. An absent or empty file gets the hive's
// tables; an existing one must be an intact hive of a known version. A file that fails these
// checks is left exactly as it is and `error` says why. Returns true when the hive is usable.
bool OpenHiveFile(const std::filesystem::path& path, std::chrono::milliseconds busyTimeout,
                  Connection* connection, std::string* error);

}  // namespace vsp::registry::detail
