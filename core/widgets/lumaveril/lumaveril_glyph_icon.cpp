/*
 * Draws seven small vector glyphs and wraps them as scalable icons. paintLumaverilGlyph fits a
 * square into the requested rectangle and dispatches to one painter per glyph, each of which works
 * in fractions of that square's side. GlyphEngine is the bridge to QIcon: its pixmap() sets up a
 * transparent canvas and calls its own paint(), which ends in the same public function, so direct
 * painting and icons share one path. The glyph painters overwrite pen and brush freely and rely on
 * the save and restore in paintLumaverilGlyph.
 */
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <numbers>

namespace {

void paintSun(QPainter& p, const QRectF& box, const QColor& color) {
  const QPointF c = box.center();
  const double s = box.width();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(c, s * 0.2, s * 0.2);
  // The pen never gets thinner than 1, so rays stay visible at small sizes: at side 10 the formula
  // gives 0.85 and 1 is used, at side 24 it gives 2.04.
  QPen ray(color, std::max(1.0, s * 0.085), Qt::SolidLine, Qt::RoundCap);
  p.setPen(ray);
  for (int i = 0; i < 8; ++i) {
    const double a = i * std::numbers::pi / 4;
    const QPointF dir(std::cos(a), std::sin(a));
    // Rays run outwards from 0.31 to 0.42 of the side, which leaves a gap around the disc of
    // radius 0.2. At side 100 the disc ends at 20 and the rays span 31 to 42, before their round
    // caps.
    p.drawLine(c + dir * (s * 0.31), c + dir * (s * 0.42));
  }
}

void paintMoon(QPainter& p, const QRectF& box, const QColor& color) {
  const QPointF c = box.center();
  const double s = box.width();
  QPainterPath full;
  full.addEllipse(c, s * 0.36, s * 0.36);
  QPainterPath bite;
  // The crescent is the full disc minus a smaller one shifted right and up. At side 100 the cut
  // has radius 30 and sits about 25.6 from the centre, so it crosses the disc's edge at 36 and
  // opens the shape on that side.
  bite.addEllipse(c + QPointF(s * 0.2, -s * 0.16), s * 0.3, s * 0.3);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(full.subtracted(bite));
}

void paintLink(QPainter& p, const QRectF& box, const QColor& color) {
  const QPointF c = box.center();
  const double s = box.width();
  // This painter moves and rotates the coordinate system, so it needs its own save and restore.
  // After the translate, the coordinates below are relative to the centre of the box.
  p.save();
  p.translate(c);
  p.rotate(-45);
  QPen pen(color, std::max(1.0, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const double w = s * 0.42;
  const double h = s * 0.26;
  const double r = h / 2;
  // The two pills span -0.37 to 0.05 and -0.05 to 0.37 of the side, so they overlap by a tenth in
  // the middle and stay symmetrical about the centre.
  p.drawRoundedRect(QRectF(-w + s * 0.05, -h / 2, w, h), r, r);
  p.drawRoundedRect(QRectF(-s * 0.05, -h / 2, w, h), r, r);
  p.drawLine(QPointF(-s * 0.13, 0), QPointF(s * 0.13, 0));
  p.restore();
}

void paintSearch(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = box.width();
  // The lens is shifted up and left to make room for the handle, which ends 0.45 from the lens
  // centre and therefore 0.37 from the box centre on both axes.
  const QPointF c = box.center() + QPointF(-s * 0.08, -s * 0.08);
  p.setPen(QPen(color, std::max(1.0, s * 0.11), Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, s * 0.3, s * 0.3);
  p.drawLine(c + QPointF(s * 0.22, s * 0.22), c + QPointF(s * 0.45, s * 0.45));
}

QPen strokeFor(const QColor& color, double size) {
  return QPen(color, std::max(1.0, size * 0.095), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void paintCopy(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = box.width();
  const QPointF o = box.topLeft();
  p.setPen(strokeFor(color, s));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(o.x() + s * 0.32, o.y() + s * 0.32, s * 0.58, s * 0.58), s * 0.1, s * 0.1);
  // The back sheet is an open path that stops short of the front one (at 0.2, where the front
  // starts at 0.32). The front sheet has no fill, so a complete outline would show through it.
  QPainterPath back;
  back.moveTo(o + QPointF(s * 0.2, s * 0.68));
  back.lineTo(o + QPointF(s * 0.1, s * 0.68));
  back.lineTo(o + QPointF(s * 0.1, s * 0.1));
  back.lineTo(o + QPointF(s * 0.68, s * 0.1));
  back.lineTo(o + QPointF(s * 0.68, s * 0.2));
  p.drawPath(back);
}

void paintShare(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = box.width();
  const QPointF o = box.topLeft();
  p.setPen(strokeFor(color, s));
  p.setBrush(Qt::NoBrush);
  QPainterPath tray;
  tray.moveTo(o + QPointF(s * 0.12, s * 0.58));
  tray.lineTo(o + QPointF(s * 0.12, s * 0.88));
  tray.lineTo(o + QPointF(s * 0.88, s * 0.88));
  tray.lineTo(o + QPointF(s * 0.88, s * 0.58));
  p.drawPath(tray);
  // The shaft and both head strokes meet at the same tip (0.5, 0.1). The shaft starts at 0.64,
  // slightly below the tray's open rim at 0.58.
  p.drawLine(o + QPointF(s * 0.5, s * 0.64), o + QPointF(s * 0.5, s * 0.1));
  p.drawLine(o + QPointF(s * 0.28, s * 0.32), o + QPointF(s * 0.5, s * 0.1));
  p.drawLine(o + QPointF(s * 0.72, s * 0.32), o + QPointF(s * 0.5, s * 0.1));
}

void paintTrash(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = box.width();
  const QPointF o = box.topLeft();
  p.setPen(strokeFor(color, s));
  p.setBrush(Qt::NoBrush);
  p.drawLine(o + QPointF(s * 0.12, s * 0.24), o + QPointF(s * 0.88, s * 0.24));
  QPainterPath lid;
  lid.moveTo(o + QPointF(s * 0.38, s * 0.24));
  lid.lineTo(o + QPointF(s * 0.42, s * 0.1));
  lid.lineTo(o + QPointF(s * 0.58, s * 0.1));
  lid.lineTo(o + QPointF(s * 0.62, s * 0.24));
  p.drawPath(lid);
  QPainterPath body;
  body.moveTo(o + QPointF(s * 0.22, s * 0.24));
  body.lineTo(o + QPointF(s * 0.28, s * 0.9));
  body.lineTo(o + QPointF(s * 0.72, s * 0.9));
  body.lineTo(o + QPointF(s * 0.78, s * 0.24));
  p.drawPath(body);
}

class GlyphEngine : public QIconEngine {
 public:
  GlyphEngine(LumaverilGlyph glyph, QColor color) : glyph_(glyph), color_(color) {}
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QColor c = color_;
    // Disabled scales the colour's own alpha instead of replacing it, so a colour already at 0.5
    // ends at 0.2.
    if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4f);
    paintLumaverilGlyph(*painter, glyph_, rect, c);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pm(size);
    // A new QPixmap has undefined contents, so it must be cleared before the glyph is drawn over
    // it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }
  QIconEngine* clone() const override { return new GlyphEngine(glyph_, color_); }

 private:
  LumaverilGlyph glyph_;
  QColor color_;
};

}  // namespace

void paintLumaverilGlyph(QPainter& painter, LumaverilGlyph glyph, const QRectF& rect, const QColor& color) {
  const double side = std::min(rect.width(), rect.height());
  if (side <= 0) return;
  // The shorter side decides the size and the square is centred: a 40 by 24 rectangle gives a
  // square of side 24 starting 8 from the left. An empty rectangle has already returned without
  // touching the painter.
  const QRectF box(rect.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  switch (glyph) {
    case LumaverilGlyph::sun: paintSun(painter, box, color); break;
    case LumaverilGlyph::moon: paintMoon(painter, box, color); break;
    case LumaverilGlyph::link: paintLink(painter, box, color); break;
    case LumaverilGlyph::search: paintSearch(painter, box, color); break;
    case LumaverilGlyph::copy: paintCopy(painter, box, color); break;
    case LumaverilGlyph::share: paintShare(painter, box, color); break;
    case LumaverilGlyph::trash: paintTrash(painter, box, color); break;
  }
  painter.restore();
}

QIcon lumaverilGlyphIcon(LumaverilGlyph glyph, const QColor& color) {
  // QIcon takes ownership of the engine, so nothing here deletes it.
  return QIcon(new GlyphEngine(glyph, color));
}
