/*
 * Builds the main window and passes each menu, toolbar or shortcut action to a handler that edits
 * the session's working list, which stays the single source of what is shown. Handlers that change
 * the list end in FillList, directly or through the session's onLoaded callback; it rebuilds the
 * active view and then sorts, numbers and refreshes the actions. Each tree item carries its model
 * row index, so a selection can be traced back to the model however the view is sorted. Those
 * indices hold only until the model's rows change, so a change must be followed by a refill before
 * the selection is read again. The session's unchanged flag decides whether Apply and Undo are
 * enabled.
 */
#include "manager/ui/GFMain.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/apply/DeviceOps.h"
#include "manager/model/ImportExport.h"
#include "manager/model/ListText.h"
#include "manager/model/StringTable.h"
#include "manager/ui/AboutBox.h"
#include "manager/ui/AddDsForm.h"
#include "manager/ui/AskFileForm.h"
#include "manager/ui/ComSetRules.h"
#include "manager/ui/FComSet.h"
#include "manager/ui/LoadForm.h"
#include "manager/ui/SecureForm.h"

namespace vsp::manager::ui {
namespace {

// Kept apart from the "No" text in column 0, which is the display position and is rewritten by
// every sort.
constexpr int kRowRole = Qt::UserRole;      // the item's row in the model
constexpr int kComRole = Qt::UserRole + 1;  // its port's COM index

struct ColumnLayout {
  StrId stringId;
  int width;
};
// The position in this table is the column index in both views: the standard view takes the first
// three entries, the expert view all five. The order must match the setText calls in FillList and
// the kColumnNo and kColumnComPort constants, so a new column belongs at the end.
constexpr ColumnLayout kColumns[] = {{kStrColumnNo, 80},
                                     {kStrColumnComPort, 90},
                                     {kStrColumnIpAddress, 200},
                                     {kStrColumnMode, 260},
                                     {kStrColumnParameter, 210}};
constexpr int kStandardColumns = 3;
constexpr int kExpertColumns = 5;

// Report-style lists draw grid lines between their cells.
class GridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The base class paints first, so the lines lie on top of the cell's background and selection
  // colour. Each cell draws just its right and bottom edge, inside its own rectangle; the left and
  // top lines come from its neighbours.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    // The view uses one painter for many cells, so the pen is put back before the next cell is
    // painted.
    painter->save();
    painter->setPen(option.palette.color(QPalette::Midlight));
    painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
  }
};

// An action without a hint gets no status tip, and its tool tip falls back to the one Qt derives
// from the caption. The action belongs to `parent`.
QAction* MakeAction(QObject* parent, const char* name, const QString& caption, const QString& hint,
                    const QKeySequence& shortcut, const QIcon& icon = {}) {
  auto* action = new QAction(icon, caption, parent);
  action->setObjectName(name);
  if (!hint.isEmpty()) {
    action->setToolTip(hint);
    action->setStatusTip(hint);
  }
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  return action;
}

}  // namespace

// The order matters: the menus and the tool bar need the actions to exist, and UpdateActions reads
// activeView_, which has no value until it is set to the standard list near the end. The mapping
// itself is not loaded here but on the first show.
TGFMain::TGFMain(MappingSession& session, ManagerServices services, QWidget* parent)
    : QMainWindow(parent), session_(session), services_(services.WithDefaults()) {
  setObjectName("GFMain");
  setWindowTitle(StringText(kStrProductName));
  MakeActions();
  m_stand_listview = MakeView("m_stand_listview", false);
  m_expert_listview = MakeView("m_expert_listview", true);
  MakeMenusAndToolBar();

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_stand_listview);
  layout->addWidget(m_expert_listview);
  setCentralWidget(central);
  m_stat_bar = statusBar();
  m_stat_bar->setObjectName("m_stat_bar");
  statusPanel_ = new QLabel(StringText(kStrTotalComPorts) + " - 0", m_stat_bar);
  statusPanel_->setObjectName("m_stat_panel");
  m_stat_bar->addWidget(statusPanel_, 1);

  aboutBox_ = new TAboutBox(this);
  secureForm_ = new Tsecure_form(*services_.messages, this);

  activeView_ = m_stand_listview;
  // An explicit hide keeps this list hidden when the window, and with it the other child widgets,
  // is shown.
  m_expert_listview->hide();
  // showEvent, OnUndo and ReloadAndShow do not call FillList themselves; they rely on this
  // callback to bring the list up to date after a load.
  session_.onLoaded = [this] {
    FillList();
    UpdateStatusBar();
  };
  UpdateActions();
  resize(720, 420);
}

