/*
 * Draws the shell's icons as vector strokes, so they scale with the box they are given.
 * paintShellGlyph fits a centred square into the box, sets up the pen and an empty brush, and
 * passes both painter and square to one helper per glyph. The helpers place their points as
 * fractions of that square and take their colour from the current pen, so they rely on this setup
 * having run. A helper that changes the brush, pen or transform saves and restores the painter
 * around the change.
 */
#include "core/widgets/shell/control_app_shell_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Uses the shorter side and keeps the centre: a 24 by 16 box yields a 16 by 16 square inset 4 from
// the left and right. Helpers can then measure both axes by the width without distortion.
QRectF squareIn(const QRectF& box) {
  const double s = std::min(box.width(), box.height());
  return QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
}

// A point of the unit box (0..1 on both axes) in `b`.
QPointF at(const QRectF& b, double x, double y) { return {b.left() + x * b.width(), b.top() + y * b.height()}; }

// Draws two barbs running back from the tip, each 36 degrees off the axis. The angle is the
// pointing direction with y growing downwards: 0 is right, pi / 2 is down and -pi / 2 is up.
void arrowHead(QPainter& p, QPointF tip, double angleRad, double size) {
  const double spread = std::numbers::pi / 5;
  p.drawLine(tip, tip - QPointF(std::cos(angleRad - spread), std::sin(angleRad - spread)) * size);
  p.drawLine(tip, tip - QPointF(std::cos(angleRad + spread), std::sin(angleRad + spread)) * size);
}

void wifi(QPainter& p, const QRectF& b) {
  const QPointF base = at(b, 0.5, 0.8);
  for (int i = 1; i <= 3; ++i) {
    // Radii come to 0.31, 0.46 and 0.61 of the width, all around the same base point.
    const double r = b.width() * (0.16 + 0.15 * i);
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock, so this
    // covers 45 to 135 degrees: a quarter circle opening upwards.
    p.drawArc(QRectF(base.x() - r, base.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
  }
  p.save();
  // The shared brush is empty, so a solid dot needs the pen colour as fill; restoring afterwards
  // keeps later outlines hollow.
  p.setBrush(p.pen().color());
  p.drawEllipse(base, b.width() * 0.045, b.width() * 0.045);
  p.restore();
}

void sliders(QPainter& p, const QRectF& b) {
  const double ys[] = {0.25, 0.5, 0.75};
  // Knob positions along the three tracks, matched by index with ys; they differ so that the
  // sliders look set to different values.
  const double knobs[] = {0.32, 0.66, 0.45};
  for (int i = 0; i < 3; ++i) {
    p.drawLine(at(b, 0.12, ys[i]), at(b, 0.88, ys[i]));
    p.save();
    p.setBrush(p.pen().color());
    p.drawEllipse(at(b, knobs[i], ys[i]), b.width() * 0.075, b.width() * 0.075);
    p.restore();
  }
}

void waveform(QPainter& p, const QRectF& b) {
  QPainterPath path(at(b, 0.08, 0.55));
  // Around each join the neighbouring control points lie on nearly one line, which keeps the wave
  // free of visible kinks. At (0.42, 0.5), for example, the handles are (0.32, 0.1) and (0.52,
  // 0.9).
  path.cubicTo(at(b, 0.22, 0.1), at(b, 0.32, 0.1), at(b, 0.42, 0.5));
  path.cubicTo(at(b, 0.52, 0.9), at(b, 0.64, 0.9), at(b, 0.74, 0.45));
  path.cubicTo(at(b, 0.8, 0.2), at(b, 0.88, 0.25), at(b, 0.92, 0.35));
  p.drawPath(path);
  p.save();
  p.setBrush(p.pen().color());
  p.drawEllipse(at(b, 0.08, 0.55), b.width() * 0.05, b.width() * 0.05);
  p.drawEllipse(at(b, 0.92, 0.35), b.width() * 0.05, b.width() * 0.05);
  p.restore();
}

void moveArrows(QPainter& p, const QRectF& b) {
  const QPointF c = b.center();
  // The arms reach 0.4 from the centre, leaving a margin of 0.1 on each side for the stroke width
  // and the round caps.
  const double r = b.width() * 0.4;
  const double head = b.width() * 0.13;
  p.drawLine(c - QPointF(r, 0), c + QPointF(r, 0));
  p.drawLine(c - QPointF(0, r), c + QPointF(0, r));
  arrowHead(p, c + QPointF(r, 0), 0, head);
  arrowHead(p, c - QPointF(r, 0), std::numbers::pi, head);
  arrowHead(p, c + QPointF(0, r), std::numbers::pi / 2, head);
  arrowHead(p, c - QPointF(0, r), -std::numbers::pi / 2, head);
}

void cube(QPainter& p, const QRectF& b) {
  const QPointF top = at(b, 0.5, 0.1), left = at(b, 0.14, 0.3), right = at(b, 0.86, 0.3), centre = at(b, 0.5, 0.5);
  const QPointF bottom = at(b, 0.5, 0.9), bl = at(b, 0.14, 0.7), br = at(b, 0.86, 0.7);
  // The hexagon is the cube's silhouette; the three lines meeting at the centre then divide it
  // into a top and two side faces.
  QPainterPath outline(top);
  outline.lineTo(right);
  outline.lineTo(br);
  outline.lineTo(bottom);
  outline.lineTo(bl);
  outline.lineTo(left);
  outline.closeSubpath();
  p.drawPath(outline);
  p.drawLine(left, centre);
  p.drawLine(right, centre);
  p.drawLine(centre, bottom);
}

void camera(QPainter& p, const QRectF& b) {
  const QRectF body(at(b, 0.08, 0.3), at(b, 0.68, 0.78));
  p.drawRoundedRect(body, b.width() * 0.08, b.width() * 0.08);
  // Left open on purpose of shape: its two ends sit on the body's right edge at 0.68, which
  // already draws the missing side.
  QPainterPath lens(at(b, 0.68, 0.46));
  lens.lineTo(at(b, 0.92, 0.32));
  lens.lineTo(at(b, 0.92, 0.76));
  lens.lineTo(at(b, 0.68, 0.62));
  p.drawPath(lens);
}

void grid(QPainter& p, const QRectF& b) {
  const double cell = b.width() * 0.32;
  const double gap = b.width() * 0.12;
  // Splits the remaining space evenly: 1 - 2 * 0.32 - 0.12 = 0.24, so the cells start at 0.12 and
  // the second row and column at 0.56, ending at 0.88.
  const double start = (b.width() - 2 * cell - gap) / 2;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 2; ++col) {
      const QRectF r(b.left() + start + col * (cell + gap), b.top() + start + row * (cell + gap), cell, cell);
      p.drawRoundedRect(r, cell * 0.22, cell * 0.22);
    }
  }
}

