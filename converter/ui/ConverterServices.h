// What the converter window asks of the desktop, behind small interfaces so that tests drive
// every path without a person and without launching anything.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "converter/avi/PesToAvi.h"
#include "converter/job/MessageSink.h"

class QMessageBox;

namespace vsp::converter {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows `message` without blocking the window and calls `confirmed` once the user has
  // confirmed it.
  virtual void Show(QWidget* window, const Message& message, std::function<void()> confirmed) = 0;
  // Shows `message` and returns once it is confirmed.
  virtual void ShowAndWait(const Message& message) = 0;
  // Closes every box still shown (the window is going away); their `confirmed` is not called.
  virtual void CloseAll() {}
};

class FolderBrowser {
 public:
  virtual ~FolderBrowser() = default;
  // The folder the user chose, or nullopt when the choice was cancelled.
  virtual std::optional<QString> ChooseFolder(QWidget* window, const QString& title) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens `file` with the desktop's default handler for its kind; false when that failed.
  virtual bool Open(const std::filesystem::path& file) = 0;
};

// The text under a message box's message: the recording it is about ("File: PATH"), then the
// system's reason. The message itself keeps its text.
QString MessageDetailText(const Message& message);

// Message boxes of the desktop, shown without an owner so the window stays usable.
class QtMessageBoxes : public MessageBoxes {
 public:
  ~QtMessageBoxes() override;
  void Show(QWidget* window, const Message& message, std::function<void()> confirmed) override;
  void ShowAndWait(const Message& message) override;
  void CloseAll() override;

 private:
  QList<QPointer<QMessageBox>> shown_;
};

// The desktop's folder chooser, folders only, starting at the desktop folder.
class QtFolderBrowser : public FolderBrowser {
 public:
  std::optional<QString> ChooseFolder(QWidget* window, const QString& title) override;
};

// QDesktopServices::openUrl on the file's URL.
class QtDesktop : public Desktop {
 public:
  bool Open(const std::filesystem::path& file) override;
};

// Everything the converter window is given; empty services get the desktop's own.
struct ConverterServices {
  std::shared_ptr<MessageBoxes> messageBoxes;
  std::shared_ptr<FolderBrowser> folderBrowser;
  std::shared_ptr<Desktop> desktop;
  // The program's version string, as "1, 0, 0, 2".
  std::string fileVersion;
  // The AVI writer's limits in each run (tests lower them).
  AviLimits limits;
  // Called on the worker thread before each file is converted (tests act during a run).
  std::function<void(const std::filesystem::path&)> beforeFile;

  // Fills what is empty with the desktop's own services and the program's version.
  ConverterServices WithDefaults() const;
};

// Local file names are bytes; the window shows them as text and converts the bytes.
QString DisplayPath(const std::filesystem::path& path);

}  // namespace vsp::converter