// The callback captures this window, while the session is only referenced and lives on after it.
// Without the reset a later load would call into a destroyed window.
TGFMain::~TGFMain() {
  session_.onLoaded = nullptr;
}

void TGFMain::MakeActions() {
  QStyle* s = style();
  // The holder is owned by the window and is the parent of every action made below. That is what
  // lets findChildren collect them all for the window, so a new action made with this parent gets
  // its shortcut registered without further code.
  auto* m_act_list = new QObject(this);
  m_act_list->setObjectName("m_act_list");
  m_act_add_wz = MakeAction(m_act_list, "m_act_add_wz", "Add", {}, QKeySequence("Ctrl+N"),
                            s->standardIcon(QStyle::SP_FileDialogNewFolder));
  m_act_rev_target = MakeAction(m_act_list, "m_act_rev_target", "&Remove", "Remove Target",
                                QKeySequence("Ctrl+D"), s->standardIcon(QStyle::SP_TrashIcon));
  m_act_comset =
      MakeAction(m_act_list, "m_act_comset", "&Setting", "COM Setting", QKeySequence("Ctrl+C"),
                 s->standardIcon(QStyle::SP_FileDialogDetailedView));
  m_act_apply = MakeAction(m_act_list, "m_act_apply", "A&pply", "Apply Change",
                           QKeySequence("Ctrl+S"), s->standardIcon(QStyle::SP_DialogApplyButton));
  m_act_discard = MakeAction(m_act_list, "m_act_discard", "&Undo", "Discard Change",
                             QKeySequence("Ctrl+Z"), s->standardIcon(QStyle::SP_ArrowBack));
  m_act_export = MakeAction(m_act_list, "m_act_export", "&Export", "Export COM Mapping", {},
                            s->standardIcon(QStyle::SP_DialogSaveButton));
  m_act_import = MakeAction(m_act_list, "m_act_import", "&Import", "Import COM Mapping", {},
                            s->standardIcon(QStyle::SP_DialogOpenButton));
  m_act_exit = MakeAction(m_act_list, "m_act_exit", "&Exit", {}, QKeySequence("Alt+X"),
                          s->standardIcon(QStyle::SP_DialogCloseButton));
  m_act_stand_mode =
      MakeAction(m_act_list, "m_act_stand_mode", "&Standard Mode", "Standard Mode", {});
  m_act_expert_mode =
      MakeAction(m_act_list, "m_act_expert_mode", "&Expert Mode", "Expert Mode", {});
  m_act_online_help = MakeAction(m_act_list, "m_act_online_help", "&Online Help", {}, {},
                                 s->standardIcon(QStyle::SP_DialogHelpButton));
  m_act_about = MakeAction(m_act_list, "m_act_about", "&About", {}, {});
  m_secure_setting = MakeAction(m_act_list, "m_secure_setting", "Secure Setting", {}, {});

  viewModes_ = new QActionGroup(this);
  // Checking one mode unchecks the other, so FillList can tell the mode from the expert action
  // alone.
  viewModes_->setExclusive(true);
  for (QAction* mode : {m_act_stand_mode, m_act_expert_mode}) {
    mode->setCheckable(true);
    viewModes_->addAction(mode);
  }
  // Matches the constructor, which makes the standard list the active one.
  m_act_stand_mode->setChecked(true);
  // The shortcuts work wherever the focus is in the window.
  addActions(m_act_list->findChildren<QAction*>());

  connect(m_act_add_wz, &QAction::triggered, this, &TGFMain::OnAdd);
  connect(m_act_rev_target, &QAction::triggered, this, &TGFMain::OnRemove);
  connect(m_act_comset, &QAction::triggered, this, &TGFMain::OnComSet);
  connect(m_act_apply, &QAction::triggered, this, &TGFMain::OnApply);
  connect(m_act_discard, &QAction::triggered, this, &TGFMain::OnUndo);
  connect(m_act_export, &QAction::triggered, this, &TGFMain::OnExport);
  connect(m_act_import, &QAction::triggered, this, &TGFMain::OnImport);
  connect(m_act_exit, &QAction::triggered, this, &QWidget::close);
  connect(m_act_stand_mode, &QAction::triggered, this, &TGFMain::OnStandardMode);
  connect(m_act_expert_mode, &QAction::triggered, this, &TGFMain::OnExpertMode);
  connect(m_act_online_help, &QAction::triggered, this, &TGFMain::OnOnlineHelp);
  connect(m_act_about, &QAction::triggered, this, &TGFMain::OnAbout);
  connect(m_secure_setting, &QAction::triggered, this, &TGFMain::OnSecureSetting);
}

