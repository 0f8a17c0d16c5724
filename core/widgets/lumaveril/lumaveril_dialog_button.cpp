/*
 * Implements a self-painted push button whose look comes from its variant, its enabled state, the
 * theme tokens and a few interaction flags. Pointer handlers set the hover and press flags,
 * retarget() turns the press flag into an animated scale, and paintEvent() reads all of them on
 * the next repaint. Activation stays with QAbstractButton: its clicked signal runs the stored
 * callback. Having a callback is what enables the button, and changeEvent() resets the interaction
 * state when that changes.
 */
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace {
constexpr double kPressedScale = 0.968;
}

LumaverilDialogButton::LumaverilDialogButton(Variant variant, const QString& label, std::function<void()> onPressed,
                                             bool compact, bool autofocus, LumaverilIconPainter icon,
                                             const QString& key, QWidget* parent)
    : QAbstractButton(parent),
      variant_(variant),
      compact_(compact),
      autofocus_(autofocus),
      icon_(std::move(icon)) {
  setText(label);
  if (!key.isEmpty()) setObjectName(key);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  animation_ = new QVariantAnimation(this);
  animation_->setEasingCurve(QEasingCurve::OutQuart);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scale_ = v.toDouble();
    update();
  });
  // Mouse, Space and Return all end in clicked, so the callback has this single entry point.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onPressed_) {
      auto callback = onPressed_;  // the callback may delete this button
      callback();
    }
  });
  // Colours are looked up while painting and not cached, so a repaint is enough to follow the
  // theme.
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { update(); });
  // Must come after animation_ is created: an empty callback disables the button, which reaches
  // retarget() through changeEvent() and uses the animation at once.
  setOnPressed(std::move(onPressed));
}

// The factories fix which options a variant can have: autofocus is for primary alone, while ghost
// and danger have neither a compact form nor an icon.
LumaverilDialogButton* LumaverilDialogButton::primary(const QString& label, std::function<void()> onPressed,
                                                      PrimaryOptions o, QWidget* parent) {
  return new LumaverilDialogButton(Variant::primary, label, std::move(onPressed), o.compact, o.autofocus, o.icon, o.key,
                                   parent);
}

LumaverilDialogButton* LumaverilDialogButton::outlined(const QString& label, std::function<void()> onPressed,
                                                       IconOptions o, QWidget* parent) {
  return new LumaverilDialogButton(Variant::outlined, label, std::move(onPressed), o.compact, false,
                                   std::move(o.icon), o.key, parent);
}

LumaverilDialogButton* LumaverilDialogButton::ghost(const QString& label, std::function<void()> onPressed,
                                                    KeyOptions o, QWidget* parent) {
  return new LumaverilDialogButton(Variant::ghost, label, std::move(onPressed), false, false, {}, o.key, parent);
}

LumaverilDialogButton* LumaverilDialogButton::accentText(const QString& label, std::function<void()> onPressed,
                                                         IconOptions o, QWidget* parent) {
  return new LumaverilDialogButton(Variant::accentText, label, std::move(onPressed), o.compact, false,
                                   std::move(o.icon), o.key, parent);
}

LumaverilDialogButton* LumaverilDialogButton::danger(const QString& label, std::function<void()> onPressed,
                                                     KeyOptions o, QWidget* parent) {
  return new LumaverilDialogButton(Variant::danger, label, std::move(onPressed), false, false, {}, o.key, parent);
}

void LumaverilDialogButton::setOnPressed(std::function<void()> onPressed) {
  onPressed_ = std::move(onPressed);
  setEnabled(static_cast<bool>(onPressed_));
}

QFont LumaverilDialogButton::labelFont() const { return lumaverilFont(compact_ ? 12 : 13.5, QFont::Medium); }

// The icon size and the gap of 6 must match paintEvent(), or the content no longer fits its
// padding. A regular primary button with a label 40 wide and an icon needs 40 + 15 + 6 + 2 * 16 =
// 93.
QSize LumaverilDialogButton::sizeHint() const {
  const QFontMetricsF fm(labelFont());
  const double padding = isFilled() || variant_ == Variant::outlined ? (compact_ ? 11 : 16) : (compact_ ? 9 : 12);
  double content = fm.horizontalAdvance(text());
  if (icon_) content += (compact_ ? 14 : 15) + 6;
  const double minHeight = compact_ ? 30 : 36;
  return QSize(static_cast<int>(std::ceil(content + 2 * padding)),
               static_cast<int>(std::ceil(std::max(minHeight, fm.height() + 8))));
}

QColor LumaverilDialogButton::foregroundColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (!isEnabled()) return t.textMuted;
  switch (variant_) {
    case Variant::primary: return t.onActionFill;
    case Variant::outlined: return t.textPrimary;
    case Variant::ghost: return t.textSecondary;
    case Variant::accentText: return t.accent;
    case Variant::danger: return t.isDark() ? QColor::fromRgba(0xFF141517) : QColor(Qt::white);
  }
  return t.textPrimary;
}

QColor LumaverilDialogButton::backgroundColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  // Tested before the enabled state, so a disabled outlined or text button stays transparent and
  // does not get the inset fill.
  if (!isFilled()) return Qt::transparent;
  if (!isEnabled()) return t.inset;
  return variant_ == Variant::primary ? t.actionFill : t.danger;
}

