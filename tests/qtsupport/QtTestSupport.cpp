/*
 * Registers, before main runs, a Google Test environment that keeps one QApplication alive around
 * all tests, and offers helpers to wait on a condition while events are processed and to save a
 * widget's picture.
 */
#include "tests/qtsupport/QtTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>  // program_invocation_short_name

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>

namespace vsp::qttest {
namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // QApplication keeps references to argc and argv, so both are static and outlive this
    // function.
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    app_ = new QApplication(argc, argv);
    QApplication::setOrganizationName("vsplink-tests");
    QApplication::setApplicationName(program_invocation_short_name);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QTest::qWait(10);
  }
  return true;
}

bool SaveScreenshot(QWidget& widget, const std::string& name) {
  return widget.grab().save(QString::fromStdString(name));
}

}  // namespace vsp::qttest
