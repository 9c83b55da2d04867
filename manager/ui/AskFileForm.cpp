/*
 * Lets the user pick one path through the FileChooser passed in and keeps it in file_ for the
 * caller; nothing is read or written on disk here. The mode bits act on both sides of a pick:
 * FileFilter builds the filter handed to the chooser, and WithModeExtension sets the suffix of
 * what comes back. OnBrowse sets file_, and OK is enabled only while that path is not empty.
 */
#include "manager/ui/AskFileForm.h"

#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vsp::manager::ui {
namespace {

constexpr int kNameWidth = 241;  // pixels the chosen name is shortened to

}  // namespace

QString FileFilter(int mode) {
  QString filter;
  // Qt separates filters with ";;", so this entry ends in it and the all-files entry can follow.
  // Mode 3 (save and ini) gives both entries, mode 1 only the last.
  if (mode & TFAskFileForm::kIni) filter = QStringLiteral("COM Settings (*.ini);;");
  return filter + QStringLiteral("All File (*.*)");
}

std::filesystem::path WithModeExtension(std::filesystem::path file, int mode) {
  // The last suffix is replaced or a missing one added: "ports.txt" and "ports" both become
  // "ports.ini".
  if (mode & TFAskFileForm::kIni) file.replace_extension(".ini");
  return file;
}

TFAskFileForm::TFAskFileForm(int mode, FileChooser& files, QWidget* parent)
    : QDialog(parent), mode_(mode), files_(files) {
  setObjectName("FAskFileForm");
  setWindowTitle("Select File");
  auto* group = new QGroupBox("Select File", this);
  group->setObjectName("GroupBox1");
  auto* label = new QLabel("File Name:", group);
  firmname = new QLabel(group);
  firmname->setObjectName("firmname");
  firmname->setFixedWidth(kNameWidth);
  firmname->setFrameShape(QFrame::StyledPanel);
  browse_ = new QPushButton("Browse", group);
  browse_->setObjectName("Browse");
  m_okbtn = new QPushButton("OK", this);
  m_okbtn->setObjectName("m_okbtn");
  m_okbtn->setDefault(true);
  cancel_ = new QPushButton("Cancel", this);
  cancel_->setObjectName("Cancel");
  connect(browse_, &QPushButton::clicked, this, &TFAskFileForm::OnBrowse);
  connect(m_okbtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  auto* row = new QHBoxLayout(group);
  row->addWidget(label);
  row->addWidget(firmname);
  row->addWidget(browse_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_okbtn);
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);
}

void TFAskFileForm::showEvent(QShowEvent* event) {
  // A dialog shown again keeps its earlier pick, so OK follows file_ rather than starting
  // disabled.
  m_okbtn->setEnabled(!file_.empty());
  QDialog::showEvent(event);
}

void TFAskFileForm::OnBrowse() {
  const std::optional<std::filesystem::path> chosen =
      files_.Choose(this, (mode_ & kSave) != 0, FileFilter(mode_));
  // A cancelled chooser leaves the earlier pick, its label and the state of OK as they were.
  if (!chosen || chosen->empty()) return;
  file_ = WithModeExtension(*chosen, mode_);
  const QString name = QFile::decodeName(QByteArray::fromStdString(file_.native()));
  // The text gets 4 pixels less than the label's fixed width. Cutting in the middle keeps the end
  // of the file name visible, and the tooltip has the full path.
  firmname->setText(firmname->fontMetrics().elidedText(name, Qt::ElideMiddle, kNameWidth - 4));
  firmname->setToolTip(name);
  m_okbtn->setEnabled(true);
}

}  // namespace vsp::manager::ui
