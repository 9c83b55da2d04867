// A tab bar whose tabs own no pages: each tab index keeps a list of controls that are shown
// while that tab is selected and hidden otherwise.
#pragma once

#include <QList>
#include <QTabBar>
#include <QVector>

namespace vsp::converter {

class CTabControl : public QTabBar {
  Q_OBJECT

 public:
  explicit CTabControl(QWidget* parent = nullptr);

  int InsertTab(int index, const QString& text);
  // Adds `control` to the list of `tab` and hides it until that tab is selected.
  void AddControl(int tab, QWidget* control);
  // Hides the controls of the tab shown before and shows those of `tab`.
  void SelectTab(int tab);
  // Enables or disables all controls of `tab` together.
  void EnableTab(int tab, bool enable);
  QList<QWidget*> Controls(int tab) const;

 private:
  void Show(int tab, bool visible);

  QVector<QList<QWidget*>> controls_;
  int shown_ = -1;
};

}  // namespace vsp::converter
