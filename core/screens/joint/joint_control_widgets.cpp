/*
 * Draws and drives the small hand-painted controls of the joint page: a push button with an
 * optional vector glyph, a row of exclusive-looking segments, and a slider over real values. The
 * controls hold no page logic; a click or drag runs a callback supplied by the owner, and the
 * owner pushes the resulting state back through setters. Colours are read from the theme tokens at
 * each paint. Setters on the slider block its signals, so state pushed in from outside is not
 * reported back as operator input.
 */
#include "core/screens/joint/joint_control_widgets.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace core {

namespace {

// Scales the alpha the colour already has instead of replacing it, so a border at 0.45 drops to
// about 0.2 when disabled.
QColor fade(const QColor& color, bool enabled) { return enabled ? color : lumaverilWithAlpha(color, color.alphaF() * 0.45); }

}  // namespace

// Scales the drawing from the box width and centre, and restores the painter afterwards, so
// callers can go on with their own pen and brush. With `none` it returns before touching the
// painter.
void paintJointGlyph(QPainter& painter, JointGlyph glyph, const QRectF& box, const QColor& color) {
  if (glyph == JointGlyph::none) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // A 16 px box gives a 1.6 px stroke; below 14 px the 1.4 floor takes over so that thin lines
  // stay visible.
  QPen pen(color, std::max(1.4, box.width() / 10));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QPointF c = box.center();
  const double r = box.width() / 2 * 0.78;
  switch (glyph) {
    case JointGlyph::power: {
      QRectF ring(c.x() - r, c.y() - r + 1, 2 * r, 2 * r);
      // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. Starting
      // at 120° and sweeping 300° ends at 60°, which leaves a 60° gap at the top for the vertical
      // bar.
      painter.drawArc(ring, 120 * 16, 300 * 16);
      painter.drawLine(QPointF(c.x(), c.y() - r - 0.5), QPointF(c.x(), c.y() - r * 0.1));
      break;
    }
    case JointGlyph::pause:
      painter.drawLine(QPointF(c.x() - r * 0.38, c.y() - r * 0.7), QPointF(c.x() - r * 0.38, c.y() + r * 0.7));
      painter.drawLine(QPointF(c.x() + r * 0.38, c.y() - r * 0.7), QPointF(c.x() + r * 0.38, c.y() + r * 0.7));
      break;
    case JointGlyph::play: {
      QPainterPath path;
      path.moveTo(c.x() - r * 0.45, c.y() - r * 0.7);
      path.lineTo(c.x() + r * 0.65, c.y());
      path.lineTo(c.x() - r * 0.45, c.y() + r * 0.7);
      path.closeSubpath();
      painter.setBrush(color);
      painter.drawPath(path);
      break;
    }
    case JointGlyph::minus: painter.drawLine(QPointF(c.x() - r * 0.6, c.y()), QPointF(c.x() + r * 0.6, c.y())); break;
    case JointGlyph::plus:
      painter.drawLine(QPointF(c.x() - r * 0.6, c.y()), QPointF(c.x() + r * 0.6, c.y()));
      painter.drawLine(QPointF(c.x(), c.y() - r * 0.6), QPointF(c.x(), c.y() + r * 0.6));
      break;
    case JointGlyph::close:
      painter.drawLine(QPointF(c.x() - r * 0.5, c.y() - r * 0.5), QPointF(c.x() + r * 0.5, c.y() + r * 0.5));
      painter.drawLine(QPointF(c.x() + r * 0.5, c.y() - r * 0.5), QPointF(c.x() - r * 0.5, c.y() + r * 0.5));
      break;
    case JointGlyph::expand:
    case JointGlyph::collapse: {
      // Two chevrons pointing right (expand) or left (collapse).
      const double d = glyph == JointGlyph::expand ? 1 : -1;
      // `d` mirrors both the offset and the shape, so one set of points serves both directions.
      // With d = 1 the tip lies at x + r * 0.25, with d = -1 at x - r * 0.25.
      for (double shift : {-r * 0.3, r * 0.3}) {
        const double x = c.x() + shift * d;
        painter.drawPolyline(QPolygonF({QPointF(x - d * r * 0.25, c.y() - r * 0.5), QPointF(x + d * r * 0.25, c.y()),
                                        QPointF(x - d * r * 0.25, c.y() + r * 0.5)}));
      }
      break;
    }
    case JointGlyph::none: break;
  }
  painter.restore();
}

