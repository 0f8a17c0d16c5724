#include "core/widgets/lumaveril/lumaveril_number_field.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "platform/text/numbers.h"

#include <QFocusEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// What QLineEdit keeps between its contents rectangle and its text.
constexpr int kLineEditMarginH = 2;
constexpr int kLineEditMarginV = 1;

// Decimals written in a plain decimal text ("-12.3400" has 4); none for an exponent form.
std::optional<int> writtenDecimals(const QString& text) {
  const QString t = text.trimmed();
  if (t.contains(QLatin1Char('e'), Qt::CaseInsensitive)) return std::nullopt;
  const qsizetype point = t.indexOf(QLatin1Char('.'));
  return point < 0 ? 0 : static_cast<int>(t.size() - point - 1);
}

}  // namespace

LumaverilNumberField::LumaverilNumberField(const QString& label, const QString& text, std::optional<int> decimals,
                                           QWidget* parent)
    : QLineEdit(text, parent), decimals_(decimals) {
  setAccessibleName(label);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::textField);
  // A numeric keyboard with a sign and a decimal point.
  setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  connect(this, &QLineEdit::textChanged, this, [this](const QString& value) {
    if (toolTip() != value) setToolTip(value);
  });
  // A text set from outside while the field has no focus leaves the cursor at its end (scrolled
  // to the tail, where a click would land): it goes back to the start. Typing (textEdited, just
  // before the cursor moves) and a selection made from outside stay as they are.
  connect(this, &QLineEdit::textEdited, this, [this] { typed_ = true; });
  connect(this, &QLineEdit::cursorPositionChanged, this, [this](int, int now) {
    if (std::exchange(typed_, false) || now == 0 || hasFocus() || hasSelectedText()) return;
    showFromStart();
  });
  setToolTip(text);
  showFromStart();
}

void LumaverilNumberField::setDecimals(std::optional<int> decimals) {
  decimals_ = decimals;
  update();
}

QString LumaverilNumberField::restingText() const {
  const QString whole = text();
  if (!decimals_) return whole;
  const std::optional<double> value = platform::tryParseDouble(whole);
  if (!value || !std::isfinite(*value)) return whole;
  const std::optional<int> written = writtenDecimals(whole);
  if (written && *written <= *decimals_) return whole;
  return platform::toFixed(*value, std::clamp(*decimals_, 0, 20));
}

QRect LumaverilNumberField::textRect() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  r = r.marginsRemoved(textMargins());
  return r.adjusted(kLineEditMarginH, kLineEditMarginV, -kLineEditMarginH, -kLineEditMarginV);
}

QString LumaverilNumberField::shownText() const {
  if (hasFocus()) return text();
  return fontMetrics().elidedText(restingText(), Qt::ElideRight, std::max(0, textRect().width()));
}

void LumaverilNumberField::showFromStart() {
  // The scroll follows the cursor: at the start, the value's first digits show.
  if (cursorPosition() != 0) setCursorPosition(0);
}

void LumaverilNumberField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  update();
}

void LumaverilNumberField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // A focus that moves to a popup (the context menu) comes back: the edit stays where it is.
  if (event->reason() != Qt::PopupFocusReason) {
    deselect();
    showFromStart();
  }
  update();
}

void LumaverilNumberField::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  if (!hasFocus()) showFromStart();
}

void LumaverilNumberField::syncTextColours() {
  // The text's colours from the current tokens, as the design system's labels take theirs: a
  // palette handed down from above may still be the one of the theme before a switch.
  const LumaverilThemeTokens& t = lvTokens(this);
  QPalette pal = palette();
  bool changed = false;
  const auto put = [&](QPalette::ColorGroup group, QPalette::ColorRole role, const QColor& colour) {
    if (pal.color(group, role) == colour) return;
    pal.setColor(group, role, colour);
    changed = true;
  };
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    put(group, QPalette::Text, group == QPalette::Disabled ? t.textMuted : t.textPrimary);
    put(group, QPalette::PlaceholderText, t.textMuted);
  }
  if (changed) setPalette(pal);
}

void LumaverilNumberField::paintEvent(QPaintEvent* event) {
  syncTextColours();
  // Focused, or empty (the placeholder): the line edit's own drawing.
  if (hasFocus() || text().isEmpty()) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QStyleOptionFrame option;
  initStyleOption(&option);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
  const QRect r = textRect();
  const QFontMetrics metrics = fontMetrics();
  // Placed as the line edit places its text: centred on the font's height.
  const int top = r.y() + (r.height() - metrics.height() + 1) / 2;
  const QPalette::ColorGroup group =
      !isEnabled() ? QPalette::Disabled : (isActiveWindow() ? QPalette::Active : QPalette::Inactive);
  painter.setPen(palette().color(group, QPalette::Text));
  painter.setFont(font());
  const Qt::Alignment horizontal = QStyle::visualAlignment(layoutDirection(), alignment()) & Qt::AlignHorizontal_Mask;
  painter.drawText(QRect(r.x(), top, r.width(), metrics.height()), static_cast<int>(horizontal | Qt::AlignTop) | Qt::TextSingleLine,
                   shownText());
}
