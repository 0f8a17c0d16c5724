#include "core/widgets/lumaveril/lumaveril_surface_paint.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

QPainterPath lumaverilSuperellipsePath(const QRectF& rect, double radius) {
  QPainterPath path;
  if (rect.isEmpty()) return path;
  const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2.0);
  if (r <= 0) {
    path.addRect(rect);
    return path;
  }
  // Each corner starts 1.2 r from the corner point (capped at half the side) and bends with
  // control points close to the corner, which gives the continuous superellipse look.
  const double a = std::min(r * 1.2, std::min(rect.width(), rect.height()) / 2.0);
  const double c = a * 0.22;  // distance of the control points from the corner
  const double l = rect.left(), t = rect.top(), rr = rect.right(), b = rect.bottom();
  path.moveTo(l + a, t);
  path.lineTo(rr - a, t);
  path.cubicTo(rr - c, t, rr, t + c, rr, t + a);
  path.lineTo(rr, b - a);
  path.cubicTo(rr, b - c, rr - c, b, rr - a, b);
  path.lineTo(l + a, b);
  path.cubicTo(l + c, b, l, b - c, l, b - a);
  path.lineTo(l, t + a);
  path.cubicTo(l, t + c, l + c, t, l + a, t);
  path.closeSubpath();
  return path;
}

namespace {

// One horizontal box-blur pass of radius r over premultiplied ARGB (transparent outside).
void boxPassH(const QImage& src, QImage& dst, int r) {
  const int w = src.width(), h = src.height();
  const double norm = 1.0 / (2 * r + 1);
  for (int y = 0; y < h; ++y) {
    const QRgb* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    QRgb* out = reinterpret_cast<QRgb*>(dst.scanLine(y));
    long acc[4] = {0, 0, 0, 0};
    auto add = [&](int x, int sign) {
      if (x < 0 || x >= w) return;
      const QRgb p = in[x];
      acc[0] += sign * qAlpha(p);
      acc[1] += sign * qRed(p);
      acc[2] += sign * qGreen(p);
      acc[3] += sign * qBlue(p);
    };
    for (int x = -r; x <= r; ++x) add(x, 1);
    for (int x = 0; x < w; ++x) {
      const int a = std::clamp(static_cast<int>(std::lround(acc[0] * norm)), 0, 255);
      auto ch = [&](int i) { return std::min(a, std::clamp(static_cast<int>(std::lround(acc[i] * norm)), 0, 255)); };
      out[x] = qRgba(ch(1), ch(2), ch(3), a);
      add(x - r, -1);
      add(x + r + 1, 1);
    }
  }
}

QImage transposed(const QImage& img) { return img.transformed(QTransform(0, 1, 1, 0, 0, 0)); }

void boxBlur(QImage& img, int r) {
  if (r <= 0) return;
  QImage tmp(img.size(), QImage::Format_ARGB32_Premultiplied);
  boxPassH(img, tmp, r);
  QImage t = transposed(tmp);
  QImage t2(t.size(), QImage::Format_ARGB32_Premultiplied);
  boxPassH(t, t2, r);
  img = transposed(t2);
}

}  // namespace

QImage lumaverilFastBlur(const QImage& image, double sigma) {
  if (image.isNull() || sigma <= 0.3) return image;
  QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const qreal dpr = src.devicePixelRatio();
  double s = sigma * dpr;
  // Work on a copy scaled so that the sigma is about 3 pixels: cheap and smooth after upscaling.
  const double scale = s > 4 ? 3.0 / s : 1.0;
  QImage work = scale < 1 ? src.scaled(std::max(1, int(std::lround(src.width() * scale))),
                                       std::max(1, int(std::lround(src.height() * scale))), Qt::IgnoreAspectRatio,
                                       Qt::SmoothTransformation)
                          : src;
  work.setDevicePixelRatio(1);
  s *= scale;
  // Three box passes approximate a Gaussian: box radius from the variance sigma^2 = 3 (r^2 + r) / 3.
  const int r = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * s * s + 1) - 1) / 2)));
  for (int i = 0; i < 3; ++i) boxBlur(work, r);
  QImage out = scale < 1 ? work.scaled(src.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation) : work;
  out.setDevicePixelRatio(dpr);
  return out;
}

double lumaverilBlurRadiusToSigma(double blurRadius) { return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0.0; }

void lumaverilPaintBlurredPath(QPainter& painter, const QPainterPath& path, const QColor& color, double sigma,
                               const QPointF& offset) {
  if (path.isEmpty() || color.alpha() == 0) return;
  if (sigma <= 0) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(path.translated(offset));
    painter.restore();
    return;
  }
  const double margin = std::ceil(sigma * 3) + 1;
  const QRectF bounds = path.boundingRect().translated(offset).adjusted(-margin, -margin, margin, margin);
  // Render at the device's pixel ratio so that the blur is as sharp as the rest.
  const double dpr = std::max(1.0, painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0);
  const QSize pixels(static_cast<int>(std::ceil(bounds.width() * dpr)), static_cast<int>(std::ceil(bounds.height() * dpr)));
  if (pixels.isEmpty()) return;
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    p.translate(-bounds.topLeft() + offset);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
  }
  image.setDevicePixelRatio(dpr);  // the blur takes sigma in logical pixels
  painter.drawImage(bounds.topLeft(), lumaverilFastBlur(image, sigma));
}

