/*
 * Answers the windows' requests for messages, dialogs, files and searches from queues and objects
 * the test fills beforehand, and records what was asked. For a search, the window starts a
 * FakeSource, which stores the window's callback in the shared FakeSearch; Deliver then calls it
 * from another thread. The mutex in FakeSearch guards that callback and the counters. FakeServices
 * bundles the fakes and must outlive the window that uses them, because the search factory keeps a
 * pointer into it.
 */
#include "manager/ui/tests/UiTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QTest>

#include <thread>

// Stands in the global namespace because googletest finds it through the namespace of QString.
void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vsp::manager::ui::testing {

// Not in an unnamed namespace: FakeSearch names this class as its friend.
class FakeSource : public SearchSource {
 public:
  explicit FakeSource(FakeSearch& search) : search_(search) {}
  ~FakeSource() override { Stop(); }
  void Start(Callback callback) override {
    std::lock_guard<std::mutex> hold(search_.mutex_);
    search_.callback_ = std::move(callback);
    ++search_.starts_;
    started_ = true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> hold(search_.mutex_);
    // The destructor stops again, so this check keeps stops_ at one per started source.
    if (!started_) return;
    started_ = false;
    search_.callback_ = nullptr;
    ++search_.stops_;
  }

 private:
  FakeSearch& search_;
  bool started_ = false;
};

bool ScriptedMessages::Ask(MessageKind kind, const std::string& text, Buttons buttons) {
  asked.push_back({kind, text});
  askedButtons.push_back(buttons);
  if (answers.empty()) return true;
  const bool answer = answers.front();
  answers.pop_front();
  return answer;
}

int ScriptedDialogs::Exec(QDialog& dialog) {
  opened.push_back(dialog.objectName().toStdString());
  // The dialog is shown, not run by exec(), so a result from earlier use has to be reset here.
  dialog.setResult(QDialog::Rejected);
  dialog.show();
  if (!QTest::qWaitForWindowExposed(&dialog)) ADD_FAILURE() << "dialog not shown";
  if (!handlers.empty()) {
    // Taken off the queue before it runs: a handler that opens another dialog re-enters Exec,
    // which must find the next handler.
    const Handler handler = std::move(handlers.front());
    handlers.pop_front();
    handler(dialog);
  }
  if (dialog.isVisible()) dialog.done(QDialog::Rejected);
  return dialog.result();
}

std::optional<std::filesystem::path> FakeFiles::Choose(QWidget*, bool save, const QString& filter) {
  asked.push_back({save, filter});
  if (answers.empty()) return std::nullopt;
  const auto answer = answers.front();
  answers.pop_front();
  return answer;
}

std::function<std::unique_ptr<SearchSource>()> FakeSearch::Factory() {
  return [this] { return std::make_unique<FakeSource>(*this); };
}

void FakeSearch::Deliver(const std::vector<FoundServer>& servers) {
  std::thread delivery([this, &servers] {
    for (const FoundServer& server : servers) {
      // Locked per server, so a Stop can fall between two. The callback runs under the lock and
      // must not start or stop a source itself.
      std::lock_guard<std::mutex> hold(mutex_);
      if (callback_) callback_(SearchEvent::Found, &server);
    }
  });
  delivery.join();
}

int FakeSearch::starts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return starts_;
}

int FakeSearch::stops() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stops_;
}

ManagerServices FakeServices::Services(const std::filesystem::path& programDirectory,
                                       service::ServiceManager* services) {
  ManagerServices s;
  s.messages = messages;
  s.dialogs = dialogs;
  s.files = files;
  s.desktop = desktop;
  s.searchSources = search.Factory();
  s.clock = clock.Clock();
  s.services = services;
  s.programDirectory = programDirectory;
  return s;
}

FoundServer Server(const std::string& model, const char* ip, uint8_t macLast, uint16_t code) {
  FoundServer s;
  s.modelCode = code;
  s.modelName = model;
  s.mac = {0x00, 0x50, 0xC2, 0x11, 0x22, macLast};
  in_addr address{};
  ::inet_pton(AF_INET, ip, &address);
  s.serverAddress = address.s_addr;
  return s;
}

}  // namespace vsp::manager::ui::testing
