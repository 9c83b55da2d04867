/*
 * Supplies the Qt versions of the dialog's services, and the starting password from the settings.
 * Each accessor returns one shared object behind its interface, so callers hold a reference and
 * own nothing. The objects keep no state between calls; what a call needs comes in as arguments.
 */
#include "testbed/dialog/DialogServices.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>

namespace vsp::testbed {

namespace {

class MessageBoxes : public IMessageBoxes {
 public:
  void Show(QWidget* parent, Icon icon, const QString& caption, const QString& text) override {
    QMessageBox box(parent);
    box.setWindowTitle(caption.isEmpty() ? QApplication::applicationName() : caption);
    box.setText(text);
    switch (icon) {
      case Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
      case Icon::Information:
        box.setIcon(QMessageBox::Information);
        break;
      case Icon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
      case Icon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    // Blocks in a nested event loop until the box is closed, which is why the box can live on the
    // stack.
    box.exec();
  }
};

class FolderBrowser : public IFolderBrowser {
 public:
  std::optional<QString> Browse(QWidget* parent, const QString& title) override {
    // Folders only, of the file system, with a field to type a path into.
    const QString folder = QFileDialog::getExistingDirectory(
        parent, title, QString(), QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // Qt reports a cancelled dialog as an empty string; callers get nullopt instead and need not
    // know that.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
  }
};

class ModalRunner : public IModalRunner {
 public:
  int Exec(QDialog& dialog) override { return dialog.exec(); }
};

}  // namespace

IMessageBoxes& DesktopMessageBoxes() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that store it.
  static MessageBoxes boxes;
  return boxes;
}

IFolderBrowser& DesktopFolderBrowser() {
  static FolderBrowser browser;
  return browser;
}

IModalRunner& DesktopModalRunner() {
  static ModalRunner runner;
  return runner;
}

QString DefaultPassword(QSettings& settings) {
  // The built-in default applies only while the key is absent; reading it does not write it to the
  // settings.
  return settings.value(kPasswordSetting, QString(kDefaultPassword)).toString();
}

}  // namespace vsp::testbed
