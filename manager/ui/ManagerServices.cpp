/*
 * Implements the desktop services with Qt: message boxes, modal dialogs, the desktop's file
 * chooser and the default handler for a file. WithDefaults puts them together with the system
 * search and the steady clock, filling just the members a caller left empty, so one service can be
 * replaced and the rest kept. Text and StdText carry strings between the UTF-8 of the model and
 * Qt's QString, and the message boxes depend on them.
 */
#include "manager/ui/ManagerServices.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include <chrono>

#include "manager/model/StringTable.h"

namespace vsp::manager::ui {
namespace {

QMessageBox::Icon IconOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::Information:
      return QMessageBox::Information;
    case MessageKind::Warning:
      return QMessageBox::Warning;
    case MessageKind::Error:
      return QMessageBox::Critical;
  }
  // Reached only by a value outside the enumeration. With no default case, a compiler can warn
  // when a kind is left out above.
  return QMessageBox::NoIcon;
}

QString CaptionOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::Information:
      return QStringLiteral("Information");
    case MessageKind::Warning:
      return QStringLiteral("Warning");
    case MessageKind::Error:
      return QStringLiteral("Error");
  }
  return {};
}

// The texts break lines with "\n\r\n"; a box needs only the "\n".
QString BoxText(const std::string& text) {
  QString shown = Text(text);
  shown.remove(QLatin1Char('\r'));
  return shown;
}

}  // namespace

void QtMessages::Show(MessageKind kind, const std::string& text) {
  QMessageBox box(IconOf(kind), CaptionOf(kind), BoxText(text), QMessageBox::Ok);
  box.exec();
}

bool QtMessages::Ask(MessageKind kind, const std::string& text, Buttons buttons) {
  const QMessageBox::StandardButton no =
      buttons == Buttons::YesNo ? QMessageBox::No : QMessageBox::Cancel;
  QMessageBox box(IconOf(kind), CaptionOf(kind), BoxText(text), QMessageBox::Yes | no);
  box.setDefaultButton(QMessageBox::Yes);
  // Any other way out of the box, closing it included, counts as a refusal.
  return box.exec() == QMessageBox::Yes;
}

int QtDialogRunner::Exec(QDialog& dialog) {
  return dialog.exec();
}

std::optional<std::filesystem::path> QtFileChooser::Choose(QWidget* parent, bool save,
                                                           const QString& filter) {
  // The desktop's dialogs ask before overwriting and only accept existing folders (and, when
  // opening, existing files).
  const QString file = save ? QFileDialog::getSaveFileName(parent, QString(), QString(), filter)
                            : QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
  // Qt reports a cancelled dialog as an empty name.
  if (file.isEmpty()) return std::nullopt;
  // encodeName gives the bytes the file system uses, so names beyond ASCII survive; Open goes the
  // other way with decodeName.
  return std::filesystem::path(QFile::encodeName(file).toStdString());
}

bool QtDesktop::Open(const std::filesystem::path& file) {
  return QDesktopServices::openUrl(
      QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(file.native()))));
}

int64_t SteadyMs() {
  // The epoch of a steady clock is arbitrary, so only differences between two readings mean
  // anything; changes of the wall clock do not disturb them.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ManagerServices ManagerServices::WithDefaults() const {
  // Works on a copy: the caller's set keeps its empty members, and services already set are
  // shared, not duplicated.
  ManagerServices s = *this;
  if (!s.messages) s.messages = std::make_shared<QtMessages>();
  if (!s.dialogs) s.dialogs = std::make_shared<QtDialogRunner>();
  if (!s.files) s.files = std::make_shared<QtFileChooser>();
  if (!s.desktop) s.desktop = std::make_shared<QtDesktop>();
  if (!s.searchSources) s.searchSources = MakeSystemSearchSource;
  if (!s.clock) s.clock = SteadyMs;
  return s;
}

QString Text(const std::string& text) {
  // The length is passed along, so a zero byte inside the text does not cut it short.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString StringText(StrId id) {
  return Text(LoadStr(id));
}

std::string StdText(const QString& text) {
  return text.toUtf8().toStdString();
}

}  // namespace vsp::manager::ui
