/*
 * Shows a short label in a rounded, tinted pill. Colours are looked up from the current theme at
 * each paint, so a brightness change needs just a repaint. Measuring and painting place the dot
 * and text with the same constants and font, and must be changed together.
 */
#include "core/widgets/lumaveril/lumaveril_status_pill.h"

#include "core/theme/lumaveril_theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {
constexpr double kPadX = 10, kPadY = 4, kDot = 6, kPillGap = 6, kRadius = 8;
}

LumaverilStatusPill::LumaverilStatusPill(const QString& label, Options options, QWidget* parent)
    : QWidget(parent), label_(label), options_(options) {
  setAttribute(Qt::WA_NoSystemBackground);
  // Layouts neither stretch nor squeeze the pill: it gets its size hint.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { update(); });
}

void LumaverilStatusPill::setLabel(const QString& label) {
  label_ = label;
  // The width follows the text, so the layout has to ask for the size again; a new tone changes
  // colours only and needs no such call.
  updateGeometry();
  update();
}

void LumaverilStatusPill::setTone(LumaverilTone tone) {
  options_.tone = tone;
  update();
}

QColor LumaverilStatusPill::fillColor() const { return lumaverilToneSoftColor(lvTokens(this), options_.tone); }

QColor LumaverilStatusPill::borderColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (options_.tone == LumaverilTone::neutral) return lumaverilWithAlpha(t.border, 0.6);
  return lumaverilWithAlpha(lumaverilToneColor(t, options_.tone), 0.28);
}

QColor LumaverilStatusPill::labelColor() const { return lumaverilToneColor(lvTokens(this), options_.tone); }

QFont LumaverilStatusPill::labelFont() const {
  return options_.mono ? lumaverilMonoStyle(labelColor(), 12).font : lumaverilFont(12, QFont::Medium);
}

QSize LumaverilStatusPill::sizeHint() const {
  const QFontMetricsF fm(labelFont());
  // A label 40 wide takes 20 + 40 = 60, or 72 with the dot and its gap.
  const double w = 2 * kPadX + (options_.dot ? kDot + kPillGap : 0) + fm.horizontalAdvance(label_);
  const double h = 2 * kPadY + std::max(fm.height(), kDot);
  return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
}

void LumaverilStatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Keeps the whole one-pixel outline inside the widget and on full pixels.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(borderColor(), 1));
  p.setBrush(fillColor());
  p.drawRoundedRect(box, kRadius, kRadius);
  double x = kPadX;
  const QColor colour = labelColor();
  if (options_.dot) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(x, (height() - kDot) / 2.0, kDot, kDot));
    // Text starts at 10 + 6 + 6 = 22 with a dot, at 10 without.
    x += kDot + kPillGap;
  }
  p.setFont(labelFont());
  p.setPen(colour);
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label_);
}
