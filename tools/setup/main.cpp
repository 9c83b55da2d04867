// trpnpupg: installs the vsplink driver on port devices and removes port devices.
#include <cstdlib>
#include <iostream>

#include "VspVersion.h"

#include "tools/setup/SetupProgram.h"

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("trpnpupg", argc, argv)) return 0;
  return vsp::setup::RunSetupProgram(std::vector<std::string>(argv + 1, argv + argc),
                                     std::getenv("VSPLINK_ROOT"), std::cout, std::cerr);
}