// ---- Button ----------------------------------------------------------------------------------

JointPageButton::JointPageButton(const QString& key, const QString& label, JointGlyph glyph, Style style,
                                 std::function<void()> onPressed, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph), style_(style) {
  setObjectName(key);
  setText(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  if (!label.isEmpty()) setAccessibleName(label);
  // The callback is moved into the connection and lives as long as the button; an empty one makes
  // the click do nothing.
  connect(this, &QAbstractButton::clicked, this, [onPressed = std::move(onPressed)] {
    if (onPressed) onPressed();
  });
  lumaverilRepaintOnThemeChange(this);
}

void JointPageButton::setStyle(Style style) {
  // Owners can call this on every state refresh; an unchanged style costs no repaint.
  if (style_ == style) return;
  style_ = style;
  update();
}

void JointPageButton::setGlyph(JointGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  update();
}

QSize JointPageButton::sizeHint() const {
  if (style_ == Style::icon) return QSize(30, 30);
  const QFontMetrics metrics(lumaverilFont(13.5, QFont::DemiBold));
  // 22 px is the 16 px glyph plus a 6 px gap. paintEvent uses the same number to centre the
  // content, so the two must change together.
  const int glyphWidth = glyph_ == JointGlyph::none ? 0 : 22;
  return QSize(metrics.horizontalAdvance(text()) + glyphWidth + 28, 38);
}

QSize JointPageButton::minimumSizeHint() const {
  if (style_ == Style::icon) return sizeHint();
  // Lets a layout squeeze a long label down to 56 px, while a button whose full hint is narrower
  // keeps that hint as its minimum.
  return QSize(std::min(sizeHint().width(), 56), 38);
}

void JointPageButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void JointPageButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void JointPageButton::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  const bool enabled = isEnabled();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill;
  QColor border = Qt::transparent;
  QColor ink;
  switch (style_) {
    case Style::primary: fill = t.actionFill; ink = t.onActionFill; border = t.actionBorder; break;
    case Style::tonal: fill = t.controlFill; ink = t.textPrimary; border = t.border; break;
    case Style::danger: fill = t.dangerSoft; ink = t.danger; border = lumaverilWithAlpha(t.danger, 0.45); break;
    case Style::accent: fill = t.accent; ink = QColor(Qt::white); break;
    case Style::icon: fill = hovered_ && enabled ? t.hoverOverlay : QColor(Qt::transparent); ink = t.textSecondary; break;
  }
  // Darkening keeps the alpha, so a fully transparent icon fill stays invisible even while
  // pressed.
  if (isDown() && enabled) fill = fill.darker(108);
  // The half-pixel inset centres the 1 px outline on whole pixels and keeps it inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = style_ == Style::icon ? box.height() / 2 : t.radiusMedium;
  painter.setPen(border.alpha() > 0 ? QPen(fade(border, enabled), 1) : Qt::NoPen);
  painter.setBrush(fade(fill, enabled));
  painter.drawRoundedRect(box, radius, radius);
  // Disabled ink switches to the muted colour at its full strength, since the `true` leaves it
  // unfaded; only fill and border lose alpha.
  ink = enabled ? ink : fade(t.textMuted, true);
  // An icon-style button never paints its label, even when it has one; the label then serves only
  // as text and accessible name.
  if (style_ == Style::icon || text().isEmpty()) {
    paintJointGlyph(painter, glyph_, QRectF(box.center() - QPointF(8, 8), QSizeF(16, 16)), ink);
    return;
  }
  const QFont font = lumaverilFont(13.5, QFont::DemiBold);
  const QFontMetricsF metrics(font);
  const double textWidth = metrics.horizontalAdvance(text());
  const double glyphWidth = glyph_ == JointGlyph::none ? 0 : 22;
  // Glyph and label are centred as one group. With a 60 px label and a glyph, the group starts 41
  // px left of the centre and the text 19 px left of it.
  double x = box.center().x() - (textWidth + glyphWidth) / 2;
  if (glyph_ != JointGlyph::none) {
    paintJointGlyph(painter, glyph_, QRectF(x, box.center().y() - 8, 16, 16), ink);
    x += glyphWidth;
  }
  painter.setFont(font);
  painter.setPen(ink);
  painter.drawText(QRectF(x, box.top(), textWidth + 2, box.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- Segments --------------------------------------------------------------------------------

namespace {

// Paints only the selected pill and the label; the surrounding tray belongs to the row. The two
// flags are plain fields, so whoever changes them must also call update().
class SegmentButton : public QAbstractButton {
 public:
  explicit SegmentButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }
  bool selected = false;
  bool accent = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    if (selected) {
      const QColor fill = accent ? t.accent : t.actionFill;
      painter.setPen(Qt::NoPen);
      painter.setBrush(fade(fill, enabled));
      const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
      painter.drawRoundedRect(box, t.radiusSmall, t.radiusSmall);
    }
    QColor ink = selected ? (accent ? QColor(Qt::white) : t.onActionFill) : t.textSecondary;
    // Selected ink fades along with its pill, whereas an unselected label has no pill and takes
    // the muted colour.
    if (!enabled) ink = selected ? fade(ink, false) : t.textMuted;
    painter.setPen(ink);
    painter.setFont(lumaverilFont(13, selected ? QFont::DemiBold : QFont::Medium));
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

}  // namespace

// Buttons are created once, one per initial segment, and their object names and diagnostics values
// stay fixed from then on. Later updates should therefore keep the same segments in the same
// order.
JointSegmentRow::JointSegmentRow(const QString& key, std::vector<Segment> segments, QWidget* parent) : QWidget(parent) {
  setObjectName(key);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::segmentedButton);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto* button = new SegmentButton(this);
    button->setObjectName(key + QLatin1Char('.') + segments[i].value);
    setGuiDiagnosticsSegment(button, segments[i].value);
    // Captures the index, not the callback, so a click runs whatever the latest setSegments
    // stored. The bounds check covers a later list that is shorter than the button row.
    connect(button, &QAbstractButton::clicked, this, [this, i] {
      if (i < segments_.size() && segments_[i].onPressed) segments_[i].onPressed();
    });
    buttons_.push_back(button);
  }
  // Must follow the loop, which still reads the segment values that are moved away here.
  setSegments(std::move(segments));
  lumaverilRepaintOnThemeChange(this);
}

void JointSegmentRow::setSegments(std::vector<Segment> segments) {
  segments_ = std::move(segments);
  for (std::size_t i = 0; i < buttons_.size() && i < segments_.size(); ++i) {
    // The cast holds because the constructor puts nothing but SegmentButton objects into this
    // list.
    auto* button = static_cast<SegmentButton*>(buttons_[i]);
    button->setText(segments_[i].label);
    button->setAccessibleName(segments_[i].label);
    button->setEnabled(segments_[i].enabled);
    button->selected = segments_[i].selected;
    setGuiDiagnosticsSelected(button, segments_[i].selected);
    button->accent = segments_[i].accent;
    button->update();
  }
  update();
}

QAbstractButton* JointSegmentRow::segment(int index) const {
  return index >= 0 && index < count() ? buttons_[static_cast<std::size_t>(index)] : nullptr;
}

// Every segment gets the width of the widest label, measured in the heavier selected font so that
// selecting one needs no extra room. Labels of 30 and 50 px give 70 * 2 + 6 = 146 px.
QSize JointSegmentRow::sizeHint() const {
  const QFontMetrics metrics(lumaverilFont(13, QFont::DemiBold));
  int width = 0;
  for (const Segment& s : segments_) width = std::max(width, metrics.horizontalAdvance(s.label) + 20);
  return QSize(width * std::max(1, count()) + 6, 40);
}

QSize JointSegmentRow::minimumSizeHint() const { return QSize(60, 40); }

void JointSegmentRow::resizeEvent(QResizeEvent*) { layoutSegments(); }

// Rounds the shared edges instead of the widths, so neighbours meet without gaps and the last one
// ends at the row's edge. Three segments in 100 px get edges 0, 33, 67 and 100.
void JointSegmentRow::layoutSegments() {
  if (buttons_.empty()) return;
  const double w = static_cast<double>(width()) / static_cast<double>(buttons_.size());
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const int left = static_cast<int>(std::round(w * static_cast<double>(i)));
    const int right = static_cast<int>(std::round(w * static_cast<double>(i + 1)));
    buttons_[i]->setGeometry(left, 0, right - left, height());
  }
}

