/*
 * Builds a chip as a row of child widgets (dot or icon, sometimes a label, then the value) and
 * paints the box behind them. The config is the single source: label and value decide the
 * indicator, and the indicator decides which children exist. A change that keeps the indicator
 * updates the children in place, while one that alters it rebuilds the row through sync(). The
 * value text measures and elides itself, so the row can shrink without losing the chip's other
 * parts.
 */
#include "core/widgets/shell/status_summary_chip.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/shell/shell_icon_button.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

constexpr double kChipRadius = 8;

}  // namespace

ShellElidedText::ShellElidedText(const QString& text, QFont font, ColorRole color, std::optional<double> maxWidth,
                                 QWidget* parent)
    : QWidget(parent), text_(text), font_(std::move(font)), color_(std::move(color)), maxWidth_(maxWidth) {
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
  // The width may shrink below the hint, where the text is elided; the height stays at one line.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  lumaverilRepaintOnThemeChange(this);
}

void ShellElidedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void ShellElidedText::setMaxWidth(std::optional<double> maxWidth) {
  if (maxWidth == maxWidth_) return;
  maxWidth_ = maxWidth;
  updateGeometry();
  update();
}

// Elides to the current width at each call, so a resize needs no stored state.
QString ShellElidedText::shownText() const {
  return QFontMetricsF(font_).elidedText(text_, Qt::ElideRight, width());
}

QColor ShellElidedText::currentColor() const { return color_(lvTokens(this)); }

QSize ShellElidedText::sizeHint() const {
  const QFontMetricsF metrics(font_);
  // Rounding up and adding a pixel keeps the hint from being narrower than the text, which would
  // elide it at its preferred size: 50.2 gives 52.
  double w = std::ceil(metrics.horizontalAdvance(text_)) + 1;
  if (maxWidth_) w = std::min(w, *maxWidth_);
  // The line is 1.15 of the font size, and never less than the face's own line.
  const double fontPixels = font_.pixelSize() > 0 ? font_.pixelSize() : font_.pointSizeF() / 0.75;
  // A font sized in points has no pixel size, so points are converted at 96 dpi (12 pt gives 16
  // px). A 13 px font asks for 14.95, rounded up to 15 unless its metrics are taller.
  const double height = std::max(fontPixels * lineHeight_, metrics.height());
  return {static_cast<int>(w), static_cast<int>(std::ceil(height))};
}

// The text can shrink to the width of two ellipses, but a shorter text keeps its own width, so the
// minimum never exceeds the hint.
QSize ShellElidedText::minimumSizeHint() const {
  const QSize hint = sizeHint();
  const QFontMetricsF metrics(font_);
  return {std::min(hint.width(), static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("…")) * 2))),
          hint.height()};
}

void ShellElidedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font_);
  p.setPen(currentColor());
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// The base class is initialised before config_, so config.onTap is tested before the config is
// moved away. The layout must exist before sync() runs, because sync() fills it.
StatusSummaryChip::StatusSummaryChip(StatusSummaryChipConfig config, QWidget* parent)
    : ShellTappable(kPressedScale, static_cast<bool>(config.onTap), parent), config_(std::move(config)) {
  if (isTappable()) setObjectName(config_.tapKey);
  setOnTap(config_.onTap);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(9, 5, 9, 5);
  row->setSpacing(0);
  lumaverilRepaintOnThemeChange(this);
  // The dot holds a concrete colour and needs a new one when the brightness changes; the value
  // text looks its colour up while painting. Dereferencing dotColor() relies on dot_ existing only
  // for the two dot indicators, which both yield a colour.
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] {
    if (dot_ != nullptr) dot_->setColor(*dotColor());
  });
  sync();
}

StatusSummaryChip::Indicator StatusSummaryChip::indicatorFor(const QString& label, const QString& value,
                                                            bool showIcon) {
  // "连接" with "50 Hz" or "已连接" pulses; with "未连接" it falls through to the icon, or to nothing when
  // showIcon is false. The match on "Hz" is case-sensitive.
  if (label == QStringLiteral("连接") &&
      (value.contains(QLatin1String("Hz")) || value.contains(QStringLiteral("已连接")))) {
    return Indicator::pulsingDot;
  }
  if (label == QStringLiteral("设备") || label == QStringLiteral("速度")) return Indicator::stillDot;
  return showIcon ? Indicator::icon : Indicator::none;
}

