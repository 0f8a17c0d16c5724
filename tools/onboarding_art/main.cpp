// Draws the three welcome pictures of the guided tour into a folder:
//
//   onboarding_art core/assets/onboarding
//
// welcome_safety_v2.png (1681 × 935): the arm on its marked floor zone behind barrier posts, an
// emergency stop and a shield; welcome_connection_v2.png (1683 × 935): the three ways to reach a
// controller (discovery on the local network, Bluetooth provisioning, a typed address) joined to
// the arm; welcome_teaching_v2.png (1682 × 935): the arm with a drag handle at its tool, a taught
// path through three waypoints, and a panel of six joint sliders.
//
// The welcome card draws its pulsing marks over these pictures at fixed places (the floor
// zone's centre at 44.7 % × 84.1 %; the three discs at 24.4 %, 50 % and 75.6 % across, 44.8 %
// down; the waypoints at 46.8 % × 13.4 %, 63.6 % × 6.4 %, 78.5 % × 24.6 %), so the drawings put
// their subjects there. The background stays transparent and the colours are mid tones, so one
// picture reads on the light and the dark card alike. No text: the card carries the words.
// Output is deterministic (no clock, no randomness, no fonts) and saved as 8-bit palette PNG.

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr int kHeight = 935;

// Mid tones that keep their contrast on a near-white and a near-black card.
const QColor kInk(0x6A, 0x73, 0x7C);         // outlines
const QColor kBody(0xB9, 0xC0, 0xC7);        // arm links
const QColor kBodyShade(0x94, 0x9D, 0xA6);   // turret, plinth
const QColor kAccent(0xDC, 0x8B, 0x4C);      // the brand's warm accent, between its light and dark forms
const QColor kDanger(0xD9, 0x53, 0x4C);
const QColor kWarning(0xE3, 0xA3, 0x3B);
const QColor kSuccess(0x2F, 0xB6, 0x7C);
const QColor kInfo(0x4A, 0x8F, 0xD6);

QColor alpha(QColor c, double a) {
  c.setAlphaF(static_cast<float>(a));
  return c;
}

QPointF polar(QPointF from, double length, double degreesFromUp) {
  const double r = degreesFromUp * std::numbers::pi / 180.0;
  return from + QPointF(length * std::sin(r), -length * std::cos(r));
}

