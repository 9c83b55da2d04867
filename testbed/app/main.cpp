// ombtestbed: the test bed dialog for the video control, with the stand-in control installed
// under the control's class identifier.
#include <QApplication>
#include <cstdlib>
#include <iostream>

#include "VspVersion.h"

#include "testbed/dialog/TestBedApp.h"
#include "testbed/standin/StandInControl.h"

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("ombtestbed", argc, argv)) return 0;
  using namespace vsp::testbed;
  std::string error;
  // Options are parsed before QApplication exists, so help and usage errors work without a
  // display. A bad option ends with exit code 2, help with 0.
  const auto options = ParseTestBedOptions(std::vector<std::string>(argv + 1, argv + argc),
                                           std::getenv("OMBTESTBED_QUIT_AFTER_MS"), &error);
  if (!options) {
    std::cerr << "ombtestbed: " << error << "\n" << kTestBedUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kTestBedUsage;
    return 0;
  }
  QApplication app(argc, argv);
  QApplication::setOrganizationName("vsplink");
  QApplication::setApplicationName("ombtestbed");
  ControlRegistry registry;
  // The factory must be registered before Run gets the registry. It builds a control only when
  // called, and by then QApplication exists, as Qt widgets require.
  registry.Register(kOmbrixSdkClassId, [] { return std::make_unique<CStandInControl>(); });
  return CTestBedApp::Run(registry, {}, *options, std::cout, std::cerr);
}
