// TAboutBox: the program's name, version and maker, closed by its OK button.
#pragma once

#include <QDialog>

class QLabel;

namespace vsp::manager::ui {

class TAboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* productName_;
  QLabel* version_;
  QLabel* company_;
};

}  // namespace vsp::manager::ui
