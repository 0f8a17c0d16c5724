/*
 * Draws the latest calibration picture, or a placeholder, inside a rounded dark panel with a
 * status badge. show() stores everything the next paint needs and settles whether the spinner is
 * visible; paintEvent() only reads that state. Resizing updates a shared area object, which tells
 * a decoder what size to scale frames to.
 */
#include "core/screens/vision/hand_eye_preview_viewport.h"

#include "core/screens/vision/hand_eye_calibration_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QPainter>
#include <QPainterPath>

namespace core {

using hand_eye::Icon;

HandEyePreviewViewport::HandEyePreviewViewport() {
  setObjectName(QStringLiteral("handeye.preview"));
  setFixedHeight(240);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  spinner_ = new LumaverilSpinner(26, 2.5, QColor(255, 255, 255, 220), this);
  spinner_->hide();
  lumaverilRepaintOnThemeChange(this);
}

void HandEyePreviewViewport::show(const QImage& image, double brightness, bool live, bool inFlight, const QString& hint,
                                  std::vector<QImage> scaled) {
  image_ = image;
  scaled_ = std::move(scaled);
  brightness_ = brightness;
  live_ = live;
  hint_ = hint;
  // The spinner needs both no image and a request on its way. Once a picture is there, later
  // requests do not cover it.
  spinner_->setVisible(image_.isNull() && inFlight);
  update();
}

QString HandEyePreviewViewport::badgeText() const {
  return live_ ? QStringLiteral("末端相机实时画面") : QStringLiteral("等待实时画面");
}

QString HandEyePreviewViewport::placeholderText() const {
  return image_.isNull() && !spinner_->isVisible() ? hint_ : QString();
}

bool HandEyePreviewViewport::showsSpinner() const { return spinner_->isVisible(); }

void HandEyePreviewViewport::resizeEvent(QResizeEvent*) {
  // Changed in place, so whoever holds the pointer from frameArea() sees the new size without
  // asking again.
  frameArea_->area = rect();
  frameArea_->ratio = devicePixelRatioF();
  // 26 is the spinner's size from the constructor; at 500 by 240 it goes to (237, 107).
  spinner_->move((width() - 26) / 2, (height() - 26) / 2);
}

void HandEyePreviewViewport::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), t.radiusMedium, t.radiusMedium);
  p.setClipPath(clip);
  const QRect target = frame_.paint(p, rect(), image_, QColor(12, 14, 18), 0, &scaled_);
  if (!target.isEmpty()) {
    // The colour matrix scales red, green and blue by b and leaves alpha: over the opaque
    // picture that is black laid over it at 1 - b.
    if (brightness_ < 1.0) p.fillRect(target, QColor::fromRgbF(0, 0, 0, 1.0 - brightness_));
  } else if (!spinner_->isVisible()) {
    // At a height of 240 the icon spans 86 to 122 and the hint starts at 128, so they do not
    // overlap.
    const QRectF mark(width() / 2.0 - 18, height() / 2.0 - 34, 36, 36);
    hand_eye::paintIcon(p, Icon::iris, mark, QColor(255, 255, 255, 150));
    p.setPen(QColor(255, 255, 255, 190));
    p.setFont(lumaverilFont(13));
    p.drawText(QRectF(16, height() / 2.0 + 8, width() - 32, 48), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, hint_);
  }
  // The badge.
  p.setFont(lumaverilFont(12, QFont::Medium));
  const QString badge = badgeText();
  // The pill is 20 wider than its text, 10 on each side, and its radius of 12 is half the height,
  // which makes the ends round.
  const QRectF pill(12, 12, QFontMetricsF(p.font()).horizontalAdvance(badge) + 20, 24);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 140));
  p.drawRoundedRect(pill, 12, 12);
  p.setPen(live_ ? t.success : QColor(255, 255, 255, 200));
  p.drawText(pill, Qt::AlignCenter, badge);
}

}  // namespace core
