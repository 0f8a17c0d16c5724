/*
 * Draws the marks that tie a focused joint in a 3D view to its card. plan() asks the three sources
 * for their present values and decides whether there is anything to draw; paint() calls it afresh
 * each time, so no position is kept between paints. What is kept is the ring image, which
 * drawRings() makes once for a device pixel ratio and paint() then only moves. Colours and pen
 * sizes follow the accent and the dark flag fixed at construction.
 */
#include "core/screens/joint/joint_focus_leader_painter.h"

#include "core/theme/lumaveril_theme_tokens.h"
#include "platform/ui/region_image_paint.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace core {

namespace {

double length(const QPointF& v) { return std::hypot(v.x(), v.y()); }

// Steps `distance` along the line from `from` to `to`: from (0, 0) to (30, 40) the length is 50,
// so a distance of 5 gives (3, 4). Coinciding points return `from`, which avoids a division by
// zero. The distance is not limited to the length, so the caller must keep it short enough.
QPointF towards(const QPointF& from, const QPointF& to, double distance) {
  const QPointF d = to - from;
  const double l = length(d);
  if (l <= 0) return from;
  return from + d / l * distance;
}

// Half the side of the rings' square: the glow's radius and a pixel for its edge.
constexpr double kRingsHalf = 49;

}  // namespace

JointFocusLeaderPainter::JointFocusLeaderPainter(ProjectionSource projection, int focusedJoint, RectSource viewRect,
                                                 RectSource cardRect, QColor accent, bool dark)
    : projection_(std::move(projection)),
      focusedJoint_(focusedJoint),
      viewRect_(std::move(viewRect)),
      cardRect_(std::move(cardRect)),
      accent_(accent),
      dark_(dark) {}

// An empty source function counts the same as one that returns nothing, and either ends the plan.
std::optional<JointFocusLeaderPainter::Plan> JointFocusLeaderPainter::plan() const {
  const std::optional<JointScreenProjection> projection = projection_ ? projection_() : std::nullopt;
  // A projection may still belong to the joint that was focused before; drawing it would mark the
  // wrong place.
  if (!projection || projection->joint != focusedJoint_) return std::nullopt;
  const std::optional<QRectF> view = viewRect_ ? viewRect_() : std::nullopt;
  const std::optional<QRectF> card = cardRect_ ? cardRect_() : std::nullopt;
  if (!view || !card) return std::nullopt;
  Plan plan;
  // The offset is a fraction of the view, not pixels: in a view at (100, 50) sized 800 x 600, an
  // offset of (0.5, 0.25) puts the anchor at (500, 200).
  plan.anchor = view->topLeft() + QPointF(projection->offset.x() * view->width(), projection->offset.y() * view->height());
  plan.leader = jointFocusLeaderGeometry(plan.anchor, *card);
  return plan;
}

QRectF JointFocusLeaderPainter::bounds(const Plan& plan, bool dark) {
  // The glow reaches 48 from the anchor, beyond the outer ring's pen (36 + 0.8); the rings are
  // drawn about the pixel nearest the anchor, which the aligned rectangle of this still holds.
  QRectF area(plan.anchor - QPointF(48, 48), QSizeF(96, 96));
  if (plan.leader) {
    const QPointF s = plan.leader->start, e = plan.leader->elbow, n = plan.leader->end;
    const QRectF line = QRectF(s, s).united(QRectF(e, e)).united(QRectF(n, n)).normalized();
    // The pen width and dot radius repeat those in paint(); change them together.
    const double pen = dark ? 1.25 : 1.2;
    const double dot = dark ? 2.8 : 2.5;
    area = area.united(line.adjusted(-pen / 2, -pen / 2, pen / 2, pen / 2))
               .united(QRectF(n - QPointF(dot, dot), QSizeF(2 * dot, 2 * dot)));
  }
  return area.adjusted(-1, -1, 1, 1);
}

QImage JointFocusLeaderPainter::drawRings(qreal dpr) const {
  // Rounded up so that a fractional ratio cuts nothing off: at 1.25 the side is 122.5, hence 123
  // device pixels.
  const int side = static_cast<int>(std::ceil(2 * kRingsHalf * dpr));
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // Set before the painter opens, so that all sizes below are logical pixels at every ratio.
  image.setDevicePixelRatio(dpr);
  // A new QImage holds uninitialised pixels, so it must be cleared before anything is blended onto
  // it.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF anchor(kRingsHalf, kRingsHalf);

  // The soft glow over a 96 x 96 square.
  QRadialGradient glow(anchor, 48);
  glow.setColorAt(0, lumaverilWithAlpha(accent_, dark_ ? 0.34 : 0.24));
  glow.setColorAt(1, lumaverilWithAlpha(accent_, 0));
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(anchor, 48, 48);

  // The outer ring.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(dark_ ? lumaverilWithAlpha(accent_, 0.72) : QColor::fromRgba(0xFFD8D0C8), 1.6));
  painter.drawEllipse(anchor, 36, 36);

  // The filled disc and its rim.
  painter.setPen(Qt::NoPen);
  painter.setBrush(lumaverilWithAlpha(accent_, dark_ ? 0.32 : 0.44));
  painter.drawEllipse(anchor, 23, 23);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(accent_, 1.8));
  painter.drawEllipse(anchor, 23, 23);

  // The centre dot.
  painter.setPen(Qt::NoPen);
  painter.setBrush(lumaverilWithAlpha(Qt::white, 0.9));
  painter.drawEllipse(anchor, 3.2, 3.2);
  return image;
}

void JointFocusLeaderPainter::paint(QPainter& painter, const QRegion& within) const {
  const std::optional<Plan> p = plan();
  if (!p) return;
  const QPointF anchor = p->anchor;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);

  // The rings, centred on the pixel nearest the anchor.
  const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  // Accent and theme cannot change after construction, so the pixel ratio is the only thing that
  // can make the cached image stale, as when the window moves to another screen.
  if (rings_.isNull() || rings_.devicePixelRatio() != dpr) rings_ = drawRings(dpr);
  // An anchor of (200.4, 150.6) gives the centre (200, 151) and the image corner (151, 102).
  const QPointF centre(std::round(anchor.x()), std::round(anchor.y()));
  const QPoint topLeft = (centre - QPointF(kRingsHalf, kRingsHalf)).toPoint();
  if (within.isEmpty()) {
    painter.drawImage(topLeft, rings_);
  } else {
    platform::drawImageInRects(painter, topLeft, rings_, within);
  }

  if (p->leader) {
    const QPointF s = p->leader->start;
    const QPointF e = p->leader->elbow;
    const QPointF n = p->leader->end;
    // The corner radius is at most 6 and at most half of either leg, so the curve never passes a
    // leg's middle: legs of 40 and 8 give 4. A leg of no length gives 0, a plain corner.
    double r = std::min(length(s - e) / 2, 6.0);
    r = std::min(r, length(n - e) / 2);
    QPainterPath path(s);
    path.lineTo(towards(e, s, r));
    // The elbow is the control point, so the curve leaves one leg and joins the other along their
    // own directions.
    path.quadTo(e, towards(e, n, r));
    path.lineTo(n);
    const QColor line = dark_ ? lumaverilWithAlpha(accent_, 0.85) : QColor::fromRgba(0xD97A8088);
    QPen pen(line, dark_ ? 1.25 : 1.2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.setPen(Qt::NoPen);
    painter.setBrush(line);
    const double dot = dark_ ? 2.8 : 2.5;
    painter.drawEllipse(n, dot, dot);
  }
  painter.restore();
}

}  // namespace core
