// ombmap: the mapping manager. Started without a command it shows its window (in a build with
// the window and when there is a display); with commands it runs them without a window.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "VspVersion.h"

#include "manager/cli/CommandLine.h"
#include "manager/cli/Runner.h"
#include "platform/process/ProgramPaths.h"
#ifdef OMBMAP_WINDOW
#include "manager/ui/ManagerApp.h"
#endif

namespace {

namespace cli = vsp::manager::cli;

#ifdef OMBMAP_WINDOW
// The root as the commands take it: --root, else VSPLINK_ROOT, else the system's.
std::filesystem::path RootOf(const cli::CommandLine& line) {
  std::filesystem::path root = cli::kDefaultRoot;
  const char* fromEnvironment = std::getenv("VSPLINK_ROOT");
  if (line.root) {
    root = *line.root;
  } else if (fromEnvironment != nullptr && *fromEnvironment != 0) {
    root = fromEnvironment;
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  return ec ? root : absolute;
}

// OMBMAP_QUIT_AFTER_MS: the window closes itself after that many milliseconds (checks of the
// program on a display). -1 for a value that is no number of milliseconds.
int QuitAfterMs() {
  const char* text = std::getenv("OMBMAP_QUIT_AFTER_MS");
  if (text == nullptr || *text == 0) return 0;
  long value = 0;
  for (const char* c = text; *c != 0; ++c) {
    if (*c < '0' || *c > '9' || value > 86400000) return -1;
    value = value * 10 + (*c - '0');
  }
  return static_cast<int>(value);
}

int RunWindow(int argc, char** argv, const cli::CommandLine& line) {
  namespace ui = vsp::manager::ui;
  if (!ui::HasDisplay()) {
    std::cerr << "ombmap: no display for the window (DISPLAY is not set); give a command to run "
                 "without one.\n"
              << cli::kUsage;
    return 2;
  }
  ui::WindowOptions options;
  options.root = RootOf(line);
  options.generation = line.generation.value_or(vsp::manager::DetectWindowsGeneration());
  options.programDirectory = vsp::process::ExecutableDirectory();
  options.quitAfterMs = QuitAfterMs();
  if (options.quitAfterMs < 0) {
    std::cerr << "ombmap: OMBMAP_QUIT_AFTER_MS must be a number of milliseconds\n";
    return 2;
  }
  return ui::RunManagerWindow(argc, argv, options);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("ombmap", argc, argv)) return 0;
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
#ifdef OMBMAP_WINDOW
      return RunWindow(argc, argv, *line);
#else
      std::cerr << "ombmap: this build has no window; give a command.\n" << cli::kUsage;
      return 2;
#endif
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
