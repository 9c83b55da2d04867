/*
 * Turns the command line and an environment value into options, then creates the hosted control
 * and runs the dialog modally around it. The environment value is read first, so a later
 * --quit-after replaces it, but an unusable one ends the parse before an argument is looked at.
 * With a quit delay set, two chained timers close the dialog from inside its own event loop.
 */
#include "testbed/dialog/TestBedApp.h"

#include <QTimer>

#include "testbed/core/DialogRules.h"
#include "testbed/dialog/TestBedDlg.h"

namespace vsp::testbed {

namespace {

// Negative numbers are refused as well, which keeps -1 free to mean that no delay was given.
std::optional<int> Milliseconds(const std::string& text) {
  const auto n = ParseDecimal(text);
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

}  // namespace

std::optional<TestBedOptions> ParseTestBedOptions(const std::vector<std::string>& args,
                                                  const char* quitAfterEnv, std::string* error) {
  TestBedOptions options;
  // An empty variable counts as one that is not set.
  if (quitAfterEnv && *quitAfterEnv) {
    const auto ms = Milliseconds(quitAfterEnv);
    if (!ms) {
      *error = std::string("OMBTESTBED_QUIT_AFTER_MS must be a number of milliseconds, not \"") +
               quitAfterEnv + "\"";
      return std::nullopt;
    }
    options.quitAfterMs = *ms;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--quit-after" || a.rfind("--quit-after=", 0) == 0) {
      std::string value;
      if (a == "--quit-after") {
        if (i + 1 >= args.size()) {
          *error = "--quit-after needs a number of milliseconds";
          return std::nullopt;
        }
        // Takes the following argument as the value and steps over it, so the loop does not read
        // it again as an option.
        value = args[++i];
      } else {
        value = a.substr(std::string("--quit-after=").size());
      }
      const auto ms = Milliseconds(value);
      if (!ms) {
        *error = "--quit-after needs a number of milliseconds, not \"" + value + "\"";
        return std::nullopt;
      }
      options.quitAfterMs = *ms;
    } else {
      *error = "unknown argument \"" + a + "\"";
      return std::nullopt;
    }
  }
  return options;
}

int CTestBedApp::Run(const ControlRegistry& registry, const TestBedServices& services,
                     const TestBedOptions& options, std::ostream& out, std::ostream& err) {
  std::unique_ptr<IHostedControl> control = registry.Create(kOmbrixSdkClassId);
  if (!control) {
    err << "ombtestbed: the video control " << kOmbrixSdkClassId
        << " is not installed; the dialog cannot open\n";
    return 1;
  }
  CTestBedDlg dialog(std::move(control), services);
  if (options.quitAfterMs >= 0) {
    // Runs once the dialog's own event loop has started, that is when it is shown.
    QTimer::singleShot(0, &dialog, [&] {
      out << "ombtestbed: dialog shown" << std::endl;
      // The delay starts when the dialog is up, not at program start. The dialog is the timers'
      // context object, so a pending one is dropped when the user closes the dialog first and it
      // is destroyed.
      QTimer::singleShot(options.quitAfterMs, &dialog, [&] {
        out << "ombtestbed: closing after " << options.quitAfterMs << " ms" << std::endl;
        dialog.done(QDialog::Accepted);
      });
    });
  }
  dialog.exec();
  return 0;
}

}  // namespace vsp::testbed
