// The texts the main window's list shows for a port: COM Port (with its + and * marks),
// IP Address, Mode and Parameter.
#pragma once

#include <string>

#include "manager/model/ComInfo.h"

namespace vsp::manager {

// "COM5", then " +" when added and " *" when modified, unless the port is current.
std::string RowText(const _COMINFO& port);
// "address  data:command", with "(PortN)" for the data ports of the servers' serial ports.
std::string AddressText(const _COMINFO& port);
// "Hi-Performance, FIFO Enable, Fast Flush Enable" and the secure options when set.
std::string ModeText(const _COMINFO& port);
// "9600, None, 8, 1, None flow".
std::string ParameterText(const _COMINFO& port);

}  // namespace vsp::manager