void document(QPainter& p, const QRectF& b) {
  QPainterPath page(at(b, 0.2, 0.08));
  page.lineTo(at(b, 0.62, 0.08));
  page.lineTo(at(b, 0.8, 0.26));
  page.lineTo(at(b, 0.8, 0.92));
  page.lineTo(at(b, 0.2, 0.92));
  page.closeSubpath();
  p.drawPath(page);
  // These two lines complete the folded corner whose diagonal is already part of the page outline.
  p.drawLine(at(b, 0.62, 0.08), at(b, 0.62, 0.26));
  p.drawLine(at(b, 0.62, 0.26), at(b, 0.8, 0.26));
  // The last text line stops at 0.56 instead of 0.68, like the short end of a paragraph.
  for (double y : {0.46, 0.61, 0.76}) p.drawLine(at(b, 0.32, y), at(b, y > 0.7 ? 0.56 : 0.68, y));
}

// Angles are whole degrees in Qt's arc convention. The head sits where the span ends and assumes a
// positive, counter-clockwise span; a negative one would leave it pointing backwards.
void circularArrow(QPainter& p, const QRectF& b, int startDeg, int spanDeg) {
  const QRectF ring = b.adjusted(b.width() * 0.16, b.height() * 0.16, -b.width() * 0.16, -b.height() * 0.16);
  p.drawArc(ring, startDeg * 16, spanDeg * 16);
  // Arrow head at the end of the arc, pointing along it (counter-clockwise in screen terms).
  const double end = (startDeg + spanDeg) * std::numbers::pi / 180.0;
  const QPointF c = ring.center();
  // One radius serves both axes, which is right only because the box is square and the insets are
  // equal.
  const double r = ring.width() / 2;
  // Sine is subtracted because screen y grows downwards while arc angles grow counter-clockwise.
  const QPointF tip(c.x() + r * std::cos(end), c.y() - r * std::sin(end));
  // Check with end at 0 degrees, the rightmost point: the direction is -pi / 2, which is up, as
  // counter-clockwise motion requires there.
  const double direction = -end - std::numbers::pi / 2;  // tangent in screen coordinates
  arrowHead(p, tip, direction, b.width() * 0.16);
}

