// vspreg: reads and edits the registry hive of a root directory with reg.exe's syntax.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "VspVersion.h"

#include "tools/vspreg/Commands.h"

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("vspreg", argc, argv)) return 0;
  vsp::vspreg::Console console{std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1};
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return vsp::vspreg::Run(args, std::getenv("VSPLINK_ROOT"), console);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << '\n';
    return 1;
  }
}
