/*
 * Sets up everything the manager window needs and runs it until it is closed. The registry hive
 * under the chosen root is opened first, since the session and the setup layer are built on it; a
 * failure is reported and ends the run with 1 before any window appears. The remaining objects are
 * locals that refer to each other, so their order of declaration is also their order of
 * dependence.
 */
#include "manager/ui/ManagerApp.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "manager/apply/Session.h"
#include "manager/model/StringTable.h"
#include "manager/ui/GFMain.h"
#include "platform/profile/Profile.h"
#include "platform/registry/Hive.h"
#include "platform/service/ServiceManager.h"
#include "platform/setupapi/SetupApi.h"

namespace vsp::manager::ui {

// A variable that is set but empty does not count.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

int RunManagerWindow(int& argc, char** argv, const WindowOptions& options,
                     ManagerServices services) {
  // Created only if the process has no application object yet. Declared first, it is destroyed
  // last, after the window.
  std::optional<QApplication> app;
  if (QCoreApplication::instance() == nullptr) app.emplace(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ombmap"));
  QApplication::setApplicationDisplayName(StringText(kStrProductName));
  QApplication::setOrganizationName(QStringLiteral("vsplink"));

  services.programDirectory = options.programDirectory;
  services = services.WithDefaults();
  std::string error;
  const std::unique_ptr<registry::Hive> hive = registry::Hive::Open(options.root, &error);
  if (!hive) {
    const std::string text =
        "The registry in " + options.root.string() + " cannot be opened: " + error;
    std::cerr << "ombmap: " << text << "\n";
    services.messages->Show(MessageKind::Error, text);
    return 1;
  }
  profile::Profile profile(profile::Profile::PathInRoot(options.root));
  setupapi::HiveSetupApi setupApi(*hive);
  service::SystemServiceManager systemServices(service::ControlFolder(options.root));
  NoAdminDevices adminDevices;
  FolderLibraryLoader libraries(options.programDirectory);
  SystemContext context{options.programDirectory, options.root,  &setupApi,
                        &systemServices,          &adminDevices, &libraries};
  MappingSession session(options.generation, *hive, profile, context);
  // A service manager supplied by the caller takes precedence over the one made here.
  if (services.services == nullptr) services.services = &systemServices;

  // Declared after the session, so it is destroyed first and can still reset the session's
  // onLoaded.
  TGFMain window(session, services);
  window.show();
  if (options.quitAfterMs > 0) {
    std::cout << "ombmap: window shown" << std::endl;
    // With the window as context, the timer is dropped if the window goes away. close() passes
    // through closeEvent, so pending changes still bring up the question.
    QTimer::singleShot(options.quitAfterMs, &window, [&window, &options] {
      std::cout << "ombmap: closing after " << options.quitAfterMs << " ms" << std::endl;
      window.close();
    });
  }
  return QApplication::exec();
}

}  // namespace vsp::manager::ui
