// The serial settings the manager records for a port: its COM entry, "COMn:" in the "Ports"
// section of the root's profile, such as "9600,n,8,1" (rate, parity n/o/e/m/s, data bits 5..8,
// stop bits 1/1.5/2, and flow: none, "p" for RTS/CTS or "x" for XON/XOFF). A port takes them at
// its first open; afterwards it keeps what programs set, as a serial port does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "driver/tty/TermiosMapping.h"

namespace vsplink::tty {

// "9600,n,8,1", what a port without an entry gets.
inline constexpr char kDefaultComEntry[] = "9600,n,8,1";

// `base` with the rate, line control and handshake of the entry `text`; its characters and
// XON/XOFF limits are kept. Read as the manager reads it: a rate it does not offer is 9600,
// any other unknown field its default (no parity, 8 data bits, one stop bit, no flow).
PortSettings WithComEntry(const PortSettings& base, std::string_view text);

// The entry of `portName` ("COM5") in the profile file `profile`; kDefaultComEntry when the
// file or the entry is missing.
std::string ReadComEntry(const std::filesystem::path& profile, const std::string& portName);

}  // namespace vsplink::tty