// A link drawn as an outlined capsule.
void capsule(QPainter& p, QPointF a, QPointF b, double width, const QColor& fill, double opacity = 1.0) {
  p.setPen(QPen(alpha(kInk, opacity), width + 7, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(a, b);
  p.setPen(QPen(alpha(fill, opacity), width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(a, b);
}

void joint(QPainter& p, QPointF at, double radius, bool marked, double opacity = 1.0) {
  p.setPen(QPen(alpha(kInk, opacity), 3.5));
  p.setBrush(alpha(kBodyShade, opacity));
  p.drawEllipse(at, radius, radius);
  p.setPen(Qt::NoPen);
  p.setBrush(alpha(marked ? kAccent : kInk, opacity));
  p.drawEllipse(at, radius * 0.42, radius * 0.42);
}

struct ArmPose {
  double shoulder;  // upper arm, degrees from straight up (positive leans right)
  double elbow;     // forearm, relative to the upper arm
  double wrist;     // wrist link, relative to the forearm
  double grip = 0.5;  // 0 closed .. 1 open
};

// A six-joint arm seen from the side, standing on `base` (the floor point under its plinth),
// `scale` 1 being about 600 px tall when stretched. Returns the tool point between the fingers.
QPointF drawArm(QPainter& p, QPointF base, double scale, const ArmPose& pose, double opacity = 1.0) {
  const double s = scale;
  // Plinth and turret.
  QPainterPath plinth;
  plinth.moveTo(base + QPointF(-95 * s, 0));
  plinth.lineTo(base + QPointF(95 * s, 0));
  plinth.lineTo(base + QPointF(70 * s, -42 * s));
  plinth.lineTo(base + QPointF(-70 * s, -42 * s));
  plinth.closeSubpath();
  p.setPen(QPen(alpha(kInk, opacity), 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(alpha(kBodyShade, opacity));
  p.drawPath(plinth);
  const QRectF turret(base.x() - 48 * s, base.y() - 120 * s, 96 * s, 80 * s);
  p.setBrush(alpha(kBody, opacity));
  p.drawRoundedRect(turret, 18 * s, 18 * s);
  p.setPen(QPen(alpha(kAccent, opacity), 5 * s, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(turret.left() + 18 * s, turret.bottom() - 16 * s), QPointF(turret.right() - 18 * s, turret.bottom() - 16 * s));

  const QPointF shoulder = base + QPointF(0, -130 * s);
  const QPointF elbow = polar(shoulder, 250 * s, pose.shoulder);
  const QPointF wrist = polar(elbow, 210 * s, pose.shoulder + pose.elbow);
  const double toolAngle = pose.shoulder + pose.elbow + pose.wrist;
  const QPointF flange = polar(wrist, 70 * s, toolAngle);
  capsule(p, shoulder, elbow, 50 * s, kBody, opacity);
  capsule(p, elbow, wrist, 40 * s, kBody, opacity);
  capsule(p, wrist, flange, 30 * s, kBodyShade, opacity);
  joint(p, shoulder, 34 * s, true, opacity);
  joint(p, elbow, 28 * s, true, opacity);
  joint(p, wrist, 22 * s, true, opacity);

  // The gripper: a palm across the tool axis and two fingers.
  const double spread = (14 + 20 * pose.grip) * s;
  const QPointF across = polar(QPointF(0, 0), 1.0, toolAngle + 90);
  const QPointF palmA = flange + across * (spread + 10 * s);
  const QPointF palmB = flange - across * (spread + 10 * s);
  capsule(p, palmA, palmB, 14 * s, kBodyShade, opacity);
  const QPointF tipA = polar(palmA - across * 6 * s, 52 * s, toolAngle);
  const QPointF tipB = polar(palmB + across * 6 * s, 52 * s, toolAngle);
  capsule(p, palmA - across * 6 * s, tipA, 11 * s, kBody, opacity);
  capsule(p, palmB + across * 6 * s, tipB, 11 * s, kBody, opacity);
  return polar(flange, 48 * s, toolAngle);
}

void dashedPen(QPainter& p, const QColor& color, double width, double dash = 3, double gap = 2.2) {
  QPen pen(color, width, Qt::CustomDashLine, Qt::RoundCap);
  pen.setDashPattern({dash, gap});
  p.setPen(pen);
}

// A shield with a check mark.
void shield(QPainter& p, QPointF centre, double size) {
  const double w = size * 0.85;
  const double h = size;
  QPainterPath path;
  const QPointF top = centre + QPointF(0, -h / 2);
  path.moveTo(top);
  path.cubicTo(top + QPointF(w * 0.25, h * 0.1), top + QPointF(w * 0.4, h * 0.08), top + QPointF(w / 2, h * 0.08));
  path.cubicTo(top + QPointF(w / 2, h * 0.55), top + QPointF(w * 0.3, h * 0.82), top + QPointF(0, h));
  path.cubicTo(top + QPointF(-w * 0.3, h * 0.82), top + QPointF(-w / 2, h * 0.55), top + QPointF(-w / 2, h * 0.08));
  path.cubicTo(top + QPointF(-w * 0.4, h * 0.08), top + QPointF(-w * 0.25, h * 0.1), top);
  p.setPen(QPen(kAccent, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(alpha(kAccent, 0.2));
  p.drawPath(path);
  QPainterPath check;
  check.moveTo(centre + QPointF(-w * 0.2, h * 0.02));
  check.lineTo(centre + QPointF(-w * 0.04, h * 0.17));
  check.lineTo(centre + QPointF(w * 0.24, -h * 0.14));
  p.setPen(QPen(kAccent, 20, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(check);
}

// An emergency stop: the red mushroom on its yellow collar, seen from above at a slant.
void emergencyStop(QPainter& p, QPointF centre, double radius) {
  p.setPen(QPen(kInk, 3.5));
  p.setBrush(kWarning);
  p.drawRoundedRect(QRectF(centre.x() - radius * 1.25, centre.y() - radius * 1.25, radius * 2.5, radius * 2.5),
                    radius * 0.35, radius * 0.35);
  p.setBrush(alpha(kInk, 0.25));
  p.setPen(Qt::NoPen);
  p.drawEllipse(centre + QPointF(0, radius * 0.14), radius * 0.98, radius * 0.98);
  p.setPen(QPen(kInk, 3.5));
  p.setBrush(kDanger);
  p.drawEllipse(centre, radius * 0.9, radius * 0.9);
  p.setPen(Qt::NoPen);
  p.setBrush(alpha(Qt::white, 0.35));
  p.drawEllipse(centre + QPointF(-radius * 0.28, -radius * 0.3), radius * 0.3, radius * 0.18);
  // The twist-to-release arrow around the mushroom.
  p.setPen(QPen(kInk, 4, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const QRectF ring(centre.x() - radius * 1.1, centre.y() - radius * 1.1, radius * 2.2, radius * 2.2);
  p.drawArc(ring, 20 * 16, 70 * 16);
}

// A barrier post with a striped head.
void post(QPainter& p, QPointF foot, double height) {
  capsule(p, foot, foot - QPointF(0, height), 12, kBodyShade);
  for (int i = 0; i < 3; ++i) {
    p.setPen(Qt::NoPen);
    p.setBrush(i % 2 == 0 ? kAccent : kInk);
    p.drawRect(QRectF(foot.x() - 6, foot.y() - height + 6 + i * 12, 12, 12));
  }
}

QImage safety() {
  const int w = 1681;
  QImage image(w, kHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF zone(0.447 * w, 0.841 * kHeight);
  const double rx = 0.25 * w;
  const double ry = 0.1 * kHeight;
  // The marked floor zone: soft fill, dashed boundary, an inner ring.
  p.setPen(Qt::NoPen);
  p.setBrush(alpha(kAccent, 0.12));
  p.drawEllipse(zone, rx * 0.92, ry * 0.92);
  p.setBrush(alpha(kAccent, 0.14));
  p.drawEllipse(zone, rx * 0.55, ry * 0.55);
  dashedPen(p, kAccent, 6);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(zone, rx * 0.92, ry * 0.92);
  // Barrier posts behind the zone, a chain between them.
  const double postHeight = 150;
  const QPointF posts[] = {zone + QPointF(-rx * 0.86, -ry * 0.35), zone + QPointF(-rx * 0.42, -ry * 0.86),
                           zone + QPointF(rx * 0.42, -ry * 0.86), zone + QPointF(rx * 0.86, -ry * 0.35)};
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i + 1 < 4; ++i) {
    const QPointF a = posts[i] - QPointF(0, postHeight - 20);
    const QPointF b = posts[i + 1] - QPointF(0, postHeight - 20);
    QPainterPath chain;
    chain.moveTo(a);
    chain.quadTo((a + b) / 2 + QPointF(0, 26), b);
    dashedPen(p, kInk, 5, 2, 1.6);
    p.drawPath(chain);
  }
  for (const QPointF& foot : posts) post(p, foot, postHeight);
  // The arm in the middle of its zone, folded into a calm pose.
  drawArm(p, zone + QPointF(0, 10), 1.0, {28, 98, 40, 0.3});
  // Front posts (in front of the arm), then the chain closing the front.
  const QPointF front[] = {zone + QPointF(-rx * 0.5, ry * 0.8), zone + QPointF(rx * 0.5, ry * 0.8)};
  for (const QPointF& foot : front) post(p, foot, postHeight * 0.8);
  // The emergency stop on the left, the shield on the right.
  emergencyStop(p, QPointF(0.135 * w, 0.47 * kHeight), 92);
  shield(p, QPointF(0.84 * w, 0.4 * kHeight), 300);
  // A tower light on the stop's pedestal: green, the arm is ready.
  const double towerX = 0.135 * w;
  capsule(p, QPointF(towerX, 0.47 * kHeight - 115), QPointF(towerX, 0.07 * kHeight + 170), 12, kBodyShade);
  const QColor lamps[] = {alpha(kDanger, 0.3), alpha(kWarning, 0.3), kSuccess};
  for (int i = 0; i < 3; ++i) {
    p.setPen(QPen(kInk, 3.5));
    p.setBrush(lamps[i]);
    p.drawRoundedRect(QRectF(towerX - 30, 0.07 * kHeight + i * 58, 60, 54), 12, 12);
  }
  p.setBrush(kBodyShade);
  p.drawRoundedRect(QRectF(towerX - 36, 0.07 * kHeight - 16, 72, 18), 6, 6);
  return image;
}

void disc(QPainter& p, QPointF centre, double radius, const QColor& tint) {
  p.setPen(QPen(alpha(tint, 0.85), 5));
  p.setBrush(alpha(tint, 0.14));
  p.drawEllipse(centre, radius, radius);
}

// Network discovery: waves around a found device, and other devices on the network as dots.
void discoveryIcon(QPainter& p, QPointF c) {
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i < 3; ++i) {
    const double r = 34 + 28 * i;
    p.setPen(QPen(alpha(kAccent, 1.0 - 0.22 * i), 11, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(c.x() - r, c.y() + 38 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent);
  p.drawEllipse(c + QPointF(0, 38), 13, 13);
  p.setBrush(kInk);
  for (const QPointF d : {QPointF(-78, -40), QPointF(80, -30), QPointF(-60, 70), QPointF(70, 72)}) {
    p.drawEllipse(c + d, 8, 8);
  }
}

// Bluetooth provisioning: the rune with signal marks on both sides.
void bluetoothIcon(QPainter& p, QPointF c) {
  QPainterPath rune;
  rune.moveTo(c + QPointF(-34, -30));
  rune.lineTo(c + QPointF(32, 30));
  rune.lineTo(c + QPointF(0, 62));
  rune.lineTo(c + QPointF(0, -62));
  rune.lineTo(c + QPointF(32, -30));
  rune.lineTo(c + QPointF(-34, 30));
  p.setPen(QPen(kInfo, 13, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(rune);
  p.setPen(QPen(alpha(kInfo, 0.7), 8, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(QRectF(c.x() + 40, c.y() - 34, 40, 68), -50 * 16, 100 * 16);
  p.drawArc(QRectF(c.x() - 80, c.y() - 34, 40, 68), 130 * 16, 100 * 16);
}

// A typed address: a small terminal window with a prompt and four number groups.
void addressIcon(QPainter& p, QPointF c) {
  const QRectF window(c.x() - 80, c.y() - 58, 160, 116);
  p.setPen(QPen(kInk, 5));
  p.setBrush(alpha(kInk, 0.12));
  p.drawRoundedRect(window, 14, 14);
  p.setPen(QPen(kInk, 5));
  p.drawLine(QPointF(window.left(), window.top() + 28), QPointF(window.right(), window.top() + 28));
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(window.left() + 18 + i * 16, window.top() + 14), 4.5, 4.5);
  // ">" prompt and the address as four groups joined by dots.
  QPainterPath prompt;
  prompt.moveTo(window.left() + 22, window.top() + 50);
  prompt.lineTo(window.left() + 38, window.top() + 64);
  prompt.lineTo(window.left() + 22, window.top() + 78);
  p.setPen(QPen(kAccent, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(prompt);
  const double y = window.top() + 64;
  double x = window.left() + 54;
  for (int g = 0; g < 4; ++g) {
    const double len = g == 3 ? 10 : 14;
    p.setPen(QPen(kAccent, 7, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(x, y), QPointF(x + len, y));
    x += len + 10;
    if (g < 3) {
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      p.drawEllipse(QPointF(x - 5, y + 6), 3, 3);
      p.setBrush(Qt::NoBrush);
      x += 4;
    }
  }
  p.setPen(QPen(alpha(kInk, 0.8), 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(window.left() + 24, window.bottom() - 18), QPointF(window.left() + 84, window.bottom() - 18));
}

QImage connection() {
  const int w = 1683;
  QImage image(w, kHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double y = 0.448 * kHeight;
  const QPointF centres[] = {{0.244 * w, y}, {0.5 * w, y}, {0.756 * w, y}};
  const double r = 0.078 * w;  // inside the card's pulsing ring of a tenth of the width
  // The arm the three ways lead to, and dashed links from each way down to it.
  const QPointF armBase(0.5 * w, 0.975 * kHeight);
  const QPointF target(0.5 * w, 0.7 * kHeight);
  for (const QPointF& c : centres) {
    QPainterPath link;
    const QPointF from = c + QPointF(0, r + 8);
    link.moveTo(from);
    link.cubicTo(from + QPointF(0, 90), target + QPointF((c.x() - target.x()) * 0.35, -60), target);
    dashedPen(p, alpha(kInk, 0.8), 5);
    p.setBrush(Qt::NoBrush);
    p.drawPath(link);
  }
  // A dashed rail through the discs: the ways are alternatives of one step.
  dashedPen(p, alpha(kInk, 0.45), 4, 2, 3);
  p.drawLine(QPointF(0.06 * w, y), QPointF(0.94 * w, y));
  disc(p, centres[0], r, kAccent);
  disc(p, centres[1], r, kInfo);
  disc(p, centres[2], r, kInk);
  discoveryIcon(p, centres[0]);
  bluetoothIcon(p, centres[1]);
  addressIcon(p, centres[2]);
  // The arm, small, with a link light on its turret.
  drawArm(p, armBase, 0.42, {-24, 112, 48, 0.6});
  p.setPen(QPen(kInk, 3));
  p.setBrush(kSuccess);
  p.drawEllipse(target + QPointF(0, 10), 15, 15);
  return image;
}

// A three-axis drag handle at `at`.
void gizmo(QPainter& p, QPointF at, double length) {
  const struct {
    QPointF direction;
    QColor color;
  } axes[] = {{QPointF(1, 0), kDanger}, {QPointF(0, -1), kSuccess}, {QPointF(-0.62, 0.62), kInfo}};
  for (const auto& axis : axes) {
    const QPointF tip = at + axis.direction * length;
    p.setPen(QPen(axis.color, 8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(at, tip);
    const QPointF side(-axis.direction.y(), axis.direction.x());
    QPainterPath head;
    head.moveTo(tip + axis.direction * 22);
    head.lineTo(tip + side * 13);
    head.lineTo(tip - side * 13);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(axis.color);
    p.drawPath(head);
  }
  p.setPen(QPen(kInk, 3));
  p.setBrush(Qt::white);
  p.drawEllipse(at, 11, 11);
}

// A smooth path through `points` (Catmull-Rom as cubic pieces).
QPainterPath throughPoints(const std::vector<QPointF>& points) {
  QPainterPath path;
  if (points.empty()) return path;
  path.moveTo(points.front());
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const QPointF p0 = points[i == 0 ? 0 : i - 1];
    const QPointF p1 = points[i];
    const QPointF p2 = points[i + 1];
    const QPointF p3 = points[std::min(i + 2, points.size() - 1)];
    path.cubicTo(p1 + (p2 - p0) / 6.0, p2 - (p3 - p1) / 6.0, p2);
  }
  return path;
}

// A panel of six joint sliders with record and play buttons.
void jointPanel(QPainter& p, const QRectF& box) {
  p.setPen(QPen(alpha(kInk, 0.7), 4));
  p.setBrush(alpha(kInk, 0.1));
  p.drawRoundedRect(box, 26, 26);
  // Header: record and play.
  p.setPen(QPen(kInk, 3));
  p.setBrush(kDanger);
  p.drawEllipse(QPointF(box.left() + 46, box.top() + 44), 15, 15);
  QPainterPath play;
  play.moveTo(box.left() + 86, box.top() + 28);
  play.lineTo(box.left() + 114, box.top() + 44);
  play.lineTo(box.left() + 86, box.top() + 60);
  play.closeSubpath();
  p.setBrush(kAccent);
  p.drawPath(play);
  p.setPen(QPen(alpha(kInk, 0.6), 6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(box.right() - 150, box.top() + 44), QPointF(box.right() - 40, box.top() + 44));
  const double fills[] = {0.62, 0.35, 0.78, 0.5, 0.24, 0.68};
  const double top = box.top() + 96;
  const double step = (box.bottom() - 34 - top) / 5.0;
  for (int i = 0; i < 6; ++i) {
    const double y = top + i * step;
    const double left = box.left() + 80;
    const double right = box.right() - 40;
    // Joint number as pips (no text).
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawRoundedRect(QRectF(box.left() + 34, y - 11, 24, 22), 6, 6);
    p.setPen(QPen(alpha(kInk, 0.35), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(left, y), QPointF(right, y));
    const double x = left + (right - left) * fills[i];
    p.setPen(QPen(kAccent, 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(left, y), QPointF(x, y));
    p.setPen(QPen(kInk, 3));
    p.setBrush(i == 2 ? kAccent : QColor(Qt::white));
    p.drawEllipse(QPointF(x, y), 15, 15);
  }
}

QImage teaching() {
  const int w = 1682;
  QImage image(w, kHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF base(0.2 * w, 0.95 * kHeight);
  const QPointF waypoints[] = {{0.468 * w, 0.134 * kHeight}, {0.636 * w, 0.064 * kHeight}, {0.785 * w, 0.246 * kHeight}};
  // The pose the path started from, faint, and the arm now.
  drawArm(p, base, 1.12, {8, 88, 70, 0.4}, 0.3);
  const QPointF tool = drawArm(p, base, 1.12, {38, 28, 40, 0.7});
  // The taught path: from the tool through the three waypoints and on down to the right.
  const std::vector<QPointF> points{tool, waypoints[0], waypoints[1], waypoints[2],
                                    QPointF(0.86 * w, 0.42 * kHeight)};
  dashedPen(p, kAccent, 7, 2.2, 1.8);
  p.setBrush(Qt::NoBrush);
  p.drawPath(throughPoints(points));
  for (const QPointF& point : waypoints) {
    p.setPen(QPen(kAccent, 5));
    p.setBrush(alpha(kAccent, 0.25));
    p.drawEllipse(point, 19, 19);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(point, 8, 8);
  }
  gizmo(p, tool, 92);
  jointPanel(p, QRectF(0.6 * w, 0.47 * kHeight, 0.36 * w, 0.47 * kHeight));
  return image;
}

// The picture as an 8-bit palette: its colours by frequency (ties by value), the 256 most
// frequent kept, every pixel mapped to the nearest kept one (premultiplied distance).
QImage toPalette(const QImage& picture) {
  const QImage source = picture.convertToFormat(QImage::Format_ARGB32);
  QHash<QRgb, qint64> counts;
  for (int y = 0; y < source.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
    for (int x = 0; x < source.width(); ++x) {
      const QRgb c = qAlpha(line[x]) == 0 ? 0 : line[x];
      ++counts[c];
    }
  }
  std::vector<std::pair<qint64, QRgb>> ranked;
  ranked.reserve(counts.size());
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) ranked.emplace_back(it.value(), it.key());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  QList<QRgb> palette;
  for (size_t i = 0; i < ranked.size() && palette.size() < 256; ++i) palette.append(ranked[i].second);
  const auto premultiplied = [](QRgb c) {
    const int a = qAlpha(c);
    return std::array<int, 4>{qRed(c) * a / 255, qGreen(c) * a / 255, qBlue(c) * a / 255, a};
  };
  std::vector<std::array<int, 4>> keys;
  for (const QRgb c : palette) keys.push_back(premultiplied(c));
  QHash<QRgb, uchar> nearest;
  for (int i = 0; i < palette.size(); ++i) nearest.insert(palette[i], static_cast<uchar>(i));
  QImage indexed(source.size(), QImage::Format_Indexed8);
  indexed.setColorTable(palette);
  for (int y = 0; y < source.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
    uchar* out = indexed.scanLine(y);
    for (int x = 0; x < source.width(); ++x) {
      const QRgb c = qAlpha(line[x]) == 0 ? 0 : line[x];
      auto found = nearest.constFind(c);
      if (found == nearest.constEnd()) {
        const auto k = premultiplied(c);
        int best = 0;
        long long bestDistance = -1;
        for (size_t i = 0; i < keys.size(); ++i) {
          long long d = 0;
          for (int j = 0; j < 4; ++j) d += static_cast<long long>(k[j] - keys[i][j]) * (k[j] - keys[i][j]);
          if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
          }
        }
        found = nearest.insert(c, static_cast<uchar>(best));
      }
      out[x] = found.value();
    }
  }
  return indexed;
}

bool save(const QImage& picture, const QString& path) {
  QImageWriter writer(path, "png");
  writer.setCompression(100);  // Qt's scale: 100 is zlib's strongest
  if (!writer.write(toPalette(picture))) {
    std::fprintf(stderr, "onboarding_art: %s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: onboarding_art <folder>\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) return 1;
  const bool ok = save(safety(), folder.filePath(QStringLiteral("welcome_safety_v2.png"))) &&
                  save(connection(), folder.filePath(QStringLiteral("welcome_connection_v2.png"))) &&
                  save(teaching(), folder.filePath(QStringLiteral("welcome_teaching_v2.png")));
  return ok ? 0 : 1;
}