void LumaverilDialogButton::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Scales about the centre, and only the drawing: geometry and click area keep their size. At
  // 0.968 a button 100 wide is drawn 96.8 wide, 1.6 in from each side.
  const QPointF centre = QRectF(rect()).center();
  p.translate(centre);
  p.scale(scale_, scale_);
  p.translate(-centre);

  const double radius = compact_ ? 7 : t.radiusMedium;
  // The half pixel inset puts the 1 px border on whole pixels inside the widget; on the bare edge,
  // half of it would be clipped.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPainterPath shape = lumaverilSuperellipsePath(box, radius);
  const QColor fg = foregroundColor();
  if (isFilled()) p.fillPath(shape, backgroundColor());
  if (isEnabled() && (hovered_ || pressed_)) {
    // Filled variants are tinted with their own text colour. The text variants use the same
    // overlay hovered or pressed, so there the scale alone shows the press.
    const QColor overlay = isFilled() ? lumaverilWithAlpha(fg, pressed_ ? 0.14 : 0.08)
                           : variant_ == Variant::outlined && pressed_ ? lumaverilWithAlpha(t.hoverOverlay, 0.14)
                                                                       : t.hoverOverlay;
    p.fillPath(shape, overlay);
  }
  // Outlined shows focus by a stronger border; the other variants have no border and get an accent
  // ring.
  if (variant_ == Variant::outlined) {
    const QColor side = isEnabled() && (hovered_ || hasFocus()) ? lumaverilWithAlpha(t.textPrimary, 0.35) : t.border;
    p.setPen(QPen(side, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
  } else if (hasFocus() && isEnabled()) {
    p.setPen(QPen(lumaverilWithAlpha(t.accent, 0.7), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
  }

  const QFont font = labelFont();
  const QFontMetricsF fm(font);
  const double iconSize = compact_ ? 14 : 15;
  const double contentWidth = fm.horizontalAdvance(text()) + (icon_ ? iconSize + 6 : 0);
  // Centres icon and label as one group: with width 93 and content 61, the icon starts at 16 and
  // the label at 16 + 15 + 6 = 37.
  double x = (width() - contentWidth) / 2;
  if (icon_) {
    icon_(p, QRectF(x, (height() - iconSize) / 2, iconSize, iconSize), fg);
    x += iconSize + 6;
  }
  p.setFont(font);
  p.setPen(fg);
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

void LumaverilDialogButton::retarget() {
  const double target = isEnabled() && pressed_ ? kPressedScale : 1.0;
  // A disabled button also jumps straight to full size. Storing targetScale_ here keeps the
  // comparison below right for the next change.
  if (!LumaverilMotion::animationsEnabled() || !isEnabled()) {
    animation_->stop();
    targetScale_ = target;
    scale_ = isEnabled() ? target : 1.0;
    update();
    return;
  }
  // Already there or on the way: restarting would stretch the running animation.
  if (target == targetScale_) return;
  targetScale_ = target;
  animation_->stop();
  // Starts from the scale on screen, so a release halfway through the shrink, say at 0.98, grows
  // back from 0.98 without a jump.
  animation_->setStartValue(scale_);
  animation_->setEndValue(target);
  animation_->setDuration(pressed_ ? 55 : 115);
  animation_->start();
}

void LumaverilDialogButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hovered_ = isEnabled();
  update();
}

void LumaverilDialogButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hovered_ = false;
  // pressed_ is visual state, separate from the base class's own down state, so clearing it does
  // not decide whether a click follows.
  if (pressed_) {
    pressed_ = false;
    retarget();
  }
  update();
}

void LumaverilDialogButton::mousePressEvent(QMouseEvent* event) {
  QAbstractButton::mousePressEvent(event);
  if (isEnabled() && event->button() == Qt::LeftButton) {
    pressed_ = true;
    retarget();
  }
}

void LumaverilDialogButton::mouseReleaseEvent(QMouseEvent* event) {
  // Done before the base class call, because no member may be touched after it.
  if (pressed_) {
    pressed_ = false;
    retarget();
  }
  QAbstractButton::mouseReleaseEvent(event);  // may run the callback, which may delete this
}

void LumaverilDialogButton::keyPressEvent(QKeyEvent* event) {
  // Space is left to the base class. The event is accepted before click(), and nothing follows it,
  // since the callback may delete this button. Keys do not set pressed_, so the button does not
  // shrink for them.
  if (isEnabled() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    event->accept();
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void LumaverilDialogButton::showEvent(QShowEvent* event) {
  QAbstractButton::showEvent(event);
  // Focus is taken once, at the first show that finds the button enabled; later shows leave the
  // focus where it is.
  if (autofocus_ && !autofocusDone_ && isEnabled()) {
    autofocusDone_ = true;
    setFocus(Qt::OtherFocusReason);
  }
}

void LumaverilDialogButton::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) {
    // Without this, a button disabled in mid-press would come back shrunk and highlighted when
    // enabled again.
    if (!isEnabled()) {
      hovered_ = false;
      pressed_ = false;
    }
    retarget();
  }
}
