/*
 * Runs a search for as long as the dialog is open and lists the results as they arrive. The
 * source's callback only adds servers to found_; the timer tick reads found_, adds the tree rows
 * and asks the countdown whether to close. Every way of closing passes through done, which ends
 * the search, and the destructor ends it too if it is still running.
 */
#include "manager/ui/EnumForm.h"

#include <algorithm>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/model/IpText.h"
#include "manager/model/StringTable.h"
#include "manager/ui/UiText.h"

namespace vsp::manager::ui {
namespace {

constexpr int kTickMs = 100;

}  // namespace

Tenum_form::Tenum_form(std::unique_ptr<SearchSource> source, MsClock clock, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      source_(std::move(source)),
      clock_(std::move(clock)) {
  setObjectName("enum_form");
  setWindowTitle("Searching");
  auto* group = new QGroupBox(this);
  group->setObjectName("GroupBox1");
  auto* searching = new QLabel("Searching for Ombrix...", group);
  m_enum_msg = new QLabel(group);
  m_enum_msg->setObjectName("m_enum_msg");
  QFont bold = m_enum_msg->font();
  bold.setBold(true);
  m_enum_msg->setFont(bold);
  m_enum_list = new QTreeWidget(this);
  m_enum_list->setObjectName("m_enum_list");
  m_enum_list->setRootIsDecorated(false);
  m_enum_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_enum_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_enum_list->setHeaderLabels({StringText(kStrColumnNo), StringText(kStrColumnModel),
                                StringText(kStrColumnMacAddress), StringText(kStrColumnIpAddress)});
  const int widths[] = {70, 100, 110, 100};
  for (int c = 0; c < 4; ++c) m_enum_list->setColumnWidth(c, widths[c]);
  // The MAC column fits a whole address in the font used.
  m_enum_list->setColumnWidth(
      2,
      std::max(widths[2], m_enum_list->fontMetrics().horizontalAdvance("00:00:00:00:00:00") + 16));
  m_stop_enum = new QPushButton("&Stop", this);
  m_stop_enum->setObjectName("m_stop_enum");
  // Stop accepts, just as the countdown does, so the caller gets the same dialog result either
  // way.
  connect(m_stop_enum, &QPushButton::clicked, this, &QDialog::accept);
  m_enum_timer = new QTimer(this);
  m_enum_timer->setObjectName("m_enum_timer");
  m_enum_timer->setInterval(kTickMs);
  connect(m_enum_timer, &QTimer::timeout, this, &Tenum_form::OnEnumTimer);

  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(searching);
  groupLayout->addWidget(m_enum_msg);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_stop_enum);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(m_enum_list, 1);
  layout->addLayout(buttons);
  resize(420, 300);
}

Tenum_form::~Tenum_form() {
  // Runs before the members are destroyed, so found_ still exists while the source is being
  // stopped.
  EndSearch();
}

void Tenum_form::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A show event during a running search must not start a second one. Without a source the dialog
  // stays idle and its timer never starts.
  if (searching_ || !source_) return;
  m_enum_list->clear();
  searching_ = true;
  countdown_.emplace(clock_());
  // The callback holds a bare pointer to this dialog, so Stop has to be called before the dialog
  // goes away. Events other than Found are ignored.
  source_->Start([this](SearchEvent e, const FoundServer* server) {
    if (e == SearchEvent::Found && server != nullptr) found_.Add(*server);
  });
  m_enum_timer->start();
}

void Tenum_form::OnEnumTimer() {
  if (!searching_ || !countdown_) return;
  // The count is read once, so the countdown, the message and the rows agree within a tick; a
  // server added later waits for the next tick.
  const size_t count = found_.Count();
  const SearchCountdown::Tick tick = countdown_->Update(clock_(), count);
  // The message stays empty until the first server is found. Remaining time is held at 0 so that a
  // late tick shows no negative number.
  if (count > 0) {
    m_enum_msg->setText(
        Text(FillTemplate(LoadStr(kStrSearchProgress),
                          {std::to_string(count), std::to_string(std::max(tick.remaining, 0))})));
  }
  // Only servers not yet listed get a row: with firstNew 2 and count 5, the rows numbered 3 to 5
  // are added.
  for (size_t i = tick.firstNew; i < count; ++i) {
    const FoundServer& server = found_.At(i);
    auto* item = new QTreeWidgetItem(m_enum_list);
    item->setText(0, QString::number(i + 1));
    item->setText(1, Text(ModelText(server)));
    item->setText(2, Text(MacText(server.mac)));
    item->setText(3, Text(FormatIp(server.serverAddress, true)));
  }
  update();
  // Closing comes last, so servers found just before the end still reach the list.
  if (tick.remaining <= 0) accept();
}

// May run twice, from done and then from the destructor; searching_ limits Stop to one call for
// each Start.
void Tenum_form::EndSearch() {
  m_enum_timer->stop();
  if (searching_ && source_) source_->Stop();
  searching_ = false;
}

// QDialog sends accept, reject and the title bar's close button through here, so one override
// covers them all.
void Tenum_form::done(int result) {
  EndSearch();
  QDialog::done(result);
}

}  // namespace vsp::manager::ui
