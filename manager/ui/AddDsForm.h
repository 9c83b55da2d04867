// Tm_addds_form: adds device-server ports to the working list, either for servers found by a
// search (list mode) or for one server typed in by address and ports (manual mode).
#pragma once

#include <QDialog>

#include <vector>

#include "manager/model/DsList.h"
#include "manager/ui/ManagerServices.h"
#include "manager/ui/SearchSource.h"

class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace vsp::manager::ui {

class Tm_addds_form : public QDialog {
  Q_OBJECT

 public:
  // `lastInputManual` remembers the mode between openings of the dialog within one program run.
  Tm_addds_form(TDsList& list, const ManagerServices& services, bool& lastInputManual,
                QWidget* parent = nullptr);

  // The servers of the last search (listed models only).
  const std::vector<FoundServer>& Servers() const { return servers_; }

  void OnRescan();
  void OnSelectAll();
  void OnClearAll();
  void OnOk();

  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FillList();
  void ChooseMode(bool manual);

  TDsList& list_;
  const ManagerServices& services_;
  bool& lastInputManual_;
  std::vector<FoundServer> servers_;
  QGroupBox* m_all_grp;
  QRadioButton* m_select;
  QPushButton* m_rescan;
  QPushButton* m_selectall;
  QPushButton* m_clearall;
  QTreeWidget* m_dslist;
  QRadioButton* m_input;
  QLineEdit* m_ip;
  QLineEdit* m_dataport;
  QLineEdit* m_cmdport;
  QLineEdit* m_port;
  QPushButton* m_help;
  QPushButton* m_ok;
  QPushButton* m_cancel;
};

}  // namespace vsp::manager::ui
