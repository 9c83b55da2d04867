// vspctl: reads and drives the serial ports of a running vsplinkd (`vspctl --help`).
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "VspVersion.h"

#include "tools/vspctl/Program.h"

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("vspctl", argc, argv)) return 0;
  // A host that closes early or a closed stdout shows as an error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  const char* socket = std::getenv("VSPLINK_SOCKET");
  return vsp::vspctl::Run(std::vector<std::string>(argv + 1, argv + argc),
                          socket != nullptr ? socket : "", std::cout, std::cerr);
}