void TGFMain::MakeMenusAndToolBar() {
  m_tool_bar_menu = menuBar();
  m_tool_bar_menu->setObjectName("m_tool_bar_menu");
  QMenu* file = m_tool_bar_menu->addMenu("&File");
  file->setObjectName("FileMenu");
  file->addAction(m_act_exit);
  QMenu* mapping = m_tool_bar_menu->addMenu("&COM Mapping");
  mapping->setObjectName("ComMappingMenu");
  mapping->addActions({m_act_add_wz, m_act_rev_target});
  mapping->addSeparator();
  mapping->addAction(m_act_comset);
  mapping->addSeparator();
  mapping->addActions({m_act_apply, m_act_discard});
  mapping->addSeparator();
  mapping->addActions({m_act_export, m_act_import});
  mapping->addSeparator();
  mapping->addAction(m_secure_setting);
  QMenu* view = m_tool_bar_menu->addMenu("&View");
  view->setObjectName("ViewMenu");
  view->addActions({m_act_stand_mode, m_act_expert_mode});
  QMenu* help = m_tool_bar_menu->addMenu("&Help");
  help->setObjectName("HelpMenu");
  help->addActions({m_act_online_help, m_act_about});

  m_tool_bar = addToolBar("Tools");
  m_tool_bar->setObjectName("m_tool_bar");
  m_tool_bar->setMovable(false);
  m_tool_bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  m_tool_bar->addAction(m_act_exit);
  m_tool_bar->addSeparator();
  m_tool_bar->addActions({m_act_add_wz, m_act_rev_target});
  m_tool_bar->addSeparator();
  m_tool_bar->addActions({m_act_apply, m_act_discard});
  m_tool_bar->addSeparator();
  m_tool_bar->addAction(m_act_comset);

  m_popup_menu = new QMenu(this);
  m_popup_menu->setObjectName("m_popup_menu");
  m_popup_menu->addActions({m_act_add_wz, m_act_rev_target});
  m_popup_menu->addSeparator();
  m_popup_menu->addAction(m_act_comset);
  m_popup_menu->addSeparator();
  m_popup_menu->addActions({m_act_apply, m_act_discard});
  m_popup_menu->addSeparator();
}

