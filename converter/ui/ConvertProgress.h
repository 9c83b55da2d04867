// The progress window of a conversion run: a message text, a bar and a Cancel button in a small
// topmost window whose caption shows the percentage done. It remembers its screen position in
// the program's settings ("Settings", "X" and "Y").
#pragma once

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <string>

#include "converter/ui/ProgressMeter.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace vsp::converter {

class CConvertProgress : public QWidget {
  Q_OBJECT

 public:
  // Control ids.
  static constexpr int kIdCancel = 10;
  static constexpr int kIdText = 11;
  static constexpr int kIdBar = 12;

  // Creates the window for `owner` at the stored position when that lies on a screen, else
  // centred on `owner`. It is shown by Show(), SetPos() and StepIt().
  CConvertProgress(QWidget* owner, const QString& caption);
  ~CConvertProgress() override;

  void SetRange(int lower, int upper);
  void SetStep(int step);
  // Setting the position or stepping shows the window if it is hidden, unless the run has
  // been cancelled.
  void SetPos(int pos);
  void StepIt();
  void SetText(const QString& text);
  // Text empty, position back to the start, cancel flag cleared.
  void Clear();
  // Cancel button or Esc: sets the cancel flag, stores the position, hides the window and
  // brings the owner to the front. The run stops before its next file.
  void Cancel();

  // Read by the run's worker thread.
  bool IsCancelled() const { return cancelled_.load(); }

  const ProgressMeter& Meter() const { return meter_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowBar();
  void UpdateCaption(bool changed);
  void StorePosition() const;
  void PlaceWindow();

  QPointer<QWidget> owner_;
  ProgressMeter meter_;
  QLabel* text_;
  QProgressBar* bar_;
  QPushButton* cancel_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace vsp::converter
