// Tsecure_form: the local TCP port of the secure-connection service. OK is offered once the
// port differs from the one the dialog opened with, and asks before the service is restarted.
#pragma once

#include <QDialog>

#include <cstdint>

#include "manager/ui/ManagerServices.h"

class QLineEdit;
class QPushButton;

namespace vsp::manager::ui {

class Tsecure_form : public QDialog {
  Q_OBJECT

 public:
  Tsecure_form(UiMessages& messages, QWidget* parent = nullptr);

  // The port shown in the edit.
  void SetPort(uint32_t port);
  // The port OK accepted.
  uint32_t Port() const { return accepted_; }

  void OnOk();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnChange();

  UiMessages& messages_;
  QLineEdit* m_secure_port;
  QPushButton* m_btn_ok;
  QPushButton* m_btn_cancel;
  uint32_t remembered_ = 0;
  uint32_t accepted_ = 0;
};

}  // namespace vsp::manager::ui
