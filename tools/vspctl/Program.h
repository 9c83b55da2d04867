// One run of vspctl: parse, ask the host, print, and the exit code.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vsp::vspctl {

enum ExitCode : int {
  kDone = 0,
  kHostFailed = 1,  // the host refused, or gave no usable answer
  kBadCommandLine = 2,
  kNoHost = 3,  // nothing listens at the socket
};

// args: the arguments after the program name; socketFromEnvironment: VSPLINK_SOCKET or empty.
int Run(const std::vector<std::string>& args, std::string_view socketFromEnvironment,
        std::ostream& out, std::ostream& err);

}  // namespace vsp::vspctl
