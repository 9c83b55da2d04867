/*
 * Lets the user add device-server ports in one of two modes: ticking servers found by a network
 * search, or typing one server's address and ports. A search fills servers_, FillList turns that
 * into rows, and OnOk hands the ticked servers or the typed text to the rules that check and add
 * them. A refusal is shown and leaves the dialog open for correction. Rows refer to servers_ by
 * index, so the list must be refilled whenever servers_ changes.
 */
#include "manager/ui/AddDsForm.h"

#include <algorithm>

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/model/IpText.h"
#include "manager/model/StringTable.h"
#include "manager/ui/AddServerRules.h"
#include "manager/ui/EnumForm.h"

namespace vsp::manager::ui {
namespace {

// Column 0 carries the server's index in servers_ under this role, apart from the row number it
// displays, which counts from 1.
constexpr int kServerIndexRole = Qt::UserRole;

QPushButton* Button(QWidget* parent, const char* name, const QString& caption,
                    const QString& hint) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setToolTip(hint);
  return button;
}

QLineEdit* Edit(QWidget* parent, const char* name, const QString& hint) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setToolTip(hint);
  return edit;
}

}  // namespace

// The list, the services and the mode flag are kept as references, so they must outlive the
// dialog.
Tm_addds_form::Tm_addds_form(TDsList& list, const ManagerServices& services, bool& lastInputManual,
                             QWidget* parent)
    : QDialog(parent), list_(list), services_(services), lastInputManual_(lastInputManual) {
  setObjectName("m_addds_form");
  setWindowTitle("Add Ombrix");
  m_all_grp = new QGroupBox(this);
  m_all_grp->setObjectName("m_all_grp");
  m_select = new QRadioButton("Select From List", m_all_grp);
  m_select->setObjectName("m_select");
  m_rescan = Button(m_all_grp, "m_rescan", "Rescan", "Rescan the Ombrix on the Network");
  m_selectall = Button(m_all_grp, "m_selectall", "Select All", "Select All Ombrixs");
  m_clearall = Button(m_all_grp, "m_clearall", "Clear All", "Un-Selcet All Ombrix");
  m_dslist = new QTreeWidget(m_all_grp);
  m_dslist->setObjectName("m_dslist");
  m_dslist->setRootIsDecorated(false);
  m_dslist->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_dslist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_input = new QRadioButton("Input Manually", m_all_grp);
  m_input->setObjectName("m_input");
  m_ip = Edit(m_all_grp, "m_ip", "IP Address");
  m_ip->setStatusTip("Input Target IP Address");
  // Fifteen characters fit the longest dotted address, 255.255.255.255.
  m_ip->setMaxLength(15);
  m_dataport = Edit(m_all_grp, "m_dataport", "Serivo TCP Listen Port for Data Channel");
  m_cmdport = Edit(m_all_grp, "m_cmdport", "Serivo TCP Listen Port for Command Channel");
  m_port = Edit(m_all_grp, "m_port", "Serial Ports Number of Serivo");
  m_help = new QPushButton("&Help", this);
  m_help->setObjectName("m_help");
  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("m_ok");
  m_ok->setDefault(true);
  m_cancel = new QPushButton("Cancel", this);
  m_cancel->setObjectName("m_cancel");

  // The two buttons exclude each other, so one click toggles both and ChooseMode runs twice with
  // the same answer: m_select going off and m_input going on both mean manual.
  connect(m_select, &QRadioButton::toggled, this, [this](bool on) { ChooseMode(!on); });
  connect(m_input, &QRadioButton::toggled, this, [this](bool on) { ChooseMode(on); });
  connect(m_rescan, &QPushButton::clicked, this, &Tm_addds_form::OnRescan);
  connect(m_selectall, &QPushButton::clicked, this, &Tm_addds_form::OnSelectAll);
  connect(m_clearall, &QPushButton::clicked, this, &Tm_addds_form::OnClearAll);
  connect(m_help, &QPushButton::clicked, this,
          [this] { services_.desktop->Open(services_.HelpFile()); });
  connect(m_ok, &QPushButton::clicked, this, &Tm_addds_form::OnOk);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* listButtons = new QHBoxLayout;
  listButtons->addWidget(m_select);
  listButtons->addStretch();
  listButtons->addWidget(m_rescan);
  listButtons->addWidget(m_selectall);
  listButtons->addWidget(m_clearall);
  auto* manual = new QGridLayout;
  manual->addWidget(new QLabel("Ombrix IP Address", m_all_grp), 0, 0);
  manual->addWidget(m_ip, 0, 1);
  manual->addWidget(new QLabel("Total Ports", m_all_grp), 0, 2);
  manual->addWidget(m_port, 0, 3);
  manual->addWidget(new QLabel("1st Data Port", m_all_grp), 1, 0);
  manual->addWidget(m_dataport, 1, 1);
  manual->addWidget(new QLabel("1st Command Port", m_all_grp), 1, 2);
  manual->addWidget(m_cmdport, 1, 3);
  manual->setColumnStretch(1, 1);
  manual->setColumnStretch(3, 1);
  auto* group = new QVBoxLayout(m_all_grp);
  group->addLayout(listButtons);
  group->addWidget(m_dslist, 1);
  group->addSpacing(6);
  group->addWidget(m_input);
  group->addLayout(manual);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_help);
  buttons->addStretch();
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_all_grp, 1);
  layout->addLayout(buttons);
  resize(480, 420);
}