void JointSegmentRow::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(t.border, 1));
  painter.setBrush(t.inset);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(box, t.radiusMedium, t.radiusMedium);
}

// ---- Slider ----------------------------------------------------------------------------------

void JointValueSlider::setLabel(const QString& label) { slider_->setAccessibleName(label); }

// Wraps an integer slider whose positions are value * stepsPerUnit. Range and value are set before
// the signals are connected, so construction runs no callback.
JointValueSlider::JointValueSlider(const QString& key, double min, double max, double value, Callbacks callbacks,
                                   QWidget* parent, int stepsPerUnit)
    : QWidget(parent), min_(min), max_(max), stepsPerUnit_(stepsPerUnit), callbacks_(std::move(callbacks)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  slider_ = new LumaverilSlider(this);
  slider_->setObjectName(key);
  slider_->setOrientation(Qt::Horizontal);
  layout->addWidget(slider_);
  setRange(min, max);
  setValue(value);
  connect(slider_, &QSlider::sliderPressed, this, [this] {
    pressed_ = true;
    if (callbacks_.onDragStart) callbacks_.onDragStart();
  });
  // Also fires for changes made without a press, such as keyboard steps, so onChanged can arrive
  // with no onDragStart before it.
  connect(slider_, &QSlider::valueChanged, this, [this](int steps) {
    if (callbacks_.onChanged) callbacks_.onChanged(fromSteps(steps));
  });
  connect(slider_, &QSlider::sliderReleased, this, [this] {
    pressed_ = false;
    if (callbacks_.onDragEnd) callbacks_.onDragEnd();
  });
}

