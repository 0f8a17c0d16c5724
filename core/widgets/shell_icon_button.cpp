/*
 * Paints a square button and runs its action on a left click that starts and ends inside it. The
 * busy flag ties the rest together: it blocks taps, disables the widget and its press scaling,
 * hides the glyph and hover colour, and decides whether a spinner child exists.
 */
#include "core/widgets/shell_icon_button.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril_spinner.h"
#include "core/widgets/lumaveril_widget_support.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

ShellIconButton::ShellIconButton(ShellGlyph glyph, double size, const QString& key, const QString& tooltip,
                                 std::function<void()> onTap, QWidget* parent)
    : LumaverilInteractiveScale(LumaverilInteractiveScaleOptions{true, 0.94}, parent),
      glyph_(glyph),
      size_(size),
      onTap_(std::move(onTap)) {
  setObjectName(key);
  setToolTip(tooltip);
  setAttribute(Qt::WA_Hover);
  setFixedSize(sizeHint());
  lumaverilRepaintOnThemeChange(this);
  connect(this, &LumaverilInteractiveScale::interactionChanged, this, [this] { update(); });
}

QSize ShellIconButton::sizeHint() const {
  // Rounded up so that a fractional size still fits: 27.5 gives a 28 pixel square.
  const int s = static_cast<int>(std::ceil(size_));
  return {s, s};
}

// Repeating the current state returns early, so a second spinner is never created over the first.
// The spinner lives only while the button is busy.
void ShellIconButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  setEnabled(!busy);
  setScaleEnabled(!busy);
  if (busy_) {
    spinner_ = new LumaverilSpinner(size_ * 0.5, 1.6, lvTokens(this).textSecondary, this);
    spinner_->setObjectName(objectName() + QStringLiteral(".spinner"));
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    spinner_->show();
  } else {
    delete spinner_;
    // Cleared because resizeEvent uses this pointer to decide whether there is a spinner to
    // centre.
    spinner_ = nullptr;
  }
  update();
}

void ShellIconButton::resizeEvent(QResizeEvent* event) {
  LumaverilInteractiveScale::resizeEvent(event);
  if (spinner_ != nullptr) spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void ShellIconButton::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor border = t.border;
  border.setAlphaF(border.alphaF() * 0.7f);
  p.setPen(QPen(border, 1));
  p.setBrush(t.inset);
  p.drawRoundedRect(box, t.radiusMedium, t.radiusMedium);
  if (isHovered() && !busy_) {
    p.setPen(Qt::NoPen);
    p.setBrush(t.hoverOverlay);
    p.drawRoundedRect(box, t.radiusMedium, t.radiusMedium);
  }
  if (busy_) return;
  const double glyphSize = size_ * 0.5;
  // Centred at half the button's size: for 28 the glyph is 14 wide and spans 7 to 21.
  const QRectF glyphBox(box.center().x() - glyphSize / 2, box.center().y() - glyphSize / 2, glyphSize, glyphSize);
  paintShellGlyph(p, glyph_, glyphBox, t.textSecondary);
}

void ShellIconButton::mousePressEvent(QMouseEvent* event) {
  pressedInside_ = !busy_ && event->button() == Qt::LeftButton;
  LumaverilInteractiveScale::mousePressEvent(event);
}

void ShellIconButton::mouseReleaseEvent(QMouseEvent* event) {
  // Busy is tested again because it may have been set between press and release.
  const bool tap = pressedInside_ && !busy_ && event->button() == Qt::LeftButton &&
                   rect().contains(event->position().toPoint());
  pressedInside_ = false;
  LumaverilInteractiveScale::mouseReleaseEvent(event);
  if (tap && onTap_) onTap_();
}
