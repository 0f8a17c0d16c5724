/*
 * Draws one picture on a fixed 256-unit canvas scaled to the size asked for, and packs a rendering
 * for each icon size into a single icon container. hostIconFile renders and PNG-encodes all sizes
 * first, then writes the header, the directory and the image data in that order. The directory
 * entries hold byte lengths and offsets, so the encoded images must exist before the first entry
 * is written.
 */
#include "tools/host_icon/host_icon.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <vector>

namespace tools {

QImage drawHostIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Everything below is in units of a 256-unit square: at size 32 the scale is 0.125, so the
  // 30-unit arm stroke comes out 3.75 pixels wide.
  painter.scale(size / 256.0, size / 256.0);

  // The tile: a deep blue rounded square with a lighter band.
  QLinearGradient tile(0, 0, 0, 256);
  tile.setColorAt(0, QColor(0x1F, 0x4E, 0xD8));
  tile.setColorAt(1, QColor(0x0B, 0x1F, 0x5C));
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);

  // The arm: base, two links and a gripper, in white with round joints.
  QPen link(QColor(0xF4, 0xF7, 0xFF), 30, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(link);
  painter.setBrush(Qt::NoBrush);
  QPainterPath arm;
  arm.moveTo(88, 196);
  arm.lineTo(104, 120);
  arm.lineTo(176, 84);
  painter.drawPath(arm);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xF4, 0xF7, 0xFF));
  painter.drawRoundedRect(QRectF(56, 190, 72, 26), 10, 10);
  painter.setBrush(QColor(0x5E, 0xD3, 0xF3));
  painter.drawEllipse(QPointF(104, 120), 20, 20);
  painter.drawEllipse(QPointF(88, 190), 15, 15);
  // The gripper's two fingers.
  QPen finger(QColor(0x5E, 0xD3, 0xF3), 16, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(finger);
  painter.drawLine(QPointF(176, 84), QPointF(204, 64));
  painter.drawLine(QPointF(176, 84), QPointF(200, 110));
  painter.end();
  return image;
}

QByteArray hostIconFile() {
  std::vector<QByteArray> images;
  for (int size : kHostIconSizes) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    drawHostIcon(size).save(&buffer, "PNG");
    images.push_back(png);
  }
  QByteArray file;
  const auto u16 = [&](quint16 v) {
    char bytes[2];
    qToLittleEndian(v, bytes);
    file.append(bytes, 2);
  };
  const auto u32 = [&](quint32 v) {
    char bytes[4];
    qToLittleEndian(v, bytes);
    file.append(bytes, 4);
  };
  u16(0);  // reserved
  u16(1);  // icon
  u16(static_cast<quint16>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image: seven images give 6
  // + 112 = 118.
  quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int size = kHostIconSizes[i];
    file.append(static_cast<char>(size >= 256 ? 0 : size));  // width (0: 256)
    file.append(static_cast<char>(size >= 256 ? 0 : size));  // height
    file.append('\0');                                       // no palette
    file.append('\0');                                       // reserved
    u16(1);                                                  // planes
    u16(32);                                                 // bits a pixel
    u32(static_cast<quint32>(images[i].size()));
    u32(offset);
    // The next image begins where this one ends, so the data must be appended in directory order
    // with no gaps.
    offset += static_cast<quint32>(images[i].size());
  }
  for (const QByteArray& image : images) file.append(image);
  return file;
}

}  // namespace tools
