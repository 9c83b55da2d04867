/*
 * Draws the converter's film strip icon in code and builds the small about box that shows it.
 * DrawIcon paints the shape at one pixel size, ConverterIcon gathers three sizes into one QIcon,
 * and the dialog uses that icon both for its title bar and for the picture beside the version
 * text. The OK button is connected to accept(), which closes the box.
 */
#include "converter/ui/AboutDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace vsp::converter {

namespace {

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Shapes are laid out on a 32-unit grid; u is 0.5 at size 16 and 1.5 at size 48.
  const qreal u = size / 32.0;
  // A strip of film with a play arrow: a recording turned into a video file.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 48, 64));
  p.drawRoundedRect(QRectF(3 * u, 5 * u, 26 * u, 22 * u), 3 * u, 3 * u);
  p.setBrush(QColor(235, 235, 235));
  for (int i = 0; i < 5; ++i) {
    // Holes start at 5.5, 10, 14.5, 19 and 23.5 units; the last ends at 26, inside the strip's
    // right edge at 29.
    p.drawRect(QRectF((5.5 + 4.5 * i) * u, 6.5 * u, 2.5 * u, 2 * u));
    p.drawRect(QRectF((5.5 + 4.5 * i) * u, 23.5 * u, 2.5 * u, 2 * u));
  }
  p.setBrush(QColor(70, 160, 230));
  p.drawRect(QRectF(5 * u, 10 * u, 22 * u, 12 * u));
  QPainterPath arrow;
  arrow.moveTo(13 * u, 12 * u);
  arrow.lineTo(20 * u, 16 * u);
  arrow.lineTo(13 * u, 20 * u);
  arrow.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(arrow);
  return pixmap;
}

}  // namespace

QIcon ConverterIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addPixmap(DrawIcon(size));
  return icon;
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("CAboutDlg");
  setProperty("controlId", kIdd);
  setWindowTitle(QString::fromUtf8("關於 Utility"));
  setWindowIcon(ConverterIcon());

  auto* icon = new QLabel(this);
  icon->setObjectName("m_icon");
  icon->setPixmap(ConverterIcon().pixmap(32, 32));
  auto* text = new QLabel("Utility Version 1.0", this);
  text->setObjectName("m_version");
  auto* ok = new QPushButton(QString::fromUtf8("確定"), this);
  ok->setObjectName("m_ok");
  ok->setProperty("controlId", 1);  // IDOK
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* row = new QHBoxLayout(this);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(text, 1, Qt::AlignVCenter);
  row->addWidget(ok, 0, Qt::AlignTop);
  resize(352, 90);
}

}  // namespace vsp::converter