double JointValueSlider::fromSteps(int steps) const { return static_cast<double>(steps) / stepsPerUnit_; }

// Rounds to the nearest step: with 100 steps per unit, 0.456 becomes 46 and reads back as 0.46.
int JointValueSlider::toSteps(double value) const { return static_cast<int>(std::lround(value * stepsPerUnit_)); }

void JointValueSlider::setRange(double min, double max, int) {
  min_ = min;
  max_ = max;
  // Narrowing the range can make the slider clamp its own value; blocking signals keeps that from
  // reaching onChanged as if the operator had moved it.
  const QSignalBlocker block(slider_);
  // A maximum below the minimum collapses the range to the single minimum position.
  slider_->setRange(toSteps(min), std::max(toSteps(min), toSteps(max)));
}

void JointValueSlider::setValue(double value) {
  // While the handle is held, outside values are dropped so that they cannot pull it from under
  // the operator. Non-finite values are dropped too, because clamping lets NaN through and it has
  // no integer step.
  if (!std::isfinite(value) || slider_->isSliderDown()) return;
  const QSignalBlocker block(slider_);
  // The inner maximum keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  slider_->setValue(toSteps(std::clamp(value, min_, std::max(min_, max_))));
}

// Returns the position rounded to a step, which can differ slightly from the number last passed to
// setValue.
double JointValueSlider::value() const { return fromSteps(slider_->value()); }

}  // namespace core
