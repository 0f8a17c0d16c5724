/*
 * Draws small line icons scaled to any box, and the translucent rounded card used as a widget's
 * background. An icon's measurements are fractions of one side length, so its proportions hold at
 * every size. The icon painter borrows the caller's QPainter and restores its state, whereas the
 * card painter opens its own on the widget.
 */
#include "core/widgets/trajectory/trajectory_glyphs.h"

#include "core/theme/lumaveril_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace core {

void paintTrajectoryGlyph(QPainter& painter, TrajectoryGlyph glyph, const QRectF& box, const QColor& color) {
  // The icon fills the largest centred square: a box 20 wide and 10 high gives s = 10, starting 5
  // from the left.
  const double s = std::min(box.width(), box.height());
  const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  // The cases below change the pen, the brush and even the coordinate system; restore() at the end
  // undoes all of it for the caller.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The stroke is s / 11, but never thinner than 1.2, which applies below s = 13.2.
  QPen pen(color, std::max(1.2, s / 11));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QRectF in = r.adjusted(s * 0.12, s * 0.12, -s * 0.12, -s * 0.12);
  switch (glyph) {
    case TrajectoryGlyph::circle: painter.drawEllipse(in); break;
    case TrajectoryGlyph::ruler: {
      // A slanted ruler with its marks.
      painter.translate(r.center());
      painter.rotate(-45);
      const QRectF body(-s * 0.45, -s * 0.16, s * 0.9, s * 0.32);
      painter.drawRoundedRect(body, s * 0.04, s * 0.04);
      for (int i = 1; i < 5; ++i) {
        const double x = body.left() + body.width() * i / 5;
        painter.drawLine(QPointF(x, body.top()), QPointF(x, body.top() + (i % 2 == 0 ? s * 0.16 : s * 0.1)));
      }
      break;
    }
    case TrajectoryGlyph::eye: {
      QPainterPath lid;
      lid.moveTo(in.left(), in.center().y());
      // A quadratic curve rises only halfway to its control point: 0.46 s above the centre gives a
      // lid 0.23 s high.
      lid.quadTo(in.center().x(), in.top() - s * 0.08, in.right(), in.center().y());
      lid.quadTo(in.center().x(), in.bottom() + s * 0.08, in.left(), in.center().y());
      painter.drawPath(lid);
      painter.drawEllipse(in.center(), s * 0.13, s * 0.13);
      break;
    }
    case TrajectoryGlyph::play: {
      QPainterPath tri;
      tri.moveTo(in.left() + s * 0.1, in.top());
      tri.lineTo(in.right(), in.center().y());
      tri.lineTo(in.left() + s * 0.1, in.bottom());
      tri.closeSubpath();
      painter.setBrush(color);
      painter.drawPath(tri);
      break;
    }
    case TrajectoryGlyph::pause: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      const double w = s * 0.22;
      painter.drawRoundedRect(QRectF(in.left() + s * 0.06, in.top(), w, in.height()), w * 0.25, w * 0.25);
      painter.drawRoundedRect(QRectF(in.right() - s * 0.06 - w, in.top(), w, in.height()), w * 0.25, w * 0.25);
      break;
    }
    case TrajectoryGlyph::stop: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      const QRectF sq = in.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06);
      painter.drawRoundedRect(sq, s * 0.08, s * 0.08);
      break;
    }
    case TrajectoryGlyph::speed: {
      // A gauge: an open arc with a needle.
      painter.drawArc(in, 200 * 16, -220 * 16);
      const QPointF c = in.center();
      painter.drawLine(c, QPointF(c.x() + s * 0.26 * std::cos(-M_PI / 4), c.y() + s * 0.26 * std::sin(-M_PI / 4)));
      painter.setBrush(color);
      painter.drawEllipse(c, s * 0.05, s * 0.05);
      break;
    }
    case TrajectoryGlyph::info: {
      painter.drawEllipse(in);
      painter.drawLine(QPointF(in.center().x(), in.center().y() - s * 0.02),
                       QPointF(in.center().x(), in.center().y() + s * 0.22));
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawEllipse(QPointF(in.center().x(), in.center().y() - s * 0.18), s * 0.05, s * 0.05);
      break;
    }
  }
  painter.restore();
}

// Must run inside the widget's paint event, with no other painter active on it.
void paintTrajectoryCard(QWidget& widget, double extraRadius) {
  QPainter p(&widget);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& t = lvTokens(&widget);
  p.setPen(QPen(t.border, 1));
  p.setBrush(lumaverilWithAlpha(t.card, 0.55));
  const double radius = t.radiusMedium + extraRadius;
  // The half-pixel inset puts the one-pixel border on whole pixels, so it is neither blurred nor
  // cut off.
  p.drawRoundedRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

}  // namespace core
