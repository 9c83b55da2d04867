// What the manager's window tests share, beside the application object, waiting and
// screenshots of every Qt test (tests/qtsupport): message boxes that record and answer, a dialog
// runner that shows each dialog and lets the test drive it, a file chooser, a desktop and a
// video-server search that the test controls, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "manager/ui/ManagerServices.h"
#include "tests/qtsupport/QtTestSupport.h"

void PrintTo(const QString& text, std::ostream* os);

namespace vsp::manager::ui::testing {

struct Shown {
  MessageKind kind;
  std::string text;
  bool operator==(const Shown&) const = default;
};
// The one message of a list.
inline std::vector<Shown> Only(MessageKind kind, std::string text) {
  return {Shown{kind, std::move(text)}};
}
inline void PrintTo(const Shown& s, std::ostream* os) {
  *os << static_cast<int>(s.kind) << ":\"" << s.text << '"';
}

class ScriptedMessages : public UiMessages {
 public:
  void Show(MessageKind kind, const std::string& text) override { shown.push_back({kind, text}); }
  // Answers from `answers` in order, Yes when none is left.
  bool Ask(MessageKind kind, const std::string& text, Buttons buttons) override;

  std::vector<Shown> shown;
  std::vector<Shown> asked;
  std::vector<Buttons> askedButtons;
  std::deque<bool> answers;
};

// Shows each dialog it is given, hands it to the next handler, and returns the dialog's result.
// A dialog the handler leaves open is closed as by its Cancel button; one without a handler is
// cancelled at once.
class ScriptedDialogs : public DialogRunner {
 public:
  using Handler = std::function<void(QDialog&)>;
  int Exec(QDialog& dialog) override;

  std::deque<Handler> handlers;
  std::vector<std::string> opened;  // object names, in order
};

class FakeFiles : public FileChooser {
 public:
  std::optional<std::filesystem::path> Choose(QWidget*, bool save, const QString& filter) override;
  std::deque<std::optional<std::filesystem::path>> answers;
  std::vector<std::pair<bool, QString>> asked;  // save, filter
};

class FakeDesktop : public Desktop {
 public:
  bool Open(const std::filesystem::path& file) override {
    opened.push_back(file);
    return true;
  }
  std::vector<std::filesystem::path> opened;
};

// A search the test feeds: every source the factory makes reports to this object.
class FakeSearch {
 public:
  std::function<std::unique_ptr<SearchSource>()> Factory();
  // Delivers the servers from a thread of the search's own, as a real search does.
  void Deliver(const std::vector<FoundServer>& servers);
  int starts() const;
  int stops() const;

 private:
  friend class FakeSource;
  mutable std::mutex mutex_;
  SearchSource::Callback callback_;
  int starts_ = 0;
  int stops_ = 0;
};

// A clock that moves only when told.
struct FakeClock {
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(100000);
  MsClock Clock() const {
    return [now = now] { return *now; };
  }
  void Advance(int64_t ms) const { *now += ms; }
};

// Everything fake, ready to hand to a window.
struct FakeServices {
  std::shared_ptr<ScriptedMessages> messages = std::make_shared<ScriptedMessages>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  FakeSearch search;
  FakeClock clock;

  ManagerServices Services(const std::filesystem::path& programDirectory = {},
                           service::ServiceManager* services = nullptr);
};

FoundServer Server(const std::string& model, const char* ip, uint8_t macLast,
                   uint16_t code = 0x0102);

using qttest::SaveScreenshot;
using qttest::WaitFor;

// The child of `parent` named `name`; fails the test when there is none.
template <typename T>
T* Find(const QObject& parent, const char* name) {
  T* child = parent.findChild<T*>(name);
  if (child == nullptr) ADD_FAILURE() << "no " << name;
  return child;
}

}  // namespace vsp::manager::ui::testing