void refresh(QPainter& p, const QRectF& b) {
  // Two arcs half a turn apart, 20 to 170 and 200 to 350 degrees, leave gaps of 30 degrees between
  // one head and the next tail.
  circularArrow(p, b, 20, 150);
  circularArrow(p, b, 200, 150);
}

void update(QPainter& p, const QRectF& b) {
  // The arc ends at 410 degrees, the same point as 50, leaving a 60-degree opening at the top.
  circularArrow(p, b, 110, 300);
  p.drawLine(at(b, 0.5, 0.34), at(b, 0.5, 0.62));
  arrowHead(p, at(b, 0.5, 0.64), std::numbers::pi / 2, b.width() * 0.12);
}

void robotArm(QPainter& p, const QRectF& b) {
  p.drawLine(at(b, 0.15, 0.88), at(b, 0.55, 0.88));
  p.drawLine(at(b, 0.35, 0.88), at(b, 0.35, 0.62));
  p.drawLine(at(b, 0.35, 0.62), at(b, 0.58, 0.3));
  p.drawLine(at(b, 0.58, 0.3), at(b, 0.84, 0.42));
  p.drawLine(at(b, 0.84, 0.42), at(b, 0.84, 0.58));
  p.save();
  p.setBrush(p.pen().color());
  // Only the two bends get a filled joint; the base and the tip stay plain strokes.
  for (const QPointF& joint : {at(b, 0.35, 0.62), at(b, 0.58, 0.3)}) p.drawEllipse(joint, b.width() * 0.06, b.width() * 0.06);
  p.restore();
}

void link(QPainter& p, const QRectF& b) {
  p.save();
  // Moving the origin to the centre first makes the rotation turn the links about the middle of
  // the box. Negative angles turn counter-clockwise, so the chain rises to the right.
  p.translate(b.center());
  p.rotate(-45);
  const double s = b.width();
  const double w = s * 0.44, h = s * 0.26;
  // A corner radius of half the height turns each rectangle into a capsule. They span -0.38 to
  // 0.06 and -0.06 to 0.38 of the width, so they overlap by 0.12 and read as joined.
  p.drawRoundedRect(QRectF(-w + s * 0.06, -h / 2, w, h), h / 2, h / 2);
  p.drawRoundedRect(QRectF(-s * 0.06, -h / 2, w, h), h / 2, h / 2);
  p.restore();
}

void speedometer(QPainter& p, const QRectF& b) {
  // The rectangle runs slightly below the box, but only its upper half is drawn, so nothing spills
  // out. Its centre, at 0.6 of the height, is also the needle's pivot.
  const QRectF dial = b.adjusted(b.width() * 0.1, b.height() * 0.18, -b.width() * 0.1, b.height() * 0.02);
  p.drawArc(dial, 0, 180 * 16);
  const QPointF c = dial.center();
  p.drawLine(c, c + QPointF(b.width() * 0.22, -b.height() * 0.2));
}

void adminShield(QPainter& p, const QRectF& b) {
  QPainterPath shield(at(b, 0.5, 0.08));
  shield.lineTo(at(b, 0.85, 0.22));
  shield.cubicTo(at(b, 0.85, 0.58), at(b, 0.72, 0.8), at(b, 0.5, 0.92));
  shield.cubicTo(at(b, 0.28, 0.8), at(b, 0.15, 0.58), at(b, 0.15, 0.22));
  shield.closeSubpath();
  p.drawPath(shield);
  p.drawLine(at(b, 0.35, 0.5), at(b, 0.46, 0.61));
  p.drawLine(at(b, 0.46, 0.61), at(b, 0.66, 0.39));
}

void networkCheck(QPainter& p, const QRectF& b) {
  const double xs[] = {0.14, 0.32, 0.5};
  // Tops rise from left to right over a common base at 0.86, giving bar heights of 0.2, 0.38 and
  // 0.56.
  const double tops[] = {0.66, 0.48, 0.3};
  for (int i = 0; i < 3; ++i) p.drawLine(at(b, xs[i], 0.86), at(b, xs[i], tops[i]));
  p.drawLine(at(b, 0.62, 0.66), at(b, 0.72, 0.78));
  p.drawLine(at(b, 0.72, 0.78), at(b, 0.9, 0.52));
}

void power(QPainter& p, const QRectF& b) {
  const QRectF ring = b.adjusted(b.width() * 0.16, b.height() * 0.18, -b.width() * 0.16, -b.height() * 0.14);
  p.drawArc(ring, 125 * 16, -250 * 16);
  p.drawLine(at(b, 0.5, 0.08), at(b, 0.5, 0.48));
}

