// TFComSet: the COM number and options of the selected ports. It opens with the first selected
// port's values; OK checks them and closes, and the main window applies the choice to every
// selected port (ApplyComSet).
#pragma once

#include <QDialog>

#include "manager/model/DsList.h"
#include "manager/ui/ComSetRules.h"
#include "manager/ui/ManagerServices.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace vsp::manager::ui {

class TFComSet : public QDialog {
  Q_OBJECT

 public:
  // `first` is the first selected port, shown at position `firstPosition` (from 0) of the list;
  // `selectionCount` ports are selected.
  TFComSet(const TDsList& list, const _COMINFO& first, size_t firstPosition, size_t selectionCount,
           const ManagerServices& services, QWidget* parent = nullptr);

  // The controls as values (after OK: what is to be applied).
  ComSetChoice Choice() const;

  void OnOk();

 private:
  void Fill(const TDsList& list, const _COMINFO& first, size_t firstPosition);
  void OnEnableSecure();

  const ManagerServices& services_;
  size_t selectionCount_;
  int maxComCount_;
  QTabWidget* pages_;
  QLabel* m_sel_port;
  QComboBox* m_com_num;
  QCheckBox* m_com_auto;
  QLabel* m_com_auto_label;
  QCheckBox* m_adv_auto;
  QComboBox* m_tx_mode;
  QComboBox* m_fifo;
  QLineEdit* m_net_tout;
  QCheckBox* m_reconnection;
  QCheckBox* m_return_err;
  QCheckBox* m_fast_flush;
  QCheckBox* m_ser_auto;
  QComboBox* m_baud_box;
  QComboBox* m_parity_box;
  QComboBox* m_databits_box;
  QComboBox* m_stopbits_box;
  QComboBox* m_flowctl_box;
  QCheckBox* m_secure_auto;
  QCheckBox* m_enable_secure;
  QCheckBox* m_keep_conn;
  QPushButton* m_help;
  QPushButton* m_ok;
  QPushButton* m_cancel;
};

}  // namespace vsp::manager::ui
