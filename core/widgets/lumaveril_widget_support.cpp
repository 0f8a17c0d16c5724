#include "core/widgets/lumaveril_widget_support.h"

#include "core/theme/lumaveril_theme.h"

#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

void lumaverilRepaintOnThemeChange(QWidget* widget) {
  if (widget == nullptr) return;
  QObject::connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, widget,
                   [widget] { widget->update(); });
}

double lumaverilBlurRadiusToSigma(double blurRadius) {
  return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0.0;
}

void lumaverilGaussianBlur(QImage& image, double sigma) {
  if (sigma <= 0 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  const int radius = std::max(1, static_cast<int>(std::ceil(sigma * 3)));
  std::vector<double> kernel(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    kernel[i + radius] = std::exp(-(i * i) / (2 * sigma * sigma));
    sum += kernel[i + radius];
  }
  for (double& k : kernel) k /= sum;

  const int w = image.width();
  const int h = image.height();
  std::vector<double> line;
  auto pass = [&](bool horizontal) {
    const int outer = horizontal ? h : w;
    const int inner = horizontal ? w : h;
    line.assign(static_cast<size_t>(inner) * 4, 0.0);
    for (int o = 0; o < outer; ++o) {
      auto pixel = [&](int i) -> QRgb& {
        const int x = horizontal ? i : o;
        const int y = horizontal ? o : i;
        return reinterpret_cast<QRgb*>(image.scanLine(y))[x];
      };
      for (int i = 0; i < inner; ++i) {
        double acc[4] = {0, 0, 0, 0};
        for (int k = -radius; k <= radius; ++k) {
          const int j = i + k;
          if (j < 0 || j >= inner) continue;  // transparent outside the image
          const QRgb p = pixel(j);
          const double wgt = kernel[k + radius];
          acc[0] += qAlpha(p) * wgt;
          acc[1] += qRed(p) * wgt;
          acc[2] += qGreen(p) * wgt;
          acc[3] += qBlue(p) * wgt;
        }
        for (int c = 0; c < 4; ++c) line[static_cast<size_t>(i) * 4 + c] = acc[c];
      }
      for (int i = 0; i < inner; ++i) {
        auto ch = [&](int c) { return std::clamp(static_cast<int>(std::lround(line[static_cast<size_t>(i) * 4 + c])), 0, 255); };
        const int a = ch(0);
        pixel(i) = qRgba(std::min(ch(1), a), std::min(ch(2), a), std::min(ch(3), a), a);
      }
    }
  };
  pass(true);
  pass(false);
}

void lumaverilPaintBlurredPath(QPainter& painter, const QPainterPath& path, const QColor& color,
                               double sigma, const QPointF& offset) {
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
  lumaverilGaussianBlur(image, sigma * dpr);
  image.setDevicePixelRatio(dpr);
  painter.drawImage(bounds.topLeft(), image);
}
