// CTestBedApp: the program's start. It creates the video control the dialog template names, runs
// CTestBedDlg modally and ends when the dialog closes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/dialog/DialogServices.h"
#include "testbed/sdk/HostedControl.h"

namespace vsp::testbed {

// ombtestbed's command line:
//   ombtestbed [--quit-after MS]
// --quit-after (or the environment variable OMBTESTBED_QUIT_AFTER_MS) closes the dialog MS
// milliseconds after it has been shown, for unattended starts; it also prints a line when the
// dialog is up.
struct TestBedOptions {
  int quitAfterMs = -1;  // -1: stay until the user closes the dialog
  bool help = false;
};
// The options, or nullopt with `error` set for a command line that cannot be used.
std::optional<TestBedOptions> ParseTestBedOptions(const std::vector<std::string>& args,
                                                  const char* quitAfterEnv, std::string* error);
inline constexpr const char* kTestBedUsage = "Usage: ombtestbed [--quit-after MS]\n";

class CTestBedApp {
 public:
  // Runs the dialog with the control installed under the template's class identifier. Returns
  // the exit status: 0 when the dialog was closed, 1 when the control cannot be created (the
  // dialog cannot open).
  static int Run(const ControlRegistry& registry, const TestBedServices& services,
                 const TestBedOptions& options, std::ostream& out, std::ostream& err);
};

}  // namespace vsp::testbed
