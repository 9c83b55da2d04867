// vsprun [--socket PATH] PROGRAM [ARGS...]: runs PROGRAM with libvsptty.so preloaded.
#include <exception>
#include <iostream>

#include "VspVersion.h"

#include "tools/vsprun/Launcher.h"

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("vsprun", argc, argv)) return 0;
  try {
    return vsp::vsprun::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vsprun: " << e.what() << '\n';
    return 1;
  }
}