std::optional<QColor> StatusSummaryChip::dotColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  switch (indicator()) {
    case Indicator::pulsingDot: return t.success;
    case Indicator::stillDot: {
      if (config_.label == QStringLiteral("设备")) {
        QColor c = t.accent;
        c.setAlphaF(c.alphaF() * 0.85f);
        return c;
      }
      // Only "设备" and "速度" lead to a still dot, so this is the speed chip: accent while the value
      // is "运动", success otherwise.
      return config_.value == QStringLiteral("运动") ? t.accent : t.success;
    }
    default: return std::nullopt;
  }
}

void StatusSummaryChip::setValue(const QString& value, const QString& tooltip) {
  if (value == config_.value && tooltip == config_.tooltip) return;
  // Must be read before the config changes, since indicator() is computed from it. A move from "50
  // Hz" to "60 Hz" stays a pulsing dot and skips the rebuild.
  const Indicator before = indicator();
  config_.value = value;
  config_.tooltip = tooltip;
  if (indicator() != before) {
    sync();
    return;
  }
  // Same parts: the value, the tooltip and the dot's colour change in place (a pulsing dot keeps
  // its rhythm).
  value_->setText(value);
  if (dot_ != nullptr) dot_->setColor(*dotColor());
  setToolTip(tooltip);
  updateGeometry();
}

void StatusSummaryChip::setMaxWidth(std::optional<double> maxWidth) {
  if (maxWidth == config_.maxWidth) return;
  config_.maxWidth = maxWidth;
  if (value_ != nullptr) value_->setMaxWidth(maxWidth);
  updateGeometry();
}

void StatusSummaryChip::setTapAction(std::function<void()> onTap) {
  // The bar hands over a new action with every model; only a change between having one and
  // not shows (hover look, tap key).
  const bool before = isTappable();
  // Tested before the move below, which leaves onTap unspecified. The action is kept both in
  // config_, which this class's isTappable() reads, and in the base class, which runs it on a
  // click.
  const bool tappable = static_cast<bool>(onTap);
  config_.onTap = std::move(onTap);
  setOnTap(config_.onTap);
  setTapEnabled(tappable);
  setObjectName(tappable ? config_.tapKey : QString());
  if (isTappable() != before) update();
}

void StatusSummaryChip::sync() {
  auto* row = static_cast<QHBoxLayout*>(layout());
  // The parts are remade: a chip has at most four children and changes rarely.
  while (QLayoutItem* item = row->takeAt(0)) {
    // The layout does not own its widgets, so they are deleted separately from their items.
    // Spacing items have no widget, and deleting null does nothing.
    delete item->widget();
    delete item;
  }
  // These pointers now refer to deleted widgets and not every indicator creates them again, so
  // they are cleared. value_ needs no reset because it is always reassigned below.
  dot_ = nullptr;
  iconBox_ = nullptr;
  label_ = nullptr;
  switch (indicator()) {
    case Indicator::pulsingDot:
    case Indicator::stillDot:
      dot_ = new LumaverilPulseDot(*dotColor(), kDotSize, indicator() == Indicator::pulsingDot, this);
      row->addWidget(dot_, 0, Qt::AlignVCenter);
      row->addSpacing(6);
      break;
    case Indicator::icon:
      iconBox_ = new ShellGlyphMark(config_.icon, kIconSize, this);
      row->addWidget(iconBox_, 0, Qt::AlignVCenter);
      row->addSpacing(5);
      break;
    case Indicator::none: break;
  }
  // Only this label is shown as text; the others just steer the indicator.
  if (config_.label == QStringLiteral("开发者")) {
    label_ = new LumaverilLabel(config_.label, lumaverilFont(11.5, QFont::Medium), LumaverilLabel::muted(), this);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addSpacing(5);
  }
  // Only the font of the style is used, hence the empty colour; the role function supplies the
  // colour at paint time.
  value_ = new ShellElidedText(config_.value, lumaverilMonoStyle(QColor(), 13, lumaverilEmphasisWeight()).font,
                               [](const LumaverilThemeTokens& t) { return t.textPrimary; }, config_.maxWidth, this);
  value_->setObjectName(config_.valueKey);
  // The stretch of 1 gives the value all the spare width, while the parts before it keep their
  // size.
  row->addWidget(value_, 1, Qt::AlignVCenter);
  setToolTip(config_.tooltip);
  updateGeometry();
  update();
}

void StatusSummaryChip::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half of the 0.8 border, so the stroke is not cut off at the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
  paintShellInsetBox(p, box, kChipRadius, 0.8, 0.75, isTappable() && isHovered(), t);
}
