// What every Qt test program shares: the application object, waiting on the event loop with a
// bound, and screenshots. Linking this library makes the application: a QApplication named
// after the test program (organization "vsplink-tests", so that settings the code under test
// keeps stay apart from a user's) lives from before the first test to after the last.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace vsp::qttest {

// Waits until `done` holds, running the event loop; false after `timeoutMs`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 60000);

// Saves a picture of `widget` as `name` in the working folder (the test's build folder).
bool SaveScreenshot(QWidget& widget, const std::string& name);

}  // namespace vsp::qttest
