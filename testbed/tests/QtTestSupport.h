// What the Qt tests of the test bed share, beside the application object, waiting and
// screenshots of every Qt test (tests/qtsupport): a control that records every dispatch call and
// fires events on demand, and services that record what the dialog shows.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/dialog/DialogServices.h"
#include "testbed/sdk/HostedControl.h"
#include "tests/qtsupport/QtTestSupport.h"

namespace vsp::testbed::testing {

using qttest::SaveScreenshot;
using qttest::WaitFor;

// One dispatch call as the control received it.
struct Call {
  DispId id = 0;
  DispKind kind = DispKind::Method;
  std::vector<DispValue> args;
  bool operator==(const Call&) const = default;
};
std::string Describe(const Call& call);
std::string Describe(const std::vector<Call>& calls);
inline void PrintTo(const Call& call, std::ostream* os) {
  *os << Describe(call);
}
inline Call Put(DispId id, DispValue v) {
  return {id, DispKind::PropertyPut, {std::move(v)}};
}
inline Call Get(DispId id) {
  return {id, DispKind::PropertyGet, {}};
}
inline Call Method(DispId id, std::vector<DispValue> args = {}) {
  return {id, DispKind::Method, std::move(args)};
}

// A control that records every call. Property gets answer from `values` and methods from
// `results` (a member with no entry there: gets fail as unknown, methods return nothing).
class RecordingControl : public QWidget, public IHostedControl {
 public:
  RecordingControl() { setAttribute(Qt::WA_StyledBackground); }
  DispResult Invoke(DispId id, DispKind kind, const std::vector<DispValue>& args) override;
  void Advise(IDispatchEventSink* sink) override { sink_ = sink; }
  QWidget* Window() override { return this; }

  void Fire(DispId id, std::vector<DispValue> args) {
    if (sink_) sink_->OnEvent(id, args);
  }
  // The calls since the last Clear().
  std::vector<Call> calls;
  void Clear() { calls.clear(); }
  std::map<DispId, DispValue> values;
  std::map<DispId, DispResult> results;
  bool advised() const { return sink_ != nullptr; }

 private:
  IDispatchEventSink* sink_ = nullptr;
};

struct ShownMessage {
  IMessageBoxes::Icon icon;
  std::string caption, text;
};
class RecordingMessages : public IMessageBoxes {
 public:
  void Show(QWidget*, Icon icon, const QString& caption, const QString& text) override {
    shown.push_back({icon, caption.toStdString(), text.toStdString()});
  }
  std::vector<ShownMessage> shown;
};

class FixedFolderBrowser : public IFolderBrowser {
 public:
  std::optional<QString> Browse(QWidget*, const QString& title) override {
    titles.push_back(title.toStdString());
    return answer;
  }
  std::optional<QString> answer;
  std::vector<std::string> titles;
};

// Records each modal dialog (title and texts of its labels) and closes it with `result`.
class RecordingModal : public IModalRunner {
 public:
  int Exec(QDialog& dialog) override;
  struct Shown {
    std::string title;
    std::vector<std::string> labels, buttons;
  };
  std::vector<Shown> shown;
  int result = QDialog::Accepted;
};

}  // namespace vsp::testbed::testing
