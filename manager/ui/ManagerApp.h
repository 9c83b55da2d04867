// The manager's window program: opens the root's registry and profile, loads the mapping and
// runs the main window until it is closed.
#pragma once

#include <filesystem>

#include "manager/model/WindowsGeneration.h"
#include "manager/ui/ManagerServices.h"

namespace vsp::manager::ui {

struct WindowOptions {
  std::filesystem::path root;  // registry hive and profile
  WindowsGeneration generation = WindowsGeneration::NT6;
  std::filesystem::path programDirectory;  // the companions and the help page
  // When above 0, the window closes itself (through its usual close) after this many
  // milliseconds, and the program says on standard output when the window is shown and when it
  // closes it; for checks of the program on a display.
  int quitAfterMs = 0;
};

// Whether a display for the window is known (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM);
// without one Qt would end the program with an abort.
bool HasDisplay();

// Runs the window program; returns the exit code (1 when the registry cannot be opened).
// `services` empty: the desktop's own.
int RunManagerWindow(int& argc, char** argv, const WindowOptions& options,
                     ManagerServices services = {});

}  // namespace vsp::manager::ui