// Both lists get the same behaviour and differ only in their number of columns. Sorting by the
// widget itself is left off: the header just reports clicks and shows a mark, while
// ShowSortMarkAndSort does the ordering.
QTreeWidget* TGFMain::MakeView(const char* name, bool expert) {
  auto* view = new QTreeWidget(this);
  view->setObjectName(name);
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // setItemDelegate does not take ownership, so the view is passed as the parent that deletes the
  // delegate.
  view->setItemDelegate(new GridDelegate(view));
  const int columns = expert ? kExpertColumns : kStandardColumns;
  view->setColumnCount(columns);
  QStringList captions;
  for (int c = 0; c < columns; ++c) captions << StringText(kColumns[c].stringId);
  view->setHeaderLabels(captions);
  for (int c = 0; c < columns; ++c) view->setColumnWidth(c, kColumns[c].width);
  // Without this the header would not emit sectionClicked, and OnHeaderClicked would not run.
  view->header()->setSectionsClickable(true);
  view->header()->setSortIndicatorShown(true);
  view->header()->setStretchLastSection(false);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view->header(), &QHeaderView::sectionClicked, this, &TGFMain::OnHeaderClicked);
  connect(view, &QTreeWidget::itemSelectionChanged, this, &TGFMain::UpdateActions);
  // A double click does not go through the action, so the action's enabled state has to be checked
  // by hand.
  connect(view, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (m_act_comset->isEnabled()) OnComSet();
  });
  // The position arrives in viewport coordinates, which start below the header. Mapping it from
  // the view instead would open the menu too high by the header's height.
  connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
    m_popup_menu->popup(view->viewport()->mapToGlobal(at));
  });
  return view;
}

// Loading waits for the first show, so that the window is there before the session reports
// anything. Further show events, such as after minimizing, return early and leave the working list
// as it is.
void TGFMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shownOnce_) return;
  // Set before the load, so that a show event arriving while it runs does not start a second one.
  shownOnce_ = true;
  ShowSortMarkAndSort();
  session_.LoadAndShow();
  UpdateStatusBar();
  // UpdateActions does not touch this action, so it stays disabled for the life of the window.
  if (!IsPlugAndPlayGeneration(session_.list().generation())) m_secure_setting->setEnabled(false);
  UpdateActions();
}

// Entries marked as removed are purged before the comparison. The question is asked only if the
// comparison returns 1, and the apply runs only on Yes. With either answer the working list is
// then emptied and the window closes, so No drops the pending edits.
void TGFMain::closeEvent(QCloseEvent* event) {
  TDsList& list = session_.list();
  list.PurgeRemoved();
  if (list.CompareAndApply(false, nullptr, nullptr) == 1 &&
      services_.messages->Ask(MessageKind::Warning, LoadStr(kStrSaveAndExit),
                              UiMessages::Buttons::YesNo)) {
    TLoadForm progress(this);
    session_.RunApply(progress, *services_.messages);
  }
  list.ClearLists();
  activeView_->clear();
  event->accept();
}

