/*
 * Shows how far a run has come and carries the user's wish to stop it. The meter holds the range,
 * position and caption; changes of range and position go to the meter first and are then copied to
 * the bar and the title. Cancel sets an atomic flag and hides the window, and the worker reads
 * that flag from its own thread. Clear resets the window, so one object can serve several runs.
 */
#include "converter/ui/ConvertProgress.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

namespace vsp::converter {

namespace {

constexpr int kWidth = 390;
constexpr int kHeight = 130;

}  // namespace

CConvertProgress::CConvertProgress(QWidget* owner, const QString& caption)
    : QWidget(owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
      owner_(owner),
      meter_(caption.toStdString()) {
  setObjectName("CConvertProgress");
  setWindowTitle(caption);
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::BusyCursor);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);

  text_ = new QLabel(this);
  text_->setObjectName("m_text");
  text_->setProperty("controlId", kIdText);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("m_bar");
  bar_->setProperty("controlId", kIdBar);
  bar_->setTextVisible(false);  // a smooth bar, without a figure on it
  bar_->setRange(meter_.Lower(), meter_.Upper());
  bar_->setValue(meter_.Pos());
  cancel_ = new QPushButton(" Cancel ", this);
  cancel_->setObjectName("m_cancel");
  cancel_->setProperty("controlId", kIdCancel);
  // The window has a busy cursor; the button sets its own to show that it can be pressed.
  cancel_->setCursor(Qt::ArrowCursor);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->addWidget(text_, 1);
  layout->addWidget(bar_);
  layout->addWidget(cancel_, 0, Qt::AlignHCenter);
  connect(cancel_, &QPushButton::clicked, this, &CConvertProgress::Cancel);

  PlaceWindow();
}

CConvertProgress::~CConvertProgress() {
  // The position is saved here as well as in Cancel, so it is kept even when no run was cancelled.
  StorePosition();
}

void CConvertProgress::PlaceWindow() {
  QSettings settings;
  settings.beginGroup("Settings");
  bool xOk = false, yOk = false;
  const int x = settings.value("X").toInt(&xOk);
  const int y = settings.value("Y").toInt(&yOk);
  settings.endGroup();
  // toInt reports false for a missing or non-numeric value, so both numbers must be readable
  // before the stored place counts.
  if (xOk && yOk) {
    // Only a position whose whole window lies on one screen is taken.
    const QRect wanted(x, y, kWidth, kHeight);
    for (const QScreen* screen : QGuiApplication::screens()) {
      if (screen->geometry().contains(wanted)) {
        move(x, y);
        return;
      }
    }
  }
  QRect around;
  if (owner_ && owner_->isVisible()) {
    around = owner_->frameGeometry();
  } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    around = screen->availableGeometry();
  }
  // Half the size is taken off the centre: the top left corner lies 195 to the left of it and 65
  // above.
  if (around.isValid()) move(around.center() - QPoint(kWidth / 2, kHeight / 2));
}

void CConvertProgress::StorePosition() const {
  QSettings settings;
  settings.beginGroup("Settings");
  settings.setValue("X", pos().x());
  settings.setValue("Y", pos().y());
  settings.endGroup();
}

void CConvertProgress::SetRange(int lower, int upper) {
  const bool changed = meter_.SetRange(lower, upper);
  // An upper end below the lower one is raised to it: (5, 2) gives the bar the range 5 to 5.
  bar_->setRange(lower, upper > lower ? upper : lower);
  bar_->setValue(meter_.Pos());
  UpdateCaption(changed);
}

void CConvertProgress::SetStep(int step) {
  meter_.SetStep(step);
}

void CConvertProgress::SetPos(int pos) {
  UpdateCaption(meter_.SetPos(pos));
  bar_->setValue(meter_.Pos());
  ShowBar();
}

void CConvertProgress::StepIt() {
  UpdateCaption(meter_.StepIt());
  bar_->setValue(meter_.Pos());
  ShowBar();
}

void CConvertProgress::SetText(const QString& text) {
  text_->setText(text);
}

void CConvertProgress::Clear() {
  text_->clear();
  meter_.Clear();
  bar_->setValue(meter_.Pos());
  UpdateCaption(true);
  // Callers must read the flag before Clear, since a cancelled run cannot be told from a finished
  // one afterwards.
  cancelled_.store(false);
}

void CConvertProgress::Cancel() {
  // ShowBar tests this flag; without it the next step would show the hidden window again.
  cancelled_.store(true);
  StorePosition();
  hide();
  if (owner_) {
    owner_->raise();
    owner_->activateWindow();
  }
}

void CConvertProgress::ShowBar() {
  // After Cancel the window stays hidden while the current file is being finished.
  if (isHidden() && !IsCancelled()) show();
}

void CConvertProgress::UpdateCaption(bool changed) {
  if (changed) setWindowTitle(QString::fromStdString(meter_.Caption()));
}

void CConvertProgress::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Cancel();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CConvertProgress::closeEvent(QCloseEvent* event) {
  // Closing the window from the desktop counts as Cancel; the window itself stays.
  event->ignore();
  // A close that reaches a hidden window sets no flag, so it cannot cancel a run by accident.
  if (isVisible()) Cancel();
}

}  // namespace vsp::converter
