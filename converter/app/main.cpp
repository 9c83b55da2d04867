// ombconv: the recording converter. The command line (--convert, --help) converts without any
// window and needs no display.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "converter/app/CommandLine.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vsp::converter::RunCommandLine(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