// Replaces every item of the active view, so the selection is lost and the actions that need one
// end up disabled. The status bar is not updated here; callers do that when the number of rows may
// have changed.
void TGFMain::FillList() {
  const TDsList& list = session_.list();
  const bool expert = m_act_expert_mode->isChecked();
  const QIcon icon = style()->standardIcon(QStyle::SP_DriveNetIcon);
  // Painting is held back until the rows are sorted and numbered, so the half-built list is not
  // seen.
  activeView_->setUpdatesEnabled(false);
  activeView_->clear();
  for (size_t r = 0; r < list.rows.size(); ++r) {
    const size_t portIndex = list.rows[r].portIndex;
    // A row that points past the end of the ports gets no item. Code that starts from an item,
    // such as OnComSet, can therefore index the ports without a check of its own.
    if (portIndex >= list.ports.size()) continue;
    const _COMINFO& port = list.ports[portIndex];
    auto* item = new QTreeWidgetItem;
    item->setIcon(0, icon);
    item->setData(0, kRowRole, static_cast<qulonglong>(r));
    item->setData(0, kComRole, static_cast<int>(port.comIndex));
    item->setText(1, Text(RowText(port)));
    // The flag is only ever lowered here, never raised, so a caller that wants it raised must do
    // so after FillList. The session is called directly because UpdateActions runs at the end
    // anyway.
    if (!port.current) session_.SetUnchanged(false);
    item->setText(2, Text(AddressText(port)));
    if (expert) {
      item->setText(3, Text(ModeText(port)));
      item->setText(4, Text(ParameterText(port)));
    }
    // Ports added since the load are drawn blue.
    const QBrush colour(port.added ? QColor(Qt::blue) : QColor(Qt::black));
    for (int c = 0; c < activeView_->columnCount(); ++c) item->setForeground(c, colour);
    activeView_->addTopLevelItem(item);
  }
  // Must come before the sort. After switching from the expert list sorted by column 4 to the
  // standard list with 3 columns, 4 >= 3 moves the sort to COM Port, ascending; otherwise the keys
  // would be read from a column that the view lacks.
  sort_.FitColumns(activeView_->columnCount());
  ShowSortMarkAndSort();
  activeView_->setUpdatesEnabled(true);
  UpdateActions();
}

