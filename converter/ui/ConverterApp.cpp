/*
 * Starts the converter for one user and keeps it to a single window. Run takes the lock first,
 * then makes sure there is an application object, then fills in the default services and runs the
 * dialog. A failed lock is remembered and reported only after the application object exists,
 * because a message box needs one.
 */
#include "converter/ui/ConverterApp.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "converter/ui/ConverterDlg.h"
#include "converter/ui/SingleInstance.h"

namespace vsp::converter {

namespace {

// Without any display Qt would end the program with an abort.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

}  // namespace

CConverterApp::CConverterApp(int& argc, char** argv, ConverterServices services)
    : argc_(argc), argv_(argv), services_(std::move(services)) {}

int CConverterApp::Run() {
  std::string error;
  SingleInstanceLock lock;
  SingleInstanceLock::Result locked = SingleInstanceLock::Result::Failed;
  const std::filesystem::path folder = RuntimeFolder(&error);
  if (!folder.empty()) {
    locked = lock.Acquire(folder / kInstanceLockName);
    error = lock.Error();
  }
  if (locked == SingleInstanceLock::Result::AlreadyRunning) return 0;

  // The program makes its application object; a test that runs the window brings its own.
  std::optional<QApplication> app;
  if (QCoreApplication::instance() == nullptr) {
    if (!HasDisplay()) {
      std::fprintf(stderr,
                   "ombconv: no display for the window (DISPLAY is not set); "
                   "use 'ombconv --convert PATH...' to convert without one\n");
      return 1;
    }
    app.emplace(argc_, argv_);
  }
  // Both names must be set before the dialog runs, as its progress window opens QSettings without
  // naming them.
  QCoreApplication::setOrganizationName(kSettingsOrganization);
  QCoreApplication::setApplicationName(kSettingsApplication);
  const ConverterServices services = services_.WithDefaults();
  if (locked == SingleInstanceLock::Result::Failed) {
    services.messageBoxes->ShowAndWait({Severity::Error, "ombconv", kTextMutexFailed, error, {}});
    return 1;
  }
  {
    // The inner scope destroys the dialog, which ends any run, before the remaining boxes are
    // closed.
    CConverterDlg dlg(services);
    dlg.exec();
  }
  services.messageBoxes->CloseAll();
  return 0;
}

}  // namespace vsp::converter
