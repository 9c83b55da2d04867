/*
 * Keeps controls_ in step with the tab indexes and shows only the list of the tab in shown_. User
 * clicks arrive through currentChanged and program calls through SelectTab, and both end there.
 */
#include "converter/ui/TabControl.h"

#include <QWidget>

namespace vsp::converter {

CTabControl::CTabControl(QWidget* parent) : QTabBar(parent) {
  setDrawBase(false);
  connect(this, &QTabBar::currentChanged, this, [this](int tab) {
    if (tab != shown_) SelectTab(tab);
  });
}

int CTabControl::InsertTab(int index, const QString& text) {
  const int at = insertTab(index, text);
  // Inserting the first tab makes QTabBar emit currentChanged before this list exists, so
  // SelectTab ignores it and shown_ stays -1 until a later selection.
  controls_.insert(at, {});
  // The shown tab moves up when one is inserted at or before it: shown_ 1 becomes 2 after an
  // insert at 0.
  if (shown_ >= at) ++shown_;
  return at;
}

void CTabControl::AddControl(int tab, QWidget* control) {
  if (tab < 0 || tab >= controls_.size() || control == nullptr) return;
  controls_[tab].append(control);
  control->hide();
}

void CTabControl::SelectTab(int tab) {
  if (tab < 0 || tab >= controls_.size()) return;
  if (shown_ != tab) Show(shown_, false);
  // Set before setCurrentIndex, whose signal then finds the tab already shown and does not select
  // it again.
  shown_ = tab;
  Show(tab, true);
  if (currentIndex() != tab) setCurrentIndex(tab);
}

void CTabControl::EnableTab(int tab, bool enable) {
  if (tab < 0 || tab >= controls_.size()) return;
  for (QWidget* control : std::as_const(controls_[tab])) control->setEnabled(enable);
}

QList<QWidget*> CTabControl::Controls(int tab) const {
  return tab >= 0 && tab < controls_.size() ? controls_[tab] : QList<QWidget*>{};
}

void CTabControl::Show(int tab, bool visible) {
  if (tab < 0 || tab >= controls_.size()) return;
  for (QWidget* control : std::as_const(controls_[tab])) control->setVisible(visible);
}

}  // namespace vsp::converter