// Reorders the existing items instead of rebuilding them: all are taken out, their keys are
// sorted, and they are put back in the new order. The mark is set on both headers, except where a
// view does not have the sort column.
void TGFMain::ShowSortMarkAndSort() {
  const int column = sort_.sortColumn();
  const bool ascending = sort_.sortOrder() == kSortAscending;
  for (QTreeWidget* view : {m_stand_listview, m_expert_listview}) {
    if (column < view->columnCount()) {
      view->header()->setSortIndicator(column,
                                       ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
  }
  QTreeWidget* view = activeView_;
  std::vector<QTreeWidgetItem*> items;
  std::vector<RowSortKey> keys;
  std::vector<bool> selected;
  while (view->topLevelItemCount() > 0) {
    QTreeWidgetItem* item = view->topLevelItem(0);
    // An item knows its selection only while it is in the view, so this is read before the item is
    // taken out.
    selected.push_back(item->isSelected());
    // From here until addTopLevelItem the items have no owner but this function, so a return in
    // between would leak them.
    items.push_back(view->takeTopLevelItem(0));
    // SortedOrder looks at the text only for columns after COM Port; for "No" and COM Port it
    // compares the two numbers.
    keys.push_back(RowSortKey{item->data(0, kRowRole).toULongLong(),
                              item->data(0, kComRole).toInt(), StdText(item->text(column))});
  }
  const std::vector<size_t> order =
      SortedOrder(keys, column, ascending, [](const std::string& a, const std::string& b) {
        return QString::localeAwareCompare(Text(a), Text(b));
      });
  // Each restored selection would otherwise emit itemSelectionChanged and run UpdateActions once
  // per row.
  const QSignalBlocker quiet(view);
  int number = 1;
  // `order` holds positions in `items`, not model rows. With COM indices 7 and 3 in model rows 0
  // and 1, sorting upwards gives {1, 0}: the item with 3 comes first and is numbered 1, while its
  // kRowRole stays 1.
  for (const size_t i : order) {
    items[i]->setText(0, QString::number(number++));
    view->addTopLevelItem(items[i]);
    // Selecting has an effect only once the item is back in a view, hence after addTopLevelItem.
    if (selected[i]) items[i]->setSelected(true);
  }
}

// A click that changes the sort only reorders the items, so the selection is carried over and the
// model is not read.
void TGFMain::OnHeaderClicked(int column) {
  if (sort_.HeaderClicked(column)) {
    ShowSortMarkAndSort();
    return;
  }
  // The header flips its own mark on a click; the "No" column keeps the list's mark.
  const bool ascending = sort_.sortOrder() == kSortAscending;
  activeView_->header()->setSortIndicator(sort_.sortColumn(),
                                          ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void TGFMain::UpdateStatusBar() {
  statusPanel_->setText(StringText(kStrTotalComPorts) + " - " +
                        QString::number(static_cast<qulonglong>(session_.list().rows.size())));
}

// Has to run after each change of the selection, of the active view or of the unchanged flag. A
// disabled action ignores its shortcut too, so this also governs the keyboard.
void TGFMain::UpdateActions() {
  const bool selection = !activeView_->selectedItems().isEmpty();
  m_act_rev_target->setEnabled(selection);
  m_act_comset->setEnabled(selection);
  m_act_apply->setEnabled(!session_.unchanged());
  m_act_discard->setEnabled(!session_.unchanged());
}

// Use this rather than the session's own setter when no FillList follows, since it also refreshes
// Apply and Undo.
void TGFMain::SetUnchanged(bool unchanged) {
  session_.SetUnchanged(unchanged);
  UpdateActions();
}

// Walks the view from top to bottom, so the result follows the display and not the model. If the
// view shows model rows 2, 0, 1 and the first two are selected, the result is {2, 0}; its front is
// the topmost selected row.
std::vector<size_t> TGFMain::SelectedRows() const {
  std::vector<size_t> rows;
  for (int i = 0; i < activeView_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = activeView_->topLevelItem(i);
    if (item->isSelected()) rows.push_back(item->data(0, kRowRole).toULongLong());
  }
  return rows;
}

// The progress window lives on the stack and is handed to the session, which reports through it.
// The list itself is refilled through onLoaded; only the count and the actions are refreshed here.
void TGFMain::ReloadAndShow() {
  TLoadForm progress(this);
  session_.ApplyAndReport(progress, *services_.messages);
  UpdateStatusBar();
  UpdateActions();
}

// The inner block destroys the form before the list is refilled and the question appears.
// Answering No leaves the list as the form left it, so the change can still be applied or undone
// later.
void TGFMain::OnAdd() {
  {
    Tm_addds_form add(session_.list(), services_, lastInputManual_, this);
    if (services_.dialogs->Exec(add) != QDialog::Accepted) return;
  }
  FillList();
  UpdateStatusBar();
  if (!services_.messages->Ask(MessageKind::Information, LoadStr(kStrActivateNow),
                               UiMessages::Buttons::YesNo)) {
    return;
  }
  ReloadAndShow();
}

void TGFMain::OnRemove() {
  const std::vector<size_t> rows = SelectedRows();
  if (rows.empty()) return;
  TDsList& list = session_.list();
  // All rows are marked before anything is purged, so the indices taken from the view are used up
  // before the purge can shift them. FillList then gives the remaining items fresh indices.
  for (const size_t row : rows) list.MarkRemoved(row);
  list.PurgeRemoved();
  FillList();
  UpdateStatusBar();
  SetUnchanged(false);
}

void TGFMain::OnComSet() {
  const std::vector<size_t> rows = SelectedRows();
  if (rows.empty()) return;
  TDsList& list = session_.list();
  // Finds the display position, counted from 0, of the topmost selected item. It is the same item
  // that rows.front() stands for, but rows.front() is its model row.
  size_t firstPosition = 0;
  for (int i = 0; i < activeView_->topLevelItemCount(); ++i) {
    if (activeView_->topLevelItem(i)->isSelected()) {
      firstPosition = static_cast<size_t>(i);
      break;
    }
  }
  // A copy, so the dialog's starting values do not depend on a reference into the list, which is
  // passed to the dialog as well.
  const _COMINFO first = list.ports[list.rows[rows.front()].portIndex];
  ComSetChoice choice;
  {
    TFComSet dialog(list, first, firstPosition, rows.size(), services_, this);
    if (services_.dialogs->Exec(dialog) != QDialog::Accepted) return;
    choice = dialog.Choice();
  }
  // The choice goes to every selected row, not just the first. There is no SetUnchanged(false) as
  // in OnRemove: FillList lowers the flag when it meets a port that is not current.
  ApplyComSet(list, rows, choice);
  FillList();
}

void TGFMain::OnApply() {
  if (!services_.messages->Ask(MessageKind::Information, LoadStr(kStrCloseBeforeApply),
                               UiMessages::Buttons::YesCancel)) {
    return;
  }
  ReloadAndShow();
}

void TGFMain::OnUndo() {
  if (!services_.messages->Ask(MessageKind::Information, LoadStr(kStrDiscardChanges),
                               UiMessages::Buttons::YesCancel)) {
    return;
  }
  // The lists are emptied first, so the load starts from nothing instead of adding to the edited
  // rows.
  session_.list().ClearLists();
  session_.LoadAndShow();
  UpdateStatusBar();
  // Must stay last: the refill during the load can lower the flag, and this call raises it again.
  SetUnchanged(true);
}

void TGFMain::OnExport() {
  if (session_.list().ports.empty()) return;
  std::filesystem::path file;
  {
    TFAskFileForm ask(TFAskFileForm::kSave | TFAskFileForm::kIni, *services_.files, this);
    // An accepted dialog with an empty file name counts as a cancel. The name is copied out
    // because the form is gone after the block.
    if (services_.dialogs->Exec(ask) != QDialog::Accepted || ask.FileName().empty()) return;
    file = ask.FileName();
  }
  ExportPorts(session_.list(), file, *services_.messages);
}

void TGFMain::OnImport() {
  std::filesystem::path file;
  {
    TFAskFileForm ask(TFAskFileForm::kIni, *services_.files, this);
    if (services_.dialogs->Exec(ask) != QDialog::Accepted || ask.FileName().empty()) return;
    file = ask.FileName();
  }
  const ImportOutcome outcome = ImportPorts(session_.list(), file, *services_.messages);
  // Runs whatever the outcome, since a partly failed import may still have changed the list. When
  // outcome.clean() is false, the flag stays as FillList leaves it.
  FillList();
  if (outcome.clean()) SetUnchanged(false);
  UpdateStatusBar();
}

// The mode action is checked before FillList runs, because FillList takes the number of texts per
// row from it and it must agree with activeView_. setChecked does not emit triggered, so this does
// not call itself again.
void TGFMain::ShowView(bool expert) {
  (expert ? m_act_expert_mode : m_act_stand_mode)->setChecked(true);
  QTreeWidget* shown = expert ? m_expert_listview : m_stand_listview;
  QTreeWidget* hidden = expert ? m_stand_listview : m_expert_listview;
  // Emptying the hidden list keeps items with outdated row indices from lingering there; it is
  // filled anew when it is shown again.
  hidden->clear();
  hidden->hide();
  shown->show();
  activeView_ = shown;
  FillList();
}

void TGFMain::OnStandardMode() {
  ShowView(false);
}

void TGFMain::OnExpertMode() {
  ShowView(true);
}

void TGFMain::OnOnlineHelp() {
  services_.desktop->Open(services_.HelpFile());
}

void TGFMain::OnAbout() {
  services_.dialogs->Exec(*aboutBox_);
}

void TGFMain::OnSecureSetting() {
  TDsList& list = session_.list();
  secureForm_->SetPort(list.secureTcpPort);
  if (services_.dialogs->Exec(*secureForm_) != QDialog::Accepted) return;
  list.secureTcpPort = secureForm_->Port();
  // The port is stored before the restart, so the new value is already in place when the service
  // starts. Without a service manager only the stored value changes.
  session_.store().WriteSecurePort(list.secureTcpPort);
  if (services_.services != nullptr) {
    services_.services->StopService(kSecureServiceName);
    services_.services->StartService(kSecureServiceName);
  }
}

}  // namespace vsp::manager::ui