void dragHandle(QPainter& p, const QRectF& b) {
  p.save();
  QPen dot = p.pen();
  // A point drawn with a round-capped pen is a disc as wide as the pen, so the pen width sets the
  // dot size. The minimum of 1.6 keeps the dots visible in small boxes.
  dot.setWidthF(std::max(1.6, b.width() * 0.14));
  p.setPen(dot);
  for (double x : {0.38, 0.62}) {
    for (double y : {0.25, 0.5, 0.75}) p.drawPoint(at(b, x, y));
  }
  p.restore();
}

void pictureSize(QPainter& p, const QRectF& b) {
  p.drawRoundedRect(QRectF(at(b, 0.1, 0.2), at(b, 0.9, 0.8)), b.width() * 0.06, b.width() * 0.06);
  p.drawRect(QRectF(at(b, 0.48, 0.44), at(b, 0.78, 0.68)));
}

void openFull(QPainter& p, const QRectF& b) {
  // Each corner arrow is two edges plus a diagonal back towards the centre; the second is the
  // first turned by half a circle.
  p.drawLine(at(b, 0.58, 0.14), at(b, 0.86, 0.14));
  p.drawLine(at(b, 0.86, 0.14), at(b, 0.86, 0.42));
  p.drawLine(at(b, 0.86, 0.14), at(b, 0.58, 0.42));
  p.drawLine(at(b, 0.14, 0.58), at(b, 0.14, 0.86));
  p.drawLine(at(b, 0.14, 0.86), at(b, 0.42, 0.86));
  p.drawLine(at(b, 0.14, 0.86), at(b, 0.42, 0.58));
}

void closeCross(QPainter& p, const QRectF& b) {
  p.drawLine(at(b, 0.22, 0.22), at(b, 0.78, 0.78));
  p.drawLine(at(b, 0.78, 0.22), at(b, 0.22, 0.78));
}

void helpCircle(QPainter& p, const QRectF& b) {
  p.drawEllipse(b.adjusted(b.width() * 0.06, b.height() * 0.06, -b.width() * 0.06, -b.height() * 0.06));
  QPainterPath hook(at(b, 0.36, 0.38));
  hook.cubicTo(at(b, 0.36, 0.22), at(b, 0.64, 0.22), at(b, 0.64, 0.38));
  hook.cubicTo(at(b, 0.64, 0.5), at(b, 0.5, 0.5), at(b, 0.5, 0.6));
  p.drawPath(hook);
  // The dot of the question mark has the diameter of the pen, thanks to the round cap set by the
  // caller.
  p.drawPoint(at(b, 0.5, 0.74));
}

}  // namespace

void paintShellGlyph(QPainter& painter, ShellGlyph glyph, const QRectF& box, const QColor& color) {
  const QRectF b = squareIn(box);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the icon but not below 1.1: a 20-wide square gets 1.5, while a 12-wide
  // one would get 0.9 and is raised to the minimum.
  painter.setPen(QPen(color, std::max(1.1, b.width() * 0.075), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  // There is no default branch, so a new ShellGlyph value needs its own case here; without one
  // nothing is drawn for it.
  switch (glyph) {
    case ShellGlyph::wifi: wifi(painter, b); break;
    case ShellGlyph::sliders: sliders(painter, b); break;
    case ShellGlyph::waveform: waveform(painter, b); break;
    case ShellGlyph::moveArrows: moveArrows(painter, b); break;
    case ShellGlyph::cube: cube(painter, b); break;
    case ShellGlyph::camera: camera(painter, b); break;
    case ShellGlyph::grid: grid(painter, b); break;
    case ShellGlyph::document: document(painter, b); break;
    case ShellGlyph::refresh: refresh(painter, b); break;
    case ShellGlyph::update: update(painter, b); break;
    case ShellGlyph::robotArm: robotArm(painter, b); break;
    case ShellGlyph::link: link(painter, b); break;
    case ShellGlyph::speedometer: speedometer(painter, b); break;
    case ShellGlyph::adminShield: adminShield(painter, b); break;
    case ShellGlyph::networkCheck: networkCheck(painter, b); break;
    case ShellGlyph::power: power(painter, b); break;
    case ShellGlyph::dragHandle: dragHandle(painter, b); break;
    case ShellGlyph::pictureSize: pictureSize(painter, b); break;
    case ShellGlyph::openFull: openFull(painter, b); break;
    case ShellGlyph::close: closeCross(painter, b); break;
    case ShellGlyph::helpCircle: helpCircle(painter, b); break;
  }
  // Gives the caller back its own pen, brush and render hints.
  painter.restore();
}
