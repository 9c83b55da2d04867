// devsim: the device side of the vsplink driver's data and command channels, for tests,
// benchmarks and people.
#include <iostream>
#include <string>
#include <vector>

#include "VspVersion.h"

#include "tools/devsim/Program.h"

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("devsim", argc, argv)) return 0;
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vsp::devsim::RunProgram(args, std::cout, std::cerr);
}
