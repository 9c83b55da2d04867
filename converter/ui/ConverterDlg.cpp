/*
 * Lets the user pick recordings from a folder and converts the selected ones on a worker thread
 * while the window stays usable. OnConvert creates an ActiveRun and starts the thread; its Worker
 * reads rows and reports results by having the window's thread make the calls, while progress and
 * the end of the run come back as queued signals. FinishRun is the one place that joins the thread
 * and drops the run, whether it ended by itself or the window is closing. The list and the pending
 * open are touched by the window's thread alone, so they need no lock.
 */
#include "converter/ui/ConverterDlg.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "converter/ui/AboutDlg.h"
#include "converter/ui/ConvertProgress.h"
#include "converter/ui/RecordingFolder.h"
#include "converter/ui/TabControl.h"
#include "converter/ui/VersionText.h"
#include "converter/ui/WindowCalls.h"

namespace vsp::converter {

namespace fs = std::filesystem;

// The state of the run under way. The window's thread creates and ends it; the worker uses it
// until the window has joined it.
struct CConverterDlg::ActiveRun {
  quint64 id = 0;
  std::unique_ptr<CPesToAvi> conv;
  std::unique_ptr<WindowCalls> calls;
  std::atomic<bool> stopping{false};   // the window is closing
  std::atomic<bool> walkEnded{false};  // the worker has left its walk
  std::thread worker;
};

// The worker's view of the window: list reads and result texts go through the window's thread,
// messages are shown there and wait for the user, the cancel flag is read directly.
class CConverterDlg::Worker final : public RunHost, public MessageSink {
 public:
  Worker(CConverterDlg* dlg, ActiveRun* run, CConvertProgress* progress,
         const ConverterServices& services)
      : dlg_(dlg), run_(run), progress_(progress), services_(services) {}

  std::optional<RunRow> NextSelectedRow(int after) override {
    std::optional<RunRow> row;
    // The lambda fills a local by reference, so Run must not return while the call could still be
    // made. A false result is treated as no further row, which ends the walk.
    if (!run_->calls->Run([&] { row = dlg_->SelectedRowAfter(after); })) return std::nullopt;
    return row;
  }
  // Either flag stops the run: one is set when this window closes, the other by the progress
  // window. Both are atomic, so no call to the window's thread is needed.
  bool StopRequested() override { return run_->stopping.load() || progress_->IsCancelled(); }
  void BeforeFile(const RunRow& row) override {
    if (services_.beforeFile) services_.beforeFile(row.path);
  }
  void FileDone(const RunRow& row, const ConvertReport& report) override {
    // The result is put in the list before the step is signalled. The signal carries the run's id
    // so that a late one can be told apart.
    run_->calls->Run([&] { dlg_->FileConverted(row, report); });
    emit dlg_->progressStep(run_->id);
  }
  void Show(const Message& message) override {
    run_->calls->Ask([boxes = services_.messageBoxes, dlg = dlg_, message](WindowCalls::Done done) {
      boxes->Show(dlg, message, std::move(done));
    });
  }

