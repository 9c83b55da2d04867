/*
 * Lets the user edit one port number and hands it out only after it parses and the restart is
 * confirmed. SetPort belongs before the dialog is shown, because showEvent takes the text of that
 * moment as the value to compare with. Each later edit decides again whether OK is offered. OnOk
 * stores the port for Port() and closes; a refused entry or a declined question leaves the dialog
 * open with its text.
 */
#include "manager/ui/SecureForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/model/StringTable.h"
#include "manager/ui/AddServerRules.h"
#include "manager/ui/UiText.h"

namespace vsp::manager::ui {

Tsecure_form::Tsecure_form(UiMessages& messages, QWidget* parent)
    : QDialog(parent), messages_(messages) {
  setObjectName("secure_form");
  setWindowTitle("Secure Setting");
  auto* label = new QLabel("Secure Service TCP Port", this);
  m_secure_port = new QLineEdit(this);
  m_secure_port->setObjectName("m_secure_port");
  label->setBuddy(m_secure_port);
  m_btn_ok = new QPushButton("OK", this);
  m_btn_ok->setObjectName("m_btn_ok");
  m_btn_ok->setDefault(true);
  m_btn_cancel = new QPushButton("Cancel", this);
  m_btn_cancel->setObjectName("m_btn_cancel");
  connect(m_btn_ok, &QPushButton::clicked, this, &Tsecure_form::OnOk);
  connect(m_btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_secure_port, &QLineEdit::textChanged, this, &Tsecure_form::OnChange);

  auto* fields = new QHBoxLayout;
  fields->addWidget(label);
  fields->addWidget(m_secure_port, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_btn_ok);
  buttons->addWidget(m_btn_cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  resize(320, sizeHint().height());
}

void Tsecure_form::SetPort(uint32_t port) {
  m_secure_port->setText(QString::number(port));
}

void Tsecure_form::showEvent(QShowEvent* event) {
  remembered_ = LeadingNumber(StdText(m_secure_port->text()));
  // SetPort may have enabled OK through OnChange, which then still compared with the earlier
  // remembered value, so the button is reset at each showing.
  m_btn_ok->setEnabled(false);
  QDialog::showEvent(event);
}

void Tsecure_form::OnChange() {
  m_btn_ok->setEnabled(SecurePortChanged(StdText(m_secure_port->text()), remembered_));
}

void Tsecure_form::OnOk() {
  const SecurePortInput input = ParseSecurePort(StdText(m_secure_port->text()));
  if (input.refusal) {
    messages_.Show(MessageKind::Error, *input.refusal);
    return;
  }
  if (!messages_.Ask(MessageKind::Information, LoadStr(kStrRestartSecureService),
                     UiMessages::Buttons::YesCancel)) {
    return;
  }
  // Set before accept(), so code reacting to the dialog's end already reads the new port.
  accepted_ = input.port;
  accept();
}

}  // namespace vsp::manager::ui
