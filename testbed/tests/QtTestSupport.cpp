#include "testbed/tests/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QTest>

namespace vsp::testbed::testing {

namespace {

// The application object for every test of the executable.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "testbed_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    QApplication::setOrganizationName("vsplink-tests");
    QApplication::setApplicationName("ombtestbed-test");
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

const char* KindName(DispKind kind) {
  switch (kind) {
    case DispKind::Method:
      return "call";
    case DispKind::PropertyGet:
      return "get";
    case DispKind::PropertyPut:
      return "put";
  }
  return "?";
}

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

std::string Describe(const Call& call) {
  std::string text = std::string(KindName(call.kind)) + " " + std::to_string(call.id) + "(";
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (i) text += ", ";
    text += vsp::testbed::Describe(call.args[i]);
  }
  return text + ")";
}

std::string Describe(const std::vector<Call>& calls) {
  std::string text;
  for (const Call& c : calls) text += "\n  " + Describe(c);
  return text;
}

DispResult RecordingControl::Invoke(DispId id, DispKind kind, const std::vector<DispValue>& args) {
  calls.push_back({id, kind, args});
  switch (kind) {
    case DispKind::PropertyGet: {
      const auto it = values.find(id);
      if (it == values.end()) return DispResult::Fail(DispStatus::MemberNotFound);
      return DispResult::Value(it->second);
    }
    case DispKind::PropertyPut:
      return DispResult::Value({});
    case DispKind::Method: {
      const auto it = results.find(id);
      return it == results.end() ? DispResult::Value({}) : it->second;
    }
  }
  return DispResult::Fail(DispStatus::MemberNotFound);
}

int RecordingModal::Exec(QDialog& dialog) {
  Shown s;
  s.title = dialog.windowTitle().toStdString();
  for (QLabel* l : dialog.findChildren<QLabel*>()) s.labels.push_back(l->text().toStdString());
  for (QAbstractButton* b : dialog.findChildren<QAbstractButton*>()) {
    s.buttons.push_back(b->text().toStdString());
  }
  shown.push_back(s);
  return result;
}

bool SaveScreenshot(QWidget& widget, const std::string& name) {
  return widget.grab().save(QString::fromStdString(name));
}

}  // namespace vsp::testbed::testing