 private:
  CConverterDlg* const dlg_;
  ActiveRun* const run_;
  CConvertProgress* const progress_;
  const ConverterServices& services_;
};

CConverterDlg::CConverterDlg(ConverterServices services, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      services_(services.WithDefaults()) {
  setObjectName("CConverterDlg");
  setProperty("controlId", kIdd);
  setWindowTitle("ombconv");
  // 388 x 240 dialog units at the usual dialog font.
  resize(582, 390);

  tab_ = new CTabControl(this);
  tab_->setObjectName("m_tab");
  tab_->setProperty("controlId", kIdTab);

  auto* page = new QFrame(this);
  page->setObjectName("m_page");
  page->setFrameShape(QFrame::StyledPanel);

  folder_ = new QPushButton("Folder...", page);
  folder_->setObjectName("m_folder");
  folder_->setProperty("controlId", kIdFolder);
  convert_ = new QPushButton("Convert AVI", page);
  convert_->setObjectName("m_convert");
  convert_->setProperty("controlId", kIdConvert);
  videoAudio_ = new QRadioButton("Video/Audio", page);
  videoAudio_->setObjectName("m_videoAudio");
  videoAudio_->setProperty("controlId", kIdVideoAudio);
  videoOnly_ = new QRadioButton("Video Only", page);
  videoOnly_->setObjectName("m_videoOnly");
  videoOnly_->setProperty("controlId", kIdVideoOnly);
  audioOnly_ = new QRadioButton("Audio Only", page);
  audioOnly_->setObjectName("m_audioOnly");
  audioOnly_->setProperty("controlId", kIdAudioOnly);

  list_ = new QTreeWidget(page);
  list_->setObjectName("m_fileList");
  list_->setProperty("controlId", kIdFileList);
  list_->setColumnCount(2);
  list_->setHeaderLabels({"File Path", "Convert Results"});
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Row numbers steer the worker's walk, so rows must keep their order while a run is under way.
  list_->setSortingEnabled(false);
  list_->setExpandsOnDoubleClick(false);
  list_->header()->setSectionsClickable(false);
  list_->header()->setSectionsMovable(false);
  list_->header()->setStretchLastSection(false);
  list_->setColumnWidth(0, 340);
  list_->setColumnWidth(1, 99);
  // The selection stays visible when the list has no focus.
  QPalette palette = list_->palette();
  for (const auto role : {QPalette::Highlight, QPalette::HighlightedText}) {
    palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
  }
  list_->setPalette(palette);

  unusedBar_ = new QProgressBar(page);
  unusedBar_->setObjectName("m_progress");
  unusedBar_->setProperty("controlId", kIdProgress);
  unusedBar_->hide();

  auto* controls = new QHBoxLayout;
  controls->addWidget(folder_);
  controls->addSpacing(12);
  controls->addWidget(videoAudio_);
  controls->addWidget(videoOnly_);
  controls->addWidget(audioOnly_);
  controls->addStretch(1);
  controls->addWidget(convert_);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->addLayout(controls);
  pageLayout->addWidget(list_, 1);
  pageLayout->addWidget(unusedBar_);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->addWidget(tab_, 0, Qt::AlignLeft);
  layout->addWidget(page, 1);

  connect(folder_, &QPushButton::clicked, this, &CConverterDlg::OnFolder);
  connect(convert_, &QPushButton::clicked, this, &CConverterDlg::OnConvert);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnDoubleClick(); });
  // progressStep and runEnded are emitted on the worker's thread; queuing them makes the slots run
  // on this one, where widgets may be touched.
  connect(this, &CConverterDlg::progressStep, this, &CConverterDlg::OnProgressStep,
          Qt::QueuedConnection);
  connect(this, &CConverterDlg::runEnded, this, &CConverterDlg::OnRunEnded, Qt::QueuedConnection);
  // Alt+Space opens the system menu, as the title bar's menu would.
  auto* systemMenu = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
  connect(systemMenu, &QShortcut::activated, this,
          [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });

  // Window set-up: icon, the tab and its controls, the columns, the mode, the title.
  setWindowIcon(ConverterIcon());
  tab_->InsertTab(0, "Convert AVI");
  for (QWidget* w : std::initializer_list<QWidget*>{folder_, convert_, videoAudio_, videoOnly_,
                                                    audioOnly_, list_}) {
    tab_->AddControl(0, w);
  }
  videoAudio_->setChecked(true);
  tab_->SelectTab(0);
  versionText_ = VersionTextOf(services_.fileVersion);
  setWindowTitle(QString::fromStdString(TitleWithVersion("ombconv", versionText_)));
}

CConverterDlg::~CConverterDlg() {
  // After done() this finds no run and returns at once; it matters when the dialog is destroyed
  // without having been closed.
  FinishRun(true);
  delete progress_.data();
}

void CConverterDlg::done(int result) {
  FinishRun(true);
  if (progress_) progress_->hide();
  QDialog::done(result);
}

