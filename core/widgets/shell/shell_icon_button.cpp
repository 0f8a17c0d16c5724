/*
 * Provides a square tappable glyph button in an inset box and a bare glyph mark without
 * interaction. setBusy() switches the button between two states: idle, it paints its glyph and
 * takes taps; busy, it takes none and a child spinner stands in the glyph's place. The spinner
 * exists only while busy, so its pointer tells resizeEvent() whether there is something to centre.
 */
#include "core/widgets/shell/shell_icon_button.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QPainter>

#include <cmath>

ShellIconButton::ShellIconButton(ShellGlyph glyph, double size, const QString& key, const QString& tooltip,
                                 std::function<void()> onTap, QWidget* parent)
    : ShellTappable(0.94, true, parent), glyph_(glyph), size_(size) {
  setObjectName(key);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::iconButton);
  setToolTip(tooltip);
  setOnTap(std::move(onTap));
  setFixedSize(sizeHint());
  lumaverilRepaintOnThemeChange(this);
}

QSize ShellIconButton::sizeHint() const {
  // Rounded up to whole pixels: a size of 34.5 gives a 35 by 35 button.
  const int s = static_cast<int>(std::ceil(size_));
  return {s, s};
}

void ShellIconButton::setBusy(bool busy) {
  // Without this return a second setBusy(true) would create another spinner and lose the pointer
  // to the first.
  if (busy == busy_) return;
  busy_ = busy;
  setEnabled(!busy);
  setTapEnabled(!busy);
  if (busy_) {
    // Half the button's size, the share paintEvent() gives the glyph, so a button of 36 swaps an
    // 18 glyph for an 18 spinner.
    spinner_ = new LumaverilSpinner(size_ * 0.5, 1.6, lvTokens(this).textSecondary, this);
    spinner_->setObjectName(objectName() + QStringLiteral(".spinner"));
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    spinner_->show();
  } else {
    delete spinner_;
    spinner_ = nullptr;
  }
  update();
}

void ShellIconButton::resizeEvent(QResizeEvent* event) {
  ShellTappable::resizeEvent(event);
  if (spinner_ != nullptr) spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void ShellIconButton::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  paintShellInsetBox(p, box, t.radiusMedium, 1, 0.7, isHovered() && !busy_, t);
  // The box stays while busy, without its hover look; only the glyph makes way for the spinner.
  if (busy_) return;
  const double glyphSize = size_ * 0.5;
  const QRectF glyphBox(box.center().x() - glyphSize / 2, box.center().y() - glyphSize / 2, glyphSize, glyphSize);
  paintShellGlyph(p, glyph_, glyphBox, t.textSecondary);
}

ShellGlyphMark::ShellGlyphMark(ShellGlyph glyph, double size, QWidget* parent) : QWidget(parent), glyph_(glyph) {
  setFixedSize(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
  lumaverilRepaintOnThemeChange(this);
}

void ShellGlyphMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The glyph fills the whole widget here, not half of it as in the button.
  paintShellGlyph(p, glyph_, QRectF(rect()), lvTokens(this).textMuted);
}
