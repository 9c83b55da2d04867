// What the test bed dialog needs from the desktop, behind small interfaces so that tests drive
// every path without a person: message boxes, the folder browser, modal dialogs, the settings,
// the clock and the folder that receives saved frames.
#pragma once

#include <QDateTime>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

class QDialog;
class QSettings;
class QWidget;

namespace vsp::testbed {

class IMessageBoxes {
 public:
  enum class Icon { None, Information, Warning, Error };
  virtual ~IMessageBoxes() = default;
  // Shows a message and waits until the user has closed it. An empty caption shows the program's
  // name.
  virtual void Show(QWidget* parent, Icon icon, const QString& caption, const QString& text) = 0;
};

class IFolderBrowser {
 public:
  virtual ~IFolderBrowser() = default;
  // Lets the user choose an existing folder; nullopt when cancelled.
  virtual std::optional<QString> Browse(QWidget* parent, const QString& title) = 0;
};

class IModalRunner {
 public:
  virtual ~IModalRunner() = default;
  // Runs `dialog` modally and returns its result.
  virtual int Exec(QDialog& dialog) = 0;
};

// The desktop's own: QMessageBox, QFileDialog and QDialog::exec.
IMessageBoxes& DesktopMessageBoxes();
IFolderBrowser& DesktopFolderBrowser();
IModalRunner& DesktopModalRunner();

struct TestBedServices {
  IMessageBoxes* messages = nullptr;  // null: the desktop's
  IFolderBrowser* folders = nullptr;
  IModalRunner* modal = nullptr;
  QSettings* settings = nullptr;            // null: the user's settings of the program
  std::function<QDateTime()> clock;         // local time; empty: the system clock
  std::filesystem::path frameFolder = ".";  // where Save New Frame writes
};

// The settings the dialog reads: the password it starts with. It used to be built in; it is a
// setting now, with the same default.
inline constexpr const char* kPasswordSetting = "Connection/DefaultPassword";
inline constexpr const char* kDefaultPassword = "58205820";
QString DefaultPassword(QSettings& settings);

}  // namespace vsp::testbed