void CConverterDlg::OnFolder() {
  const std::optional<QString> folder =
      services_.folderBrowser->ChooseFolder(this, kTextOpenFolder);
  if (!folder) return;
  const FolderListing listing = ListRecordings(QFile::encodeName(*folder).toStdString());
  list_->clear();
  QList<QTreeWidgetItem*> rows;
  for (const fs::path& path : listing.recordings) {
    auto* item = new QTreeWidgetItem({DisplayPath(path), QString()});
    // The path's own bytes are kept beside the display text, so a name that does not convert
    // cleanly to text still leads to the right file.
    item->setData(0, Qt::UserRole, QByteArray::fromStdString(path.native()));
    rows.append(item);
  }
  list_->addTopLevelItems(rows);
  update();
  if (!listing.error.empty()) {
    services_.messageBoxes->Show(
        this, {Severity::Warning, "Warning", kTextFolderUnreadable, listing.error, {}}, [] {});
  }
}

void CConverterDlg::OnConvert() {
  mode_ = ModeOfButtons(videoAudio_->isChecked(), videoOnly_->isChecked(), audioOnly_->isChecked(),
                        mode_);
  // A worker that has left its walk is done: end its run now rather than lose this press.
  if (run_ && run_->walkEnded.load()) FinishRun(false);
  const bool starting = run_ == nullptr;
  if (starting) {
    run_ = std::make_unique<ActiveRun>();
    // Ids grow by one per run: if run 3 is ended by the check above, its queued runEnded arrives
    // while run 4 is active and is ignored.
    run_->id = ++lastRun_;
    // The mode is fixed for the run here; buttons changed later count for the next run only.
    run_->conv = std::make_unique<CPesToAvi>(VideoModeOf(mode_), AudioModeOf(mode_));
    run_->conv->SetLimits(services_.limits);
    run_->calls = std::make_unique<WindowCalls>([this](std::function<void()> call) {
      QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
    });
  }
  const int selected = int(list_->selectedItems().size());
  if (!progress_) progress_ = new CConvertProgress(this, kTextProgressCaption);
  progress_->SetRange(0, selected);
  progress_->SetStep(1);
  progress_->SetText(kTextTransferring);
  if (!starting) return;
  // With no row selected the worker still starts, finds nothing to do and ends through the same
  // path, without the window being shown here.
  if (selected > 0) progress_->show();
  // The worker gets plain pointers copied now, so it never reads the dialog's run_ or progress_,
  // which this thread may change. Both objects outlive it because FinishRun joins it first.
  ActiveRun* run = run_.get();
  CConvertProgress* progress = progress_;
  run->worker = std::thread([this, run, progress] {
    Worker worker(this, run, progress, services_);
    RunConversions(*run->conv, worker, worker);
    // Set before the signal: from here on the worker waits for nothing, so OnConvert may join it
    // without a deadlock.
    run->walkEnded.store(true);
    emit runEnded(run->id);
  });
}

void CConverterDlg::OnDoubleClick() {
  // The run is started before arming, since OnConvert may finish an older run and RunEnded would
  // use up the recording. The new run's results are handled on this thread, so none can slip in
  // between.
  OnConvert();
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = list_->topLevelItem(i);
    if (item->isSelected()) {
      pendingOpen_.Arm(PathOf(item));
      break;
    }
  }
  update();
}

bool CConverterDlg::OnSysCommand(unsigned id) {
  if (id >= 0x10 && id <= 0x1F) {
    CAboutDlg about(this);
    about.exec();
    return true;
  }
  if (id == kScMinimize) {
    showMinimized();
    return true;
  }
  if (id == kScClose) {
    close();
    return true;
  }
  return false;
}

void CConverterDlg::contextMenuEvent(QContextMenuEvent* event) {
  ShowSystemMenu(event->globalPos());
}