namespace {

// Paints `w` (and, recursively, what it holds) into `painter` at `offset` (window coordinates
// of w's origin), stopping when `stop` is reached. Returns true once `stop` was met, so that
// everything stacked above it is left out.
bool paintBeneath(QWidget* w, QWidget* stop, QPainter& painter, const QPoint& offset, const QRect& region) {
  if (w == stop) return true;
  if (!w->isVisible() || w->property("lumaverilNoBackdrop").toBool()) return false;
  const QRect local = region.translated(-offset).intersected(w->rect());
  const bool onPath = w->isAncestorOf(stop);
  if (local.isEmpty() && !onPath) return false;
  // An ancestor under a graphics effect (a toast's entrance) is left out: its effect draws the
  // whole of it, `stop` and what lies above it included.
  if (!local.isEmpty() && !(onPath && w->graphicsEffect() != nullptr)) {
    // Only the window itself is painted over its palette's window colour, as on screen; every
    // other widget paints its background only where it would on screen (auto-filled or styled
    // backgrounds). Drawing each plain container's window fill would show a grey box that the
    // user never sees behind the surface.
    const QWidget::RenderFlags flags = w->isWindow() ? QWidget::RenderFlags(QWidget::DrawWindowBackground)
                                                     : QWidget::RenderFlags();
    w->render(&painter, offset + local.topLeft(), QRegion(local), flags);
  }
  for (QObject* o : w->children()) {
    auto* child = qobject_cast<QWidget*>(o);
    if (child == nullptr || child->isWindow()) continue;
    if (paintBeneath(child, stop, painter, offset + child->pos(), region)) return true;
  }
  return onPath;
}

}  // namespace

QImage lumaverilCaptureBeneath(QWidget* widget, const QRect& rectInWidget) {
  if (widget == nullptr || rectInWidget.isEmpty()) return {};
  QWidget* top = widget->window();
  if (top == widget) return {};
  const qreal dpr = widget->devicePixelRatioF();
  QImage image((rectInWidget.size() * dpr), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  const QPoint origin = widget->mapTo(top, rectInWidget.topLeft());
  const QRect region(origin, rectInWidget.size());
  QPainter painter(&image);
  painter.translate(-origin);
  paintBeneath(top, widget, painter, QPoint(0, 0), region);
  painter.end();
  return image;
}

void paintLumaverilInfoIcon(QPainter& painter, const QRectF& rect, const QColor& color) {
  paintLumaverilToneIcon(painter, LumaverilTone::info, rect, color);
}

void paintLumaverilToneIcon(QPainter& painter, LumaverilTone tone, const QRectF& rect, const QColor& color) {
  const double s = std::min(rect.width(), rect.height());
  if (s <= 0) return;
  const QRectF box(rect.center().x() - s / 2, rect.center().y() - s / 2, s, s);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, std::max(1.0, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QPointF c = box.center();
  const double u = s / 24.0;  // drawn on a 24-unit grid
  auto P = [&](double x, double y) { return QPointF(box.left() + x * u, box.top() + y * u); };
  switch (tone) {
    case LumaverilTone::neutral:
    case LumaverilTone::info: {
      painter.drawEllipse(c, 9 * u, 9 * u);
      painter.drawLine(P(12, 11), P(12, 16.5));
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawEllipse(P(12, 7.8), 1.3 * u, 1.3 * u);
      break;
    }
    case LumaverilTone::success: {
      painter.drawEllipse(c, 9 * u, 9 * u);
      QPainterPath tick;
      tick.moveTo(P(8, 12.2));
      tick.lineTo(P(10.8, 15));
      tick.lineTo(P(16.2, 9.4));
      painter.drawPath(tick);
      break;
    }
    case LumaverilTone::warning: {
      QPainterPath tri;
      tri.moveTo(P(12, 3.8));
      tri.lineTo(P(21.2, 19.8));
      tri.lineTo(P(2.8, 19.8));
      tri.closeSubpath();
      painter.drawPath(tri);
      painter.drawLine(P(12, 9.6), P(12, 14));
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawEllipse(P(12, 16.9), 1.25 * u, 1.25 * u);
      break;
    }
    case LumaverilTone::danger: {
      painter.drawEllipse(c, 9 * u, 9 * u);
      painter.drawLine(P(12, 7.5), P(12, 12.8));
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawEllipse(P(12, 16.2), 1.3 * u, 1.3 * u);
      break;
    }
  }
  painter.restore();
}