// Puts the port fields back to their starting values each time and lists the servers of the last
// search again, with ticks worked out against the current working list.
void Tm_addds_form::showEvent(QShowEvent* event) {
  m_dslist->setColumnCount(4);
  m_dslist->setHeaderLabels({StringText(kStrColumnNo), StringText(kStrColumnModel),
                             StringText(kStrColumnMacAddress), StringText(kStrColumnIpAddress)});
  const int widths[] = {70, 100, 110, 100};
  for (int c = 0; c < 4; ++c) m_dslist->setColumnWidth(c, widths[c]);
  // The MAC column fits a whole address in the font used.
  m_dslist->setColumnWidth(
      2, std::max(widths[2], m_dslist->fontMetrics().horizontalAdvance("00:00:00:00:00:00") + 16));
  m_dataport->setText("950");
  m_cmdport->setText("966");
  m_port->setText("1");
  FillList();
  (lastInputManual_ ? m_input : m_select)->setChecked(true);
  // setChecked sends toggled only when the state changes, so the mode is applied directly in case
  // the button was already checked.
  ChooseMode(lastInputManual_);
  QDialog::showEvent(event);
}

void Tm_addds_form::ChooseMode(bool manual) {
  for (QWidget* w : std::initializer_list<QWidget*>{m_rescan, m_selectall, m_clearall, m_dslist}) {
    w->setEnabled(!manual);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{m_ip, m_dataport, m_cmdport, m_port}) {
    w->setEnabled(manual);
  }
}

// Rebuilds all rows, so ticks the user set before are lost. A server starts ticked only if none of
// its ports is in the working list yet.
void Tm_addds_form::FillList() {
  m_dslist->clear();
  int number = 1;
  for (size_t i = 0; i < servers_.size(); ++i) {
    const FoundServer& server = servers_[i];
    if (!IsListedServer(server)) continue;
    auto* item = new QTreeWidgetItem(m_dslist);
    item->setText(0, QString::number(number++));
    item->setText(1, Text(ModelText(server)));
    item->setText(2, Text(MacText(server.mac)));
    item->setText(3, Text(FormatIp(server.serverAddress, true)));
    // OnOk reads this index back to find the server behind a ticked row.
    item->setData(0, kServerIndexRole, static_cast<qulonglong>(i));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, CheckedWhenListed(list_, server) ? Qt::Checked : Qt::Unchecked);
  }
  // Only a warning: the rows stay usable, and AddListedServers refuses later if two ticked servers
  // share an address.
  if (HasDuplicateAddress(servers_))
    services_.messages->Show(MessageKind::Warning, LoadStr(kStrDuplicateServerIps));
}

// Old results are dropped before the search, so servers that no longer answer disappear from the
// list.
void Tm_addds_form::OnRescan() {
  servers_.clear();
  {
    Tenum_form search(services_.searchSources(), services_.clock, this);
    // The dialog's result is not looked at: whatever was found by the time it closes is taken
    // over. The inner block destroys the search before FillList can show its warning.
    services_.dialogs->Exec(search);
    for (const FoundServer& server : search.Found()) {
      if (IsListedServer(server)) servers_.push_back(server);
    }
  }
  FillList();
}

void Tm_addds_form::OnSelectAll() {
  for (int i = 0; i < m_dslist->topLevelItemCount(); ++i) {
    m_dslist->topLevelItem(i)->setCheckState(0, Qt::Checked);
  }
}

void Tm_addds_form::OnClearAll() {
  for (int i = 0; i < m_dslist->topLevelItemCount(); ++i) {
    m_dslist->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
  }
}

// An empty refusal means success. Both branches leave their verdict in the same variable, so
// message and closing are handled once.
void Tm_addds_form::OnOk() {
  Refusal refusal;
  if (m_input->isChecked()) {
    refusal =
        AddManualServer(list_, ManualEntry{StdText(m_ip->text()), StdText(m_dataport->text()),
                                           StdText(m_cmdport->text()), StdText(m_port->text())});
  } else {
    std::vector<FoundServer> checked;
    for (int i = 0; i < m_dslist->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = m_dslist->topLevelItem(i);
      if (item->checkState(0) != Qt::Checked) continue;
      // The index is valid because OnRescan refills the list after changing servers_.
      checked.push_back(servers_[item->data(0, kServerIndexRole).toULongLong()]);
    }
    refusal = AddListedServers(list_, checked);
  }
  if (refusal) {
    services_.messages->Show(MessageKind::Error, *refusal);
    return;
  }
  accept();
}

// OK, Cancel and closing the window all end here, so the chosen mode is remembered even when
// nothing was added.
void Tm_addds_form::done(int result) {
  lastInputManual_ = m_input->isChecked();
  QDialog::done(result);
}

}  // namespace vsp::manager::ui