void CConverterDlg::ShowSystemMenu(const QPoint& at) {
  QMenu menu(this);
  menu.setObjectName("m_systemMenu");
  menu.addAction("Mi&nimize")->setData(kScMinimize);
  menu.addAction("&Close")->setData(kScClose);
  const QString about = QString::fromUtf8(kTextAboutMenu);
  if (!about.isEmpty()) {
    menu.addSeparator();
    menu.addAction(about)->setData(kIdmAboutBox);
  }
  if (const QAction* chosen = menu.exec(at)) OnSysCommand(chosen->data().toUInt());
}

void CConverterDlg::OnProgressStep(quint64 run) {
  // A step still queued when its run was ended carries an older id and must not move the next
  // run's bar.
  if (run_ && run_->id == run && progress_) progress_->StepIt();
}

void CConverterDlg::OnRunEnded(quint64 run) {
  if (run_ && run_->id == run) FinishRun(false);
}

void CConverterDlg::FinishRun(bool closing) {
  if (!run_) return;
  if (closing) {
    // Wake the worker wherever it waits for this thread; it stops before its next file.
    run_->stopping.store(true);
    run_->calls->Close();
    services_.messageBoxes->CloseAll();
  }
  // Unless the window is closing, the worker must already have left its walk; otherwise this would
  // wait for a worker that waits for this thread.
  if (run_->worker.joinable()) run_->worker.join();
  // Read before Clear resets the flag, as the decision to open an AVI file depends on it.
  const bool cancelled = progress_ && progress_->IsCancelled();
  if (progress_) {
    progress_->Clear();
    progress_->hide();
  }
  run_.reset();
  // Closing counts as cancelled, so no file is opened on the way out.
  const std::optional<fs::path> avi = pendingOpen_.RunEnded(cancelled || closing);
  if (avi) OpenAvi(*avi);
}

std::optional<RunRow> CConverterDlg::SelectedRowAfter(int after) const {
  // -1 starts at row 0 and 4 starts at row 5; max keeps a smaller value from giving a negative
  // row.
  for (int i = std::max(after + 1, 0); i < list_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = list_->topLevelItem(i);
    if (item->isSelected()) return RunRow{i, PathOf(item)};
  }
  return std::nullopt;
}

void CConverterDlg::FileConverted(const RunRow& row, const ConvertReport& report) {
  if (const std::optional<std::string> text = ResultTextOf(report.status)) {
    if (QTreeWidgetItem* item = ItemOf(row)) item->setText(1, QString::fromStdString(*text));
  }
  // Called for every outcome, also one that leaves the row's text alone, so that a refused or
  // failed file disarms the pending open.
  if (const std::optional<fs::path> avi = pendingOpen_.FileDone(row.path, report)) OpenAvi(*avi);
}

QTreeWidgetItem* CConverterDlg::ItemOf(const RunRow& row) const {
  // The list may have been refilled during the run: the result goes to the row that names the
  // recording, or nowhere.
  if (row.index >= 0 && row.index < list_->topLevelItemCount()) {
    QTreeWidgetItem* item = list_->topLevelItem(row.index);
    if (PathOf(item) == row.path) return item;
  }
  // The same index may hold another recording after a refill, so the path decides. A recording
  // read at row 2 and now at row 5 is found here.
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    if (PathOf(item) == row.path) return item;
  }
  return nullptr;
}

fs::path CConverterDlg::PathOf(const QTreeWidgetItem* item) {
  // Rows made by OnFolder carry the raw path; an item without it falls back to its text, encoded
  // as a file name.
  const QByteArray raw = item->data(0, Qt::UserRole).toByteArray();
  if (!raw.isEmpty()) return fs::path(raw.toStdString());
  return fs::path(QFile::encodeName(item->text(0)).toStdString());
}

void CConverterDlg::OpenAvi(const fs::path& avi) {
  // A failure is only logged, so it does not disturb a run still under way.
  if (!services_.desktop->Open(avi)) {
    qWarning("ombconv: the desktop could not open %s", avi.c_str());
  }
  update();
}

}  // namespace vsp::converter
