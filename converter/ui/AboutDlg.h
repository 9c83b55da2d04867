// The converter's about box and its program icon.
#pragma once

#include <QDialog>
#include <QIcon>

namespace vsp::converter {

// The program icon (drawn, so the program needs no image files).
QIcon ConverterIcon();

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kIdd = 100;
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace vsp::converter
