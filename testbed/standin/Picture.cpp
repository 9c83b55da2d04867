/*
 * Draws a synthetic camera view for a given pan, tilt and zoom, and compresses pictures to JPEG
 * under a byte limit. Nothing is kept between calls: even the moving ball takes its place from the
 * time passed in. Angles become pixels through one scale shared by both axes, so the bearing posts
 * and the elevation lines shift and grow together.
 */
#include "testbed/standin/Picture.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <cmath>
#include <numbers>

namespace vsp::testbed {

namespace {

// Horizontal field of view at zoom 1, in degrees.
constexpr double kFieldOfView = 60;

// Maps an angle into -180 up to but not including 180: 190 gives -170 and -190 gives 170. fmod
// keeps the sign of its first argument, so a negative remainder is moved up by a full turn first.
double Wrap180(double degrees) {
  double d = std::fmod(degrees + 180.0, 360.0);
  if (d < 0) d += 360.0;
  return d - 180.0;
}

}  // namespace

QImage RenderScene(QSize size, const SceneInfo& info) {
  QImage image(size, QImage::Format_RGB32);
  const int w = size.width();
  const int h = size.height();
  // At 640 pixels wide, zoom 1 gives about 10.7 pixels per degree and zoom 2 about 21.3.
  const double pxPerDegree = w / kFieldOfView * info.ptz.zoom;
  // y grows downwards, so tilting the camera up moves the horizon down: a tilt of 10 in a 640 x
  // 480 picture at zoom 1 puts it near y = 347 instead of 240.
  const double horizon = h / 2.0 + info.ptz.tilt * pxPerDegree;

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, horizon - h, 0, horizon);
  sky.setColorAt(0, QColor(40, 70, 150));
  sky.setColorAt(1, QColor(150, 190, 235));
  p.fillRect(QRectF(0, 0, w, horizon), sky);
  p.fillRect(QRectF(0, horizon, w, h - horizon), QColor(70, 120, 60));

  // Elevation lines every 15 degrees.
  p.setPen(QPen(QColor(255, 255, 255, 60), 1));
  for (int e = -90; e <= 90; e += 15) {
    const double y = horizon - e * pxPerDegree;
    if (y >= 0 && y < h) p.drawLine(QPointF(0, y), QPointF(w, y));
  }

  // Posts every 15 degrees of azimuth, coloured by their bearing and labelled with it.
  QFont font = p.font();
  font.setPixelSize(std::max(10, h / 24));
  p.setFont(font);
  for (int az = -180; az < 180; az += 15) {
    // The wrap keeps posts in view across the seam at 180 degrees: with pan 170, the post at -180
    // differs by -350, which becomes 10 degrees to the right of the centre.
    const double x = w / 2.0 + Wrap180(az - info.ptz.pan) * pxPerDegree;
    const double postWidth = 3.0 * pxPerDegree;
    if (x + postWidth < 0 || x - postWidth > w) continue;
    // The hue runs from 0 for -180 to 345 for 165, within the range fromHsv accepts.
    const QColor colour = QColor::fromHsv((az + 180) % 360, 200, 230);
    const double top = horizon - 12 * pxPerDegree;
    p.fillRect(QRectF(x - postWidth / 2, top, postWidth, 12 * pxPerDegree), colour);
    p.setPen(Qt::white);
    p.drawText(QRectF(x - 40, top - 2 * font.pixelSize() - 2, 80, 2 * font.pixelSize()),
               Qt::AlignHCenter | Qt::AlignBottom, QString::number(az) + QChar(0x00B0));
  }

  // Something that moves, so that consecutive pictures differ: a ball circling once in 4 s.
  const double phase = double(info.time.time().msecsSinceStartOfDay() % 4000) / 4000.0;
  // The angle grows with y pointing down, so the ball circles clockwise on screen.
  const double r = std::min(w, h) / 4.0;
  const QPointF ball(w / 2.0 + r * std::cos(2 * std::numbers::pi * phase),
                     h / 2.0 + r * std::sin(2 * std::numbers::pi * phase));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(250, 200, 40));
  p.drawEllipse(ball, r / 6, r / 6);

  // Time, channel and camera position.
  const int bar = font.pixelSize() + 8;
  p.fillRect(0, 0, w, bar, QColor(0, 0, 0, 150));
  p.fillRect(0, h - bar, w, bar, QColor(0, 0, 0, 150));
  p.setPen(Qt::white);
  p.drawText(QRect(6, 0, w - 12, bar), Qt::AlignVCenter | Qt::AlignLeft,
             QString("CH%1").arg(info.channel));
  p.drawText(QRect(6, 0, w - 12, bar), Qt::AlignVCenter | Qt::AlignRight,
             info.time.toString("yyyy-MM-dd hh:mm:ss.zzz") + QString("  #%1").arg(info.frame));
  QString position = QString("Pan %1%2  Tilt %3%2  Zoom %4x")
                         .arg(info.ptz.pan, 0, 'f', 1)
                         .arg(QChar(0x00B0))
                         .arg(info.ptz.tilt, 0, 'f', 1)
                         .arg(info.ptz.zoom, 0, 'f', 1);
  if (info.preset) {
    position +=
        QString("  Preset %1 %2").arg(*info.preset).arg(QString::fromStdString(info.presetName));
  }
  p.drawText(QRect(6, h - bar, w - 12, bar), Qt::AlignVCenter | Qt::AlignLeft, position);
  p.end();
  return image;
}

Bytes EncodeJpeg(const QImage& image, size_t maxBytes, int quality) {
  // The caller's quality is tried first, then the fixed steps below it; higher steps are skipped.
  // A quality of 50 tries 50, 40, 25 and 10.
  for (int q : {quality, 60, 40, 25, 10}) {
    if (q > quality) continue;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(q);
    // A failed write ends the search, since this is not a matter of size that a lower quality
    // could settle.
    if (!writer.write(image)) return {};
    if (size_t(data.size()) <= maxBytes) {
      return Bytes(reinterpret_cast<const uint8_t*>(data.constData()),
                   reinterpret_cast<const uint8_t*>(data.constData()) + data.size());
    }
  }
  return {};
}

}  // namespace vsp::testbed
