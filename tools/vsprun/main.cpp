// vsprun [--socket PATH] PROGRAM [ARGS...]: runs PROGRAM with libvsptty.so preloaded.
#include <exception>
#include <iostream>

#include "tools/vsprun/Launcher.h"

int main(int argc, char** argv) {
  try {
    return vsp::vsprun::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vsprun: " << e.what() << '\n';
    return 1;
  }
}
