// TLoadForm: the modal progress window of an apply. It runs the apply worker, carries out the
// worker's hand-over calls on the window's thread, shows the progress every 50 ms and closes
// itself half a second after the worker has reached 100. Cancel only signals the cancel event
// (a running device setup ends); the window has no close box.
#pragma once

#include <QDialog>
#include <QElapsedTimer>

#include <thread>

#include "manager/apply/AddComThread.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace vsp::manager::ui {

class TLoadForm : public QDialog, public ProgressWindow {
  Q_OBJECT

 public:
  explicit TLoadForm(QWidget* parent = nullptr);

  // From the worker: runs `call` on the window's thread and returns once it has run.
  void Synchronize(const std::function<void()>& call) override;
  void SetProgress(int percent) override;
  // Shows the window modally until the worker has ended and the window has closed itself.
  void RunModal(TAddComThread& worker, process::Event& cancel) override;

  int progress() const { return progress_; }

 signals:
  // Each new progress value, on the window's thread.
  void progressChanged(int percent);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;  // Esc does not close it

 private:
  void OnTimer();
  void OnCancel();

  QProgressBar* m_load_step;
  QLabel* m_step;
  QPushButton* Button1;
  QTimer* m_load_timer;
  TAddComThread* worker_ = nullptr;
  process::Event* cancel_ = nullptr;
  std::thread::id windowThread_;
  int progress_ = 0;
  QElapsedTimer doneSince_;
  bool closing_ = false;
};

}  // namespace vsp::manager::ui
