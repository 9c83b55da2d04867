/*
 * Stands in for the hosted control and the modal runner, recording what reaches them and answering
 * from values the test sets beforehand. The Describe functions turn recorded calls into text for
 * failure messages.
 */
#include "testbed/tests/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

namespace vsp::testbed::testing {

namespace {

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
  // Recorded before the answer is looked up, so calls that fail are listed too.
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
      // A preset result may itself be a failure, which is how a test makes a method fail.
      return it == results.end() ? DispResult::Value({}) : it->second;
    }
  }
  return DispResult::Fail(DispStatus::MemberNotFound);
}

int RecordingModal::Exec(QDialog& dialog) {
  Shown s;
  s.title = dialog.windowTitle().toStdString();
  // findChildren also searches nested widgets. The texts are copied out, so they can be checked
  // after the dialog is gone.
  for (QLabel* l : dialog.findChildren<QLabel*>()) s.labels.push_back(l->text().toStdString());
  for (QAbstractButton* b : dialog.findChildren<QAbstractButton*>()) {
    s.buttons.push_back(b->text().toStdString());
  }
  shown.push_back(s);
  // Returns at once without running the dialog, so no test waits for a click.
  return result;
}

}  // namespace vsp::testbed::testing
