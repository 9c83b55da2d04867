/*
 * Shows one port's settings in a tabbed dialog and turns the controls back into a ComSetChoice.
 * The constructor builds the widgets and then calls Fill, which loads the values from
 * ChoiceFromPort. OnOk reads them with Choice, has CheckComSet test them, and either reports a
 * refusal and stays open or accepts. The port list is never changed here: the caller reads Choice
 * again after OK, so whatever is to be applied has to stand in the controls by then.
 */
#include "manager/ui/FComSet.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "manager/model/StringTable.h"
#include "manager/ui/UiText.h"

namespace vsp::manager::ui {
namespace {

// Callers pass the items in the order of the stored values, because Fill and Choice use the row
// number itself as the setting. Reordering the items would change the meaning of saved settings.
QComboBox* DropDown(QWidget* parent, const char* name, const QStringList& items) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->addItems(items);
  return box;
}

QCheckBox* Check(QWidget* parent, const char* name, const QString& caption) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  return box;
}

QLabel* Note(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// The list and the first port are used only during construction, but services is kept by reference
// and has to outlive the dialog.
TFComSet::TFComSet(const TDsList& list, const _COMINFO& first, size_t firstPosition,
                   size_t selectionCount, const ManagerServices& services, QWidget* parent)
    : QDialog(parent),
      services_(services),
      selectionCount_(selectionCount),
      maxComCount_(list.MaxComCount()) {
  setObjectName("FComSet");
  setWindowTitle("COM Port Setting");

  auto* portLabel = new QLabel("Port Number: ", this);
  m_sel_port = new QLabel(this);
  m_sel_port->setObjectName("m_sel_port");
  pages_ = new QTabWidget(this);
  pages_->setObjectName("PageControl1");

  // Basic Settings.
  auto* basic = new QWidget;
  basic->setObjectName("BasicSettings");
  m_com_num = new QComboBox(basic);
  m_com_num->setObjectName("m_com_num");
  m_com_num->setMaxVisibleItems(16);
  m_com_auto = Check(basic, "m_com_auto", QString());
  // The caption is a label of its own, so Fill has to enable and disable it together with the box.
  m_com_auto_label = new QLabel("Auto Enumerating COM Number for Selected Ports.", basic);
  m_com_auto_label->setObjectName("m_com_auto_label");
  m_com_auto_label->setBuddy(m_com_auto);
  {
    auto* form = new QFormLayout;
    form->addRow("COM Number", m_com_num);
    auto* autoRow = new QHBoxLayout;
    autoRow->addWidget(m_com_auto);
    autoRow->addWidget(m_com_auto_label, 1);
    auto* layout = new QVBoxLayout(basic);
    layout->addLayout(form);
    layout->addLayout(autoRow);
    layout->addStretch();
  }
  pages_->addTab(basic, "Basic Settings");

  // Advanced Settings.
  auto* advanced = new QWidget;
  advanced->setObjectName("AdvancedSettings");
  m_adv_auto = Check(advanced, "m_adv_auto", "Apply All Selected Ports");
  m_tx_mode =
      DropDown(advanced, "m_tx_mode", {StringText(kStrHiPerformance), StringText(kStrClassical)});
  // Enable is row 0, so a stored fifo of 0 means on and 1 means off, the reverse of a usual flag.
  m_fifo = DropDown(advanced, "m_fifo", {StringText(kStrEnable), StringText(kStrDisable)});
  m_net_tout = new QLineEdit(advanced);
  m_net_tout->setObjectName("m_net_tout");
  // Five characters are enough for the upper limit of 20000. The field has no validator, so other
  // text and values out of range can be typed and are dealt with on OK.
  m_net_tout->setMaxLength(5);
  m_reconnection = Check(advanced, "m_reconnection", "Auto Network Re-Connection");
  m_return_err = Check(advanced, "m_return_err", "Return error if network is unavailable");
  m_fast_flush = Check(advanced, "m_fast_flush", "Fast Flush (Only flush local buffer)");
  {
    auto* form = new QFormLayout;
    form->addRow("Tx Mode", m_tx_mode);
    auto* fifoRow = new QVBoxLayout;
    fifoRow->addWidget(m_fifo);
    fifoRow->addWidget(Note(advanced, "(The FIFO settings will overwrite the firmware setting .)"));
    form->addRow("FIFO", fifoRow);
    auto* timeoutRow = new QHBoxLayout;
    timeoutRow->addWidget(m_net_tout);
    timeoutRow->addWidget(new QLabel("ms (500 - 20000)", advanced));
    timeoutRow->addStretch();
    form->addRow("Network Timeout", timeoutRow);
    auto* layout = new QVBoxLayout(advanced);
    layout->addWidget(m_adv_auto);
    layout->addLayout(form);
    layout->addWidget(m_reconnection);
    layout->addWidget(m_return_err);
    layout->addWidget(m_fast_flush);
    layout->addStretch();
  }
  pages_->addTab(advanced, "Advanced Settings");

  // Serial Parameters.
  auto* serial = new QWidget;
  serial->setObjectName("SerialParameters");
  m_ser_auto = Check(serial, "m_ser_auto", "Apply All Selected Ports");
  QStringList bauds;
  // The rows follow BaudTable, so a row number is also an index into that table.
  for (const uint32_t baud : BaudTable) bauds << QString::number(baud);
  m_baud_box = DropDown(serial, "m_baud_box", bauds);
  m_parity_box = DropDown(serial, "m_parity_box", {"None", "Odd", "Even", "Mark", "Space"});
  // MatchStopBits relies on row 0 being 5 data bits here, and on rows 1 and 2 of the next box
  // being 1.5 and 2 stop bits.
  m_databits_box = DropDown(serial, "m_databits_box", {"5", "6", "7", "8"});
  // Any pair of data and stop bits can be picked; nothing here corrects it. ApplyComSet matches
  // the two when it writes them.
  m_stopbits_box = DropDown(serial, "m_stopbits_box", {"1", "1.5", "2"});
  m_flowctl_box = DropDown(serial, "m_flowctl_box", {"None", "RTS/CTS", "XON/XOFF"});
  {
    auto* form = new QFormLayout;
    form->addRow("Baud Rate", m_baud_box);
    form->addRow("Parity", m_parity_box);
    form->addRow("Data Bits", m_databits_box);
    form->addRow("Stop Bits", m_stopbits_box);
    form->addRow("Flow Control", m_flowctl_box);
    auto* layout = new QVBoxLayout(serial);
    layout->addWidget(m_ser_auto);
    layout->addLayout(form);
    layout->addWidget(
        Note(serial,
             "(*These options will be saved on registry and used on few applications such as "
             "serial printer driver. In general case you can ignore these settings.)"));
    layout->addStretch();
  }
  pages_->addTab(serial, "Serial Parameters");

  // Security: never shown, its controls still take part.
  auto* security = new QWidget;
  security->setObjectName("Security");
  m_secure_auto = Check(security, "m_secure_auto", "Apply All Selected Ports");
  m_enable_secure = Check(security, "m_enable_secure", "Enable Data Encryption");
  m_keep_conn = Check(security, "m_keep_conn", "Keep connection.");
  {
    auto* layout = new QVBoxLayout(security);
    layout->addWidget(m_secure_auto);
    layout->addWidget(m_enable_secure);
    layout->addWidget(m_keep_conn);
    layout->addStretch();
  }
  const int securityPage = pages_->addTab(security, "Security");
  // Hiding the tab keeps its widgets alive, so Fill can store the port's security values in them
  // and Choice can read them back. If the page were left out, those values would have to travel
  // some other way.
  pages_->setTabVisible(securityPage, false);
  connect(m_enable_secure, &QCheckBox::toggled, this, &TFComSet::OnEnableSecure);

  m_help = new QPushButton("&Help", this);
  m_help->setObjectName("m_help");
  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("m_ok");
  m_ok->setDefault(true);
  m_cancel = new QPushButton("Cancel", this);
  m_cancel->setObjectName("m_cancel");
  connect(m_help, &QPushButton::clicked, this,
          [this] { services_.desktop->Open(services_.HelpFile()); });
  connect(m_ok, &QPushButton::clicked, this, &TFComSet::OnOk);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* top = new QHBoxLayout;
  top->addWidget(portLabel);
  top->addWidget(m_sel_port, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_help);
  buttons->addStretch();
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(pages_, 1);
  layout->addLayout(buttons);

  // Fill touches controls on every page and the widget pointers have no initial values, so it can
  // run only after all of them have been created.
  Fill(list, first, firstPosition);
  pages_->setCurrentIndex(0);
  resize(460, 380);
}

// Loads the controls from the first port. ChoiceFromPort has already brought the list indices into
// range; the "(current)" mark and the encryption box depend on the list and the port directly.
void TFComSet::Fill(const TDsList& list, const _COMINFO& first, size_t firstPosition) {
  const ComSetChoice c = ChoiceFromPort(first, selectionCount_, maxComCount_);
  // Items are added in index order, so row 0 is COM1 and the row can be used as the COM index.
  // They have to exist before setCurrentIndex, which cannot select a missing row.
  for (int i = 0; i < maxComCount_; ++i) {
    m_com_num->addItem(Text(ComItemText(list, i, first.comIndex)));
  }
  // The selected row is the limited index, while the "(current)" mark uses the port's own. A port
  // numbered beyond the family's range therefore opens on the last row, with no row marked as
  // current.
  m_com_num->setCurrentIndex(c.comIndex);
  m_tx_mode->setCurrentIndex(c.txMode);
  m_fifo->setCurrentIndex(c.fifo);
  m_baud_box->setCurrentIndex(static_cast<int>(c.baudIndex));
  m_parity_box->setCurrentIndex(static_cast<int>(c.parityIndex));
  m_databits_box->setCurrentIndex(static_cast<int>(c.dataBitsIndex));
  m_stopbits_box->setCurrentIndex(static_cast<int>(c.stopBitsIndex));
  m_flowctl_box->setCurrentIndex(static_cast<int>(c.flowIndex));
  // With one port there is nothing to spread the values to, so these boxes are greyed out as well
  // as unchecked.
  const bool several = selectionCount_ >= 2;
  m_com_auto->setEnabled(several);
  m_com_auto_label->setEnabled(several);
  m_adv_auto->setEnabled(several);
  m_ser_auto->setEnabled(several);
  m_com_auto->setChecked(c.comAuto);
  m_adv_auto->setChecked(c.advAuto);
  m_ser_auto->setChecked(c.serAuto);
  // Set although its page is hidden: with several ports selected it is on, and OK then gives the
  // first port's security values to all of them.
  m_secure_auto->setChecked(c.secureAuto);
  m_fast_flush->setChecked(c.fastFlush);
  // Positions count from 0 inside and from 1 on screen, so firstPosition 4 is shown as 5.
  m_sel_port->setText(QString::number(selectionCount_) + " " + StringText(kStrPortsSelected) + " " +
                      QString::number(firstPosition + 1));
  m_net_tout->setText(QString::number(c.netTimeout));
  m_reconnection->setChecked(c.reconnection);
  m_return_err->setChecked(c.returnError);
  m_enable_secure->setChecked(c.enableSecure);
  m_keep_conn->setChecked(c.keepSecureConn);
  // Encryption can be switched only for a plug-and-play generation. A disabled box keeps its check
  // mark, and Choice still reads it.
  m_enable_secure->setEnabled(IsPlugAndPlayGeneration(list.generation()));
  // setChecked emits toggled only when the state changes. If encryption was off to begin with, the
  // slot would not run and "Keep connection." would stay enabled, so it is called directly.
  OnEnableSecure();
}

void TFComSet::OnEnableSecure() {
  // Only the enabled state follows encryption. The check mark stays, so switching encryption off
  // and on again brings back the earlier setting, and Choice reports it even while greyed out.
  m_keep_conn->setEnabled(m_enable_secure->isChecked());
}

ComSetChoice TFComSet::Choice() const {
  ComSetChoice c;
  // A combo box with no selection returns -1, which counts as row 0 here and below. Without that,
  // the cast of -1 to uint8_t would store 255 as a mode.
  c.comIndex = std::max(m_com_num->currentIndex(), 0);
  c.comAuto = m_com_auto->isChecked();
  c.advAuto = m_adv_auto->isChecked();
  c.serAuto = m_ser_auto->isChecked();
  c.secureAuto = m_secure_auto->isChecked();
  c.txMode = static_cast<uint8_t>(std::max(m_tx_mode->currentIndex(), 0));
  c.fifo = static_cast<uint8_t>(std::max(m_fifo->currentIndex(), 0));
  // The number is taken as typed; its range is tested in CheckComSet, so a caller reading Choice
  // before OK may see a value outside the limits.
  c.netTimeout = LeadingNumber(StdText(m_net_tout->text()));
  c.reconnection = m_reconnection->isChecked();
  c.returnError = m_return_err->isChecked();
  c.fastFlush = m_fast_flush->isChecked();
  c.baudIndex = static_cast<uint32_t>(std::max(m_baud_box->currentIndex(), 0));
  c.parityIndex = static_cast<uint32_t>(std::max(m_parity_box->currentIndex(), 0));
  c.dataBitsIndex = static_cast<uint32_t>(std::max(m_databits_box->currentIndex(), 0));
  c.stopBitsIndex = static_cast<uint32_t>(std::max(m_stopbits_box->currentIndex(), 0));
  c.flowIndex = static_cast<uint32_t>(std::max(m_flowctl_box->currentIndex(), 0));
  c.enableSecure = m_enable_secure->isChecked();
  c.keepSecureConn = m_keep_conn->isChecked();
  return c;
}

void TFComSet::OnOk() {
  // CheckComSet may raise the timeout, but only in this local copy; the controls still hold what
  // the user typed.
  ComSetChoice choice = Choice();
  const ComSetCheck check = CheckComSet(&choice, selectionCount_, maxComCount_);
  // A timeout out of range ends the check early, so no raise and no COM limit result can come with
  // it.
  if (check.refusal == kStrTimeoutRange) {
    services_.messages->Show(MessageKind::Error, LoadStr(kStrTimeoutRange));
    return;
  }
  // A raise and a COM limit refusal can come from the same check. The notice is shown first and
  // the error after it, and the dialog then stays open with the raised timeout in place.
  if (check.raisedToSecureMinimum) {
    services_.messages->Show(MessageKind::Information, LoadStr(kStrSecureMinimumTimeout));
    // The new timeout goes back into the field because the caller reads the controls again after
    // OK. If 3000 stayed there, 3000 would be applied in spite of the notice. It also keeps a
    // second OK from raising and reporting it again.
    m_net_tout->setText(QString::number(kSecureMinNetTimeout));
  }
  // The COM limit is what remains to be refused here. The user can pick a lower start number or
  // turn off auto-enumeration and press OK again.
  if (check.refusal != kStrNone) {
    services_.messages->Show(MessageKind::Error, LoadStr(check.refusal));
    return;
  }
  accept();
}

}  // namespace vsp::manager::ui
