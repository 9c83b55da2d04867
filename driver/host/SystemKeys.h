// The registry state the host sets up at boot, as the system would: volatile keys cleared, an
// empty device map, and the machine's name as the active computer name.
#pragma once

#include <string>

#include "platform/registry/Hive.h"

namespace vsplink::host {

inline constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr char kActiveComputerNameKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

// The computer name for a host name: its first label, at most 15 characters.
std::string ComputerNameFromHostName(std::string hostName);

// Clears the volatile keys, creates the device map and writes the active computer name.
// False with a reason when the hive cannot be written.
bool PrepareSystemKeys(vsp::registry::Hive& hive, const std::string& computerName,
                       std::string* error);

// Records the path of the host's control socket in the hive (a volatile key), so that the
// programs that know the root find the host; an empty path removes the record.
bool RecordControlSocket(vsp::registry::Hive& hive, const std::string& path, std::string* error);

}  // namespace vsplink::host
