/*
 * Runs the apply worker behind a modal dialog. RunModal stores the worker and the cancel event and
 * enters the dialog's event loop; the show event starts the timer and resumes the worker, and the
 * timer copies the progress into the widgets until the worker has ended. closing_ blocks every
 * other way of closing, so the worker does not outlive the dialog's loop.
 */
#include "manager/ui/LoadForm.h"

#include <algorithm>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vsp::manager::ui {
namespace {

constexpr int kTickMs = 50;
constexpr int kLingerMs = 500;  // the window stays this long at 100

}  // namespace

TLoadForm::TLoadForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      windowThread_(std::this_thread::get_id()) {
  setObjectName("LoadForm");
  setWindowTitle("Processing");
  setModal(true);
  auto* wait = new QLabel("Please wait ...", this);
  wait->setObjectName("Label1");
  m_load_step = new QProgressBar(this);
  m_load_step->setObjectName("m_load_step");
  m_load_step->setRange(0, 100);
  m_load_step->setTextVisible(false);
  m_step = new QLabel(this);
  m_step->setObjectName("m_step");
  Button1 = new QPushButton("Cancel", this);
  Button1->setObjectName("Button1");
  m_load_timer = new QTimer(this);
  m_load_timer->setObjectName("m_load_timer");
  m_load_timer->setInterval(kTickMs);
  connect(m_load_timer, &QTimer::timeout, this, &TLoadForm::OnTimer);
  connect(Button1, &QPushButton::clicked, this, &TLoadForm::OnCancel);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(wait);
  layout->addWidget(m_load_step);
  layout->addWidget(m_step);
  layout->addLayout(buttons);
  setFixedSize(340, sizeHint().height());
}

// A blocking queued call to the caller's own thread would deadlock, so that case runs directly.
// Capturing `call` by reference works because the worker waits until it has run.
void TLoadForm::Synchronize(const std::function<void()>& call) {
  if (std::this_thread::get_id() == windowThread_) {
    call();
    return;
  }
  QMetaObject::invokeMethod(
      this, [&call] { call(); }, Qt::BlockingQueuedConnection);
}

void TLoadForm::SetProgress(int percent) {
  progress_ = percent;
  emit progressChanged(percent);
}

// Both references are only borrowed for the duration of exec(). They are set before it because
// showEvent resumes the worker through worker_.
void TLoadForm::RunModal(TAddComThread& worker, process::Event& cancel) {
  worker_ = &worker;
  cancel_ = &cancel;
  closing_ = false;
  doneSince_.invalidate();
  SetProgress(0);
  exec();
  // The window closes only once the worker has ended; nothing of it is left to service.
  worker_ = nullptr;
  cancel_ = nullptr;
}

void TLoadForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The timer check keeps a repeated show event from resuming the worker twice.
  if (worker_ != nullptr && !m_load_timer->isActive()) {
    OnTimer();
    m_load_timer->start();
    worker_->Resume();
  }
}

void TLoadForm::OnTimer() {
  m_step->setText(QStringLiteral("processing ... %1%").arg(progress_));
  m_load_step->setValue(std::clamp(progress_, 0, 100));
  if (worker_ == nullptr) return;
  // At 100 the worker may still hand over its last calls: the window waits for its end.
  if (progress_ >= 100 || worker_->Finished()) {
    if (!doneSince_.isValid()) doneSince_.start();
    if (doneSince_.elapsed() >= kLingerMs && worker_->Finished()) {
      m_load_timer->stop();
      // Set before done(), so that closeEvent and reject no longer refuse.
      closing_ = true;
      done(QDialog::Accepted);
    }
  }
}

void TLoadForm::OnCancel() {
  if (cancel_ != nullptr) cancel_->Set();
}

void TLoadForm::closeEvent(QCloseEvent* event) {
  if (!closing_) event->ignore();
}

void TLoadForm::reject() {
  if (closing_) QDialog::reject();
}

}  // namespace vsp::manager::ui
