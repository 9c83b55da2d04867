// TFAskFileForm: chooses the settings file of an export (save) or an import (open). OK is
// offered once a file has been chosen.
#pragma once

#include <QDialog>

#include <filesystem>

#include "manager/ui/ManagerServices.h"

class QLabel;
class QPushButton;

namespace vsp::manager::ui {

class TFAskFileForm : public QDialog {
  Q_OBJECT

 public:
  // File mode bits.
  static constexpr int kSave = 1;  // else open
  static constexpr int kIni = 2;   // settings files (".ini")

  TFAskFileForm(int mode, FileChooser& files, QWidget* parent = nullptr);

  // The chosen file; empty until one is chosen.
  const std::filesystem::path& FileName() const { return file_; }

  void OnBrowse();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  int mode_;
  FileChooser& files_;
  std::filesystem::path file_;
  QLabel* firmname;
  QPushButton* browse_;
  QPushButton* m_okbtn;
  QPushButton* cancel_;
};

// The chooser's filter of a file mode.
QString FileFilter(int mode);
// The chosen name with the extension the mode asks for.
std::filesystem::path WithModeExtension(std::filesystem::path file, int mode);

}  // namespace vsp::manager::ui
