/*
 * Implements the converter's service interfaces with Qt dialogs and the desktop's URL opener.
 * WithDefaults puts these implementations into the slots a caller left empty. Both ways of showing
 * a message build their box through MakeBox; the non-blocking one also records it in shown_, from
 * which CloseAll and the destructor delete the boxes still open.
 */
#include "converter/ui/ConverterServices.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include "converter/ui/VersionText.h"

namespace vsp::converter {

namespace {

QMessageBox* MakeBox(const Message& message) {
  const QMessageBox::Icon icon = message.severity == Severity::Error     ? QMessageBox::Critical
                                 : message.severity == Severity::Warning ? QMessageBox::Warning
                                                                         : QMessageBox::Information;
  auto* box = new QMessageBox(icon, QString::fromStdString(message.caption),
                              QString::fromStdString(message.text), QMessageBox::Ok);
  const QString detail = MessageDetailText(message);
  if (!detail.isEmpty()) box->setInformativeText(detail);
  return box;
}

}  // namespace

// With both a file and a detail this gives two lines, with one of them a single line. With neither
// it is empty, and MakeBox then sets no informative text.
QString MessageDetailText(const Message& message) {
  QStringList lines;
  if (!message.file.empty()) lines << "File: " + QString::fromStdString(message.file.string());
  if (!message.detail.empty()) lines << QString::fromStdString(message.detail);
  return lines.join('\n');
}

QtMessageBoxes::~QtMessageBoxes() {
  CloseAll();
}

void QtMessageBoxes::Show(QWidget* window, const Message& message,
                          std::function<void()> confirmed) {
  (void)window;
  QMessageBox* box = MakeBox(message);
  // The box deletes itself when closed, so its QPointer in shown_ turns null without further
  // bookkeeping.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  // finished comes however the box is closed, Esc included, so that counts as confirming too.
  // `confirmed` is called unchecked and must not be empty.
  QObject::connect(box, &QMessageBox::finished, box,
                   [confirmed = std::move(confirmed)](int) { confirmed(); });
  // Entries of boxes already closed are dropped here, so the list does not grow with each message.
  shown_.removeIf([](const QPointer<QMessageBox>& b) { return b.isNull(); });
  shown_.append(box);
  box->show();
}

void QtMessageBoxes::ShowAndWait(const Message& message) {
  std::unique_ptr<QMessageBox> box(MakeBox(message));
  box->exec();
}

void QtMessageBoxes::CloseAll() {
  for (const QPointer<QMessageBox>& box : std::as_const(shown_)) {
    if (!box) continue;
    // Cut the connections first, so that deleting the box cannot end in a call of `confirmed`.
    box->disconnect();
    delete box.data();
  }
  shown_.clear();
}

std::optional<QString> QtFolderBrowser::ChooseFolder(QWidget* window, const QString& title) {
  (void)window;
  const QString start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  const QString folder = QFileDialog::getExistingDirectory(
      nullptr, title, start, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  // The dialog returns an empty string when cancelled.
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}

bool QtDesktop::Open(const std::filesystem::path& file) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(DisplayPath(file)));
}

ConverterServices ConverterServices::WithDefaults() const {
  // Works on a copy: the caller's struct stays as it is, while services already set are shared
  // with it.
  ConverterServices s = *this;
  if (!s.messageBoxes) s.messageBoxes = std::make_shared<QtMessageBoxes>();
  if (!s.folderBrowser) s.folderBrowser = std::make_shared<QtFolderBrowser>();
  if (!s.desktop) s.desktop = std::make_shared<QtDesktop>();
  if (s.fileVersion.empty()) s.fileVersion = kFileVersion;
  return s;
}

QString DisplayPath(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

}  // namespace vsp::converter
