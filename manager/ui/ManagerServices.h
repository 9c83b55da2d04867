// What the manager's windows ask of the desktop, behind small interfaces so that tests drive
// every path without a person: message boxes and questions, modal dialogs, the file chooser,
// opening the help page, the video-server search, the clock and the secure-connection service.
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manager/model/Messages.h"
#include "manager/model/StringTable.h"
#include "manager/ui/SearchSource.h"
#include "platform/service/ServiceManager.h"

class QDialog;
class QWidget;

namespace vsp::manager::ui {

class UiMessages : public MessageSink {
 public:
  enum class Buttons { YesNo, YesCancel };
  // Shows `text` and waits for the user's answer; true for Yes.
  virtual bool Ask(MessageKind kind, const std::string& text, Buttons buttons) = 0;
};

class DialogRunner {
 public:
  virtual ~DialogRunner() = default;
  // Shows `dialog` modally and returns its result (QDialog::Accepted or Rejected).
  virtual int Exec(QDialog& dialog) = 0;
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // The file the user chose to save to (`save`) or to open, or nullopt when cancelled.
  // `filter` is in the desktop's form ("COM Settings (*.ini);;All File (*.*)").
  virtual std::optional<std::filesystem::path> Choose(QWidget* parent, bool save,
                                                      const QString& filter) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens `file` with the desktop's default handler; false when that failed.
  virtual bool Open(const std::filesystem::path& file) = 0;
};

// Message boxes of the desktop (QMessageBox), captioned by their kind.
class QtMessages : public UiMessages {
 public:
  void Show(MessageKind kind, const std::string& text) override;
  bool Ask(MessageKind kind, const std::string& text, Buttons buttons) override;
};

class QtDialogRunner : public DialogRunner {
 public:
  int Exec(QDialog& dialog) override;
};

class QtFileChooser : public FileChooser {
 public:
  std::optional<std::filesystem::path> Choose(QWidget* parent, bool save,
                                              const QString& filter) override;
};

// QDesktopServices::openUrl on the file's URL.
class QtDesktop : public Desktop {
 public:
  bool Open(const std::filesystem::path& file) override;
};

// Milliseconds of a steady clock.
using MsClock = std::function<int64_t()>;
int64_t SteadyMs();

struct ManagerServices {
  std::shared_ptr<UiMessages> messages;
  std::shared_ptr<DialogRunner> dialogs;
  std::shared_ptr<FileChooser> files;
  std::shared_ptr<Desktop> desktop;
  // Makes the search of each Rescan.
  std::function<std::unique_ptr<SearchSource>()> searchSources;
  MsClock clock;
  // Restarts the secure-connection service after its port changed; null: not restarted.
  service::ServiceManager* services = nullptr;
  // The program's installation folder, holding "help/content.htm".
  std::filesystem::path programDirectory;

  // Fills what is empty with the desktop's own services and the system search.
  ManagerServices WithDefaults() const;
  std::filesystem::path HelpFile() const { return programDirectory / "help" / "content.htm"; }
};

QString Text(const std::string& text);  // UTF-8 to QString
QString StringText(StrId id);           // a string of the table
std::string StdText(const QString& text);

}  // namespace vsp::manager::ui
