// Tenum_form: runs one video-server search while the user watches the servers come in, and
// closes itself five seconds after the last new server. Stop closes it at once; the servers
// found so far stay readable.
#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <vector>

#include "manager/ui/ManagerServices.h"
#include "manager/ui/SearchCollector.h"

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace vsp::manager::ui {

class Tenum_form : public QDialog {
  Q_OBJECT

 public:
  // `source` is searched once the dialog is shown; `clock` times the countdown.
  Tenum_form(std::unique_ptr<SearchSource> source, MsClock clock, QWidget* parent = nullptr);
  // Ends a search still running: the source never calls into a freed dialog.
  ~Tenum_form() override;

  // The servers found (listed models only, at most 30), in the order they came.
  std::vector<FoundServer> Found() const { return found_.Copy(); }

  // The timer's tick (every 100 ms while shown).
  void OnEnumTimer();

  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void EndSearch();

  QLabel* m_enum_msg;
  QTreeWidget* m_enum_list;
  QPushButton* m_stop_enum;
  QTimer* m_enum_timer;
  std::unique_ptr<SearchSource> source_;
  MsClock clock_;
  FoundServerArray found_;
  std::optional<SearchCountdown> countdown_;
  bool searching_ = false;
};

}  // namespace vsp::manager::ui
