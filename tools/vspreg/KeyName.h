// KEY arguments ("HKLM\Software\x", "HKEY_LOCAL_MACHINE\Software\x") and their display form.
#pragma once

#include <string>
#include <string_view>

namespace vsp::vspreg {

// Gives the hive path below the machine key ("" for the machine key itself). False with a
// message (without "ERROR: ") for other root keys, remote names and anything else.
bool ParseKeyName(std::string_view text, std::string* path, std::string* error);

// "HKEY_LOCAL_MACHINE\path" (or just "HKEY_LOCAL_MACHINE").
std::string DisplayKeyName(std::string_view path);

}  // namespace vsp::vspreg
