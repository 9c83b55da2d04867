// ombconv: the recording converter. Without arguments it shows its window; the command line
// (--convert, --help) converts without any window and needs no display.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "VspVersion.h"

#include "converter/app/CommandLine.h"
#ifdef OMBCONV_WINDOW
#include "converter/ui/ConverterApp.h"
#endif

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("ombconv", argc, argv)) return 0;
  const std::vector<std::string> args(argv + 1, argv + argc);
#ifdef OMBCONV_WINDOW
  if (!vsp::converter::WantsCommandLine(args) && vsp::converter::WantsWindow(args)) {
    vsp::converter::CConverterApp app(argc, argv);
    return app.Run();
  }
#endif
  return vsp::converter::RunCommandLine(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
