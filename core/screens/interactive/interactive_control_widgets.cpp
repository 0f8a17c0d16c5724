/*
 * Picks the page's panel sizes from the space available and paints the page's action button by
 * hand. The button draws from four stored values: its label, look, optional icon and working flag.
 * present() writes them, then recolours and repositions the spinner, and the paint step reads them
 * back. The glyph and the spinner share one box computed from the label width, so swapping them
 * leaves the label in place. The spinner is a child widget with its own colour, so that colour is
 * set again whenever look, theme or enabled state changes.
 */
#include "core/screens/interactive/interactive_control_widgets.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>
#include <utility>

// The wide class needs both dimensions: a page of 1300 by 700 fails the height test, is not under
// 980 either, and so gets the medium sizes. Height plays no part in choosing between compact and
// medium.
InteractiveWorkspaceMetrics interactiveWorkspaceMetrics(const QSizeF& available, double safeAreaTop) {
  const double w = available.width();
  const double h = available.height();
  if (w >= 1220 && h >= 760) return {264, 284, 18, 16 + safeAreaTop, 102};
  if (w < 980) return {228, 248, 16, 12 + safeAreaTop, 82};
  return {240, 264, 16, 12 + safeAreaTop, 92};
}

namespace {
constexpr double kHeight = 42;
constexpr double kIconSize = 16;
constexpr double kIconGap = 8;

QFont buttonFont() { return lumaverilFont(14, lumaverilEmphasisWeight()); }
}  // namespace

InteractiveActionButton::InteractiveActionButton(const QString& key, std::function<void()> onPressed, QWidget* parent)
    : QAbstractButton(parent) {
  setObjectName(key);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  spinner_ = new LumaverilSpinner(kIconSize, 2, Qt::white, this);
  spinner_->hide();
  connect(this, &QAbstractButton::clicked, this, [onPressed = std::move(onPressed)] {
    if (onPressed) onPressed();
  });
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] {
    spinner_->setColor(foregroundColor());
    update();
  });
}

// The comparison runs before the fields are overwritten; afterwards the old and new values would
// be equal and no repaint would follow.
void InteractiveActionButton::present(const QString& label, Look look, std::optional<ShellGlyph> icon, bool working) {
  const bool changed = label != text() || look != look_ || icon != icon_ || working != working_;
  look_ = look;
  icon_ = icon;
  working_ = working;
  if (label != text()) {
    setText(label);
    setAccessibleName(label);
    // The size hint depends on the label width, so the layout has to ask for it again.
    updateGeometry();
  }
  spinner_->setColor(foregroundColor());
  spinner_->setVisible(working_);
  placeSpinner();
  if (changed) update();
}

// The disabled test comes first, so a disabled button has muted text whatever its look.
QColor InteractiveActionButton::foregroundColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (!isEnabled()) return t.textMuted;
  switch (look_) {
    case Look::primary: return t.onActionFill;
    case Look::danger: return t.isDark() ? QColor::fromRgba(0xFF141517) : QColor(Qt::white);
    case Look::outlined: return t.textPrimary;
    case Look::selected: return t.accent;
  }
  return t.textPrimary;
}

QColor InteractiveActionButton::backgroundColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  switch (look_) {
    case Look::primary: return isEnabled() ? t.actionFill : t.inset;
    case Look::danger: return isEnabled() ? t.danger : t.inset;
    case Look::outlined: return Qt::transparent;
    case Look::selected: return isEnabled() ? t.accentSoft : t.inset;
  }
  return Qt::transparent;
}

// Adds 24 for an icon or spinner and 32 of side room, then rounds up: a label 60.4 wide with an
// icon gives 116.4, so 117.
QSize InteractiveActionButton::sizeHint() const {
  const QFontMetricsF fm(buttonFont());
  const double content = fm.horizontalAdvance(text()) + ((icon_ || working_) ? kIconSize + kIconGap : 0);
  return QSize(static_cast<int>(std::ceil(content + 32)), static_cast<int>(kHeight));
}

QSize InteractiveActionButton::minimumSizeHint() const { return QSize(64, static_cast<int>(kHeight)); }

// Centres icon and label as one block, at least 8 from the left edge. A 120 wide button with 84 of
// content starts at 18. Without an icon, the left edge of this box is where the label starts.
QRectF InteractiveActionButton::iconBox() const {
  const QFontMetricsF fm(buttonFont());
  const bool withIcon = icon_.has_value() || working_;
  const double content = fm.horizontalAdvance(text()) + (withIcon ? kIconSize + kIconGap : 0);
  const double x = std::max(8.0, (width() - content) / 2);
  return QRectF(x, (height() - kIconSize) / 2, kIconSize, kIconSize);
}

void InteractiveActionButton::placeSpinner() {
  const QRect box = iconBox().toAlignedRect();
  spinner_->setGeometry(box);
}

void InteractiveActionButton::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPainterPath shape = lumaverilSuperellipsePath(box, t.radiusMedium);
  const QColor fg = foregroundColor();
  p.fillPath(shape, backgroundColor());
  if (isEnabled() && (hovered_ || isDown())) p.fillPath(shape, lumaverilWithAlpha(t.textPrimary, isDown() ? 0.1 : 0.05));
  if (look_ == Look::outlined || look_ == Look::selected) {
    const QColor side = look_ == Look::selected && isEnabled() ? lumaverilWithAlpha(t.accent, 0.55) : t.border;
    p.setPen(QPen(side, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
  }
  if (hasFocus() && isEnabled()) {
    p.setPen(QPen(lumaverilWithAlpha(t.accent, 0.7), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
  }
  const QRectF icon = iconBox();
  double x = icon.left();
  if (icon_ || working_) {
    // While working, the box stays empty for the spinner. Otherwise the enclosing test has already
    // shown that an icon exists.
    if (!working_) paintShellGlyph(p, *icon_, icon, fg);
    x = icon.right() + kIconGap;
  }
  p.setFont(buttonFont());
  p.setPen(fg);
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

void InteractiveActionButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void InteractiveActionButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void InteractiveActionButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeSpinner();
}

void InteractiveActionButton::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) {
    spinner_->setColor(foregroundColor());
    update();
  }
}
