/*
 * Paints the brand logo in the theme's primary text colour, using the image only as a shape, or a
 * dot mark and wordmark when there is no image. The widget's fixed size is taken from sizeHint()
 * in the constructor, so the measurements there and in paintEvent() have to agree.
 */
#include "core/widgets/lumaveril/lumaveril_brand_logo.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_logo.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {
constexpr double kFallbackGap = 8;
}

LumaverilBrandLogo::LumaverilBrandLogo(double height, QWidget* parent, const QString& imagePath)
    : QWidget(parent), height_(height) {
  setAttribute(Qt::WA_TranslucentBackground);
  if (!imagePath.isEmpty()) image_.load(imagePath);
  setAccessibleName(kWordmark);
  lumaverilRepaintOnThemeChange(this);
  // Comes after loading, because the size depends on whether there is an image.
  setFixedSize(sizeHint());
}

QFont LumaverilBrandLogo::wordmarkFont() const {
  return lumaverilFont(fallbackTextSize(), QFont::DemiBold, -0.2);
}

QSize LumaverilBrandLogo::sizeHint() const {
  const int h = static_cast<int>(std::ceil(height_));
  if (!image_.isNull()) {
    // The width follows the image's proportions: a 300 by 100 image at height 24 gives 72.
    const double w = image_.height() > 0 ? height_ * image_.width() / image_.height() : 0;
    return {static_cast<int>(std::ceil(w)), h};
  }
  QFontMetricsF metrics(wordmarkFont());
  const double w = fallbackMarkSize() + kFallbackGap + metrics.horizontalAdvance(kWordmark);
  // The text may be taller than the requested height, so the larger of the two is used to avoid
  // clipping it.
  return {static_cast<int>(std::ceil(w)), std::max(h, static_cast<int>(std::ceil(metrics.height())))};
}

void LumaverilBrandLogo::paintEvent(QPaintEvent*) {
  const QColor ink = lvTokens(this).textPrimary;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!image_.isNull()) {
    // The image's shape in the text colour.
    const double dpr = devicePixelRatioF();
    // Scaled to physical pixels to stay sharp on dense screens: a height of 24 at a ratio of 2
    // gives 48 rows.
    QImage tinted = image_.scaled(QSize(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height_ * dpr))),
                                  Qt::KeepAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
      QPainter tint(&tinted);
      // SourceIn keeps the image's alpha and replaces its colour, which is why the image was
      // converted to a format with alpha.
      tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
      tint.fillRect(tinted.rect(), ink);
    }
    // Makes the enlarged image draw at its logical size again.
    tinted.setDevicePixelRatio(dpr);
    painter.drawImage(QPointF(0, (height() - height_) / 2), tinted);
    return;
  }
  const double mark = fallbackMarkSize();
  LumaverilDotMatrixLogo::paintMark(painter, QPointF(0, (height() - mark) / 2), mark, ink);
  painter.setFont(wordmarkFont());
  painter.setPen(ink);
  const QRectF textRect(mark + kFallbackGap, 0, width() - mark - kFallbackGap, height());
  painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, kWordmark);
}
