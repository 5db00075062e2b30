#include "shield_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace ferrowick::app {

namespace {

// The shield's outline in a 22-unit square.
QPainterPath shieldPath() {
  QPainterPath p;
  p.moveTo(11, 1.5);
  p.cubicTo(13.5, 3.2, 16.2, 4.1, 19, 4.3);
  p.lineTo(19, 10.5);
  p.cubicTo(19, 15.2, 15.6, 18.6, 11, 20.5);
  p.cubicTo(6.4, 18.6, 3, 15.2, 3, 10.5);
  p.lineTo(3, 4.3);
  p.cubicTo(5.8, 4.1, 8.5, 3.2, 11, 1.5);
  p.closeSubpath();
  return p;
}

void drawPadlock(QPainter& painter) {
  painter.setBrush(Qt::black);
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(7.2, 9.6, 7.6, 6.2), 1.0, 1.0);
  QPen shackle(Qt::black, 1.5);
  shackle.setCapStyle(Qt::FlatCap);
  painter.setPen(shackle);
  painter.setBrush(Qt::NoBrush);
  QPainterPath arc;
  arc.moveTo(8.8, 9.8);
  arc.lineTo(8.8, 8.0);
  arc.arcTo(QRectF(8.8, 5.8, 4.4, 4.4), 180, -180);
  arc.lineTo(13.2, 9.8);
  painter.drawPath(arc);
}

}  // namespace

QImage ShieldMask(int size, bool filled) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 22.0, size / 22.0);
  if (filled) {
    painter.fillPath(shieldPath(), Qt::black);
    // The padlock is cut out of the filled shield.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    drawPadlock(painter);
  } else {
    painter.setPen(QPen(Qt::black, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shieldPath());
    drawPadlock(painter);
  }
  return image;
}

namespace {

// The mask in `color`, at `opacity`.
QImage tinted(const QImage& mask, const QColor& color, qreal opacity) {
  QImage out(mask.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setOpacity(opacity);
  painter.drawImage(0, 0, mask);
  painter.setOpacity(1);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(out.rect(), color);
  return out;
}

// A panel here does not tint its icons and may be light or dark: the shape
// takes a mid-tone that reads on both, the accent blue when filled.
QPixmap panelPixmap(int size, bool filled, qreal opacity) {
  const QColor color = filled ? QColor(0x35, 0x84, 0xe4) : QColor(0x8c, 0x8c, 0x8c);
  return QPixmap::fromImage(tinted(ShieldMask(size, filled), color, opacity));
}

}  // namespace

QIcon ShieldIcon(bool filled, bool dimmed, AppPlatform::Os os) {
  const qreal opacity = dimmed ? 0.35 : 1.0;
  QIcon icon;
  for (int size : {16, 18, 22, 24, 32, 36, 44, 48, 64}) {
    if (os == AppPlatform::Os::kMac) {
      icon.addPixmap(QPixmap::fromImage(tinted(ShieldMask(size, filled), Qt::black, opacity)));
    } else {
      icon.addPixmap(panelPixmap(size, filled, opacity));
    }
  }
  if (os == AppPlatform::Os::kMac) icon.setIsMask(true);
  return icon;
}

}  // namespace ferrowick::app
