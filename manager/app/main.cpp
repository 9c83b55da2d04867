// ombmap: the mapping manager. With commands on its command line it runs them without a
// window (no display needed).
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "manager/cli/CommandLine.h"
#include "manager/cli/Runner.h"
#include "platform/process/ProgramPaths.h"

int main(int argc, char** argv) {
  namespace cli = vsp::manager::cli;
  try {
    std::string error;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::optional<cli::CommandLine> line = cli::ParseCommandLine(args, &error);
    if (!line) {
      std::cerr << "ombmap: " << error << "\n" << cli::kUsage;
      return 2;
    }
    if (line->help) {
      std::cout << cli::kUsage;
      return 0;
    }
    if (line->commands.empty()) {
      std::cerr << "ombmap: this build has no window; give a command.\n" << cli::kUsage;
      return 2;
    }
    cli::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    const cli::ProgramPlaces places{std::getenv("VSPLINK_ROOT"),
                                    vsp::process::ExecutableDirectory()};
    return cli::RunProgram(*line, places, console);
  } catch (const std::exception& e) {
    std::cerr << "ombmap: " << e.what() << "\n";
    return 1;
  }
}
