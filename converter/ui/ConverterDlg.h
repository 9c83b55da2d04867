// The converter's window: a folder's ".pes" recordings in a list, the conversion mode, and
// conversion runs over the selected rows on a worker thread with a progress window.
#pragma once

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "converter/job/ConvertFile.h"
#include "converter/ui/ConversionRun.h"
#include "converter/ui/ConvertProgress.h"
#include "converter/ui/ConverterServices.h"

class QPushButton;
class QRadioButton;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace vsp::converter {

class CTabControl;
class WindowCalls;

// The window's texts.
inline constexpr const char* kTextProgressCaption = "Progress";
inline constexpr const char* kTextTransferring = "Convert PES To AVI Files\n\nTransfering....";
inline constexpr const char* kTextOpenFolder = "Open Folder ";
inline constexpr const char* kTextFolderUnreadable = "Couldn't read the folder!";
inline constexpr const char* kTextAboutMenu = "關於 Utility(&A)...";

class CConverterDlg : public QDialog {
  Q_OBJECT

 public:
  // Resource and control ids.
  static constexpr int kIdd = 102;
  static constexpr int kIdTab = 1005;
  static constexpr int kIdFolder = 1008;
  static constexpr int kIdConvert = 1012;
  static constexpr int kIdVideoAudio = 1013;
  static constexpr int kIdVideoOnly = 1014;
  static constexpr int kIdAudioOnly = 1015;
  static constexpr int kIdFileList = 1033;
  static constexpr int kIdProgress = 1035;
  static constexpr int kIdIcon = 128;
  // System commands: the about entry (any of 0x10 to 0x1F opens it), minimize and close.
  static constexpr unsigned kIdmAboutBox = 0x10;
  static constexpr unsigned kScMinimize = 0xF020;
  static constexpr unsigned kScClose = 0xF060;

  explicit CConverterDlg(ConverterServices services = {}, QWidget* parent = nullptr);
  // Stops a run first: the worker is woken and waited for before anything it uses goes.
  ~CConverterDlg() override;

  // "Folder...": lists the chosen folder's recordings, replacing the list.
  void OnFolder();
  // "Convert AVI": starts a run over the selected rows; during a run only the progress
  // window's range is set again from the rows selected now.
  void OnConvert();
  // Double click on a row: a run as "Convert AVI", and the first selected row's AVI file is
  // opened with the desktop's handler once the run has written it.
  void OnDoubleClick();
  // A system command: 0x10 to 0x1F open the about box. False for a command not handled here.
  bool OnSysCommand(unsigned id);

  bool IsRunning() const { return run_ != nullptr; }
  ConvertMode Mode() const { return mode_; }
  // The progress window (created by the first run).
  CConvertProgress* Progress() const { return progress_; }
  QTreeWidget* FileList() const { return list_; }
  CTabControl* TabControl() const { return tab_; }

  // Ends the dialog after stopping a run.
  void done(int result) override;

 signals:
  // Emitted by the worker after each file: the progress window advances one step.
  void progressStep(quint64 run);
  // Emitted by the worker when it has walked all rows or stopped.
  void runEnded(quint64 run);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  struct ActiveRun;
  class Worker;

  void ShowSystemMenu(const QPoint& at);
  void OnProgressStep(quint64 run);
  void OnRunEnded(quint64 run);
  // Ends the run: waits for the worker (waking it first when the window is closing), clears and
  // hides the progress window and discards the conversion object.
  void FinishRun(bool closing);

  // Window-thread side of the worker's calls.
  std::optional<RunRow> SelectedRowAfter(int after) const;
  void FileConverted(const RunRow& row, const ConvertReport& report);
  QTreeWidgetItem* ItemOf(const RunRow& row) const;
  static std::filesystem::path PathOf(const QTreeWidgetItem* item);
  void OpenAvi(const std::filesystem::path& avi);

  ConverterServices services_;
  CTabControl* tab_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* folder_ = nullptr;
  QPushButton* convert_ = nullptr;
  QRadioButton* videoAudio_ = nullptr;
  QRadioButton* videoOnly_ = nullptr;
  QRadioButton* audioOnly_ = nullptr;
  QProgressBar* unusedBar_ = nullptr;
  std::string versionText_;

  ConvertMode mode_ = ConvertMode::VideoAudio;
  QPointer<CConvertProgress> progress_;
  std::unique_ptr<ActiveRun> run_;
  quint64 lastRun_ = 0;
  PendingOpen pendingOpen_;
};

}  // namespace vsp::converter
