/*
 * Draws and assembles the small widgets from which a hand-eye calibration page is put together,
 * and formats the values and mode names shown in them. Icons are painted as vector strokes by one
 * routine, which both the icon widget and the painter callbacks reach. Colours are kept as roles
 * or read from the theme tokens inside each paint, so a theme change needs only a repaint. Each
 * chip measures itself with the same fonts it paints with, so the two must change together. The
 * builder functions return heap-allocated widgets for the caller to place in a layout.
 */
#include "core/screens/vision/hand_eye_calibration_parts.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "platform/text/numbers.h"

#include <QPainter>

#include <cmath>

namespace core::hand_eye {

using Phase = CalibrationUiPhase;

QString fixed(double value, int decimals) { return platform::toFixed(value, decimals); }

QString optionalFixed(const std::optional<double>& value, int decimals) {
  // Tests whether a value is present, not whether it is non-zero, so a measured 0.0 is still
  // printed as a number.
  return value ? fixed(*value, decimals) : QStringLiteral("--");
}

QFont titleFont() { return lumaverilFont(16, lumaverilEmphasisWeight()); }

void paintBusy(QPainter& p, const QRectF& box, const QColor& color) {
  // The ring keeps its 15-pixel size whatever the box and is only centred in it: in a box 24 wide
  // starting at 0 it runs from 4.5 to 19.5.
  const double size = 15;
  const QRectF ring(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
  LumaverilSpinner::paintSpinner(p, ring, color, lumaverilWithAlpha(color, 0.25), 2, std::nullopt);
}

// Scales every shape by s, the shorter side of the box, around the box centre, so an icon keeps
// its proportions in a box that is not square. The painter's state is saved first and must be
// restored exactly once on each way out, which is why the cases that hand over to the shell glyph
// painter handle it themselves.
void paintIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  // The stroke is a tenth of the size but at least 1.4, so small icons stay legible: size 18 gives
  // 1.8, while size 12 would give 1.2 and is raised to 1.4.
  QPen pen(color, std::max(1.4, s * 0.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The outline square covers the middle 80 percent, which leaves room for the stroke: a 20 by 30
  // box gives s = 20 and a 16 by 16 square.
  const QRectF r(c.x() - s * 0.4, c.y() - s * 0.4, s * 0.8, s * 0.8);
  switch (icon) {
    case Icon::back:
      p.drawPolyline(QPolygonF({QPointF(c.x() + s * 0.12, c.y() - s * 0.3), QPointF(c.x() - s * 0.18, c.y()),
                                QPointF(c.x() + s * 0.12, c.y() + s * 0.3)}));
      break;
    case Icon::clear:
      p.drawEllipse(r);
      p.drawLine(QPointF(c.x() - s * 0.15, c.y() - s * 0.15), QPointF(c.x() + s * 0.15, c.y() + s * 0.15));
      p.drawLine(QPointF(c.x() + s * 0.15, c.y() - s * 0.15), QPointF(c.x() - s * 0.15, c.y() + s * 0.15));
      break;
    // Restores before delegating, so the glyph painter starts from the caller's state, and returns
    // rather than breaks because the restore at the end would otherwise run a second time.
    case Icon::refresh: p.restore(); paintShellGlyph(p, ShellGlyph::refresh, box, color); return;
    case Icon::play:
      // The only case that sets a brush; the others rely on the NoBrush set above to stay
      // outlines.
      p.setBrush(color);
      p.drawPolygon(QPolygonF({QPointF(c.x() - s * 0.2, c.y() - s * 0.3), QPointF(c.x() + s * 0.3, c.y()),
                               QPointF(c.x() - s * 0.2, c.y() + s * 0.3)}));
      break;
    case Icon::calculator:
      p.drawRoundedRect(r.adjusted(s * 0.08, 0, -s * 0.08, 0), s * 0.08, s * 0.08);
      p.drawLine(QPointF(r.left() + s * 0.2, r.top() + s * 0.22), QPointF(r.right() - s * 0.2, r.top() + s * 0.22));
      for (int i = 0; i < 2; ++i) {
        // The keys are single points, visible as dots because the pen is wide and has round caps.
        for (int j = 0; j < 2; ++j) p.drawPoint(QPointF(r.left() + s * (0.28 + 0.24 * i), r.top() + s * (0.45 + 0.2 * j)));
      }
      break;
    case Icon::verified:
    case Icon::check:
      // Both icons share the tick; only verified puts a circle around it.
      if (icon == Icon::verified) p.drawEllipse(r);
      p.drawPolyline(QPolygonF({QPointF(c.x() - s * 0.18, c.y()), QPointF(c.x() - s * 0.04, c.y() + s * 0.14),
                                QPointF(c.x() + s * 0.2, c.y() - s * 0.14)}));
      break;
    case Icon::history:
      // Qt measures arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
      // Starting at 30 and sweeping 300 ends at 330, which leaves a 60-degree gap on the right.
      p.drawArc(r, 30 * 16, 300 * 16);
      p.drawLine(c, QPointF(c.x(), c.y() - s * 0.2));
      p.drawLine(c, QPointF(c.x() + s * 0.14, c.y() + s * 0.08));
      break;
    case Icon::exclamation:
      p.drawEllipse(r);
      p.drawLine(QPointF(c.x(), c.y() - s * 0.2), QPointF(c.x(), c.y() + s * 0.05));
      p.drawPoint(QPointF(c.x(), c.y() + s * 0.2));
      break;
    case Icon::iris:
      p.drawEllipse(r);
      p.drawEllipse(QRectF(c.x() - s * 0.14, c.y() - s * 0.14, s * 0.28, s * 0.28));
      for (int i = 0; i < 6; ++i) {
        // Six blades, 60 degrees apart. Each runs from the inner circle to the outer one, with its
        // outer end turned a further 0.9 radians (about 52 degrees), which gives the slanted look.
        const double a = i * M_PI / 3;
        p.drawLine(QPointF(c.x() + std::cos(a) * s * 0.14, c.y() + std::sin(a) * s * 0.14),
                   QPointF(c.x() + std::cos(a + 0.9) * s * 0.4, c.y() + std::sin(a + 0.9) * s * 0.4));
      }
      break;
    case Icon::cameraOff:
      p.restore();
      paintShellGlyph(p, ShellGlyph::camera, box, color);
      // Opens a new saved state to pair with the final restore. The earlier restore dropped the
      // pen and antialiasing, so both are set again before the slash is drawn over the glyph.
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(pen);
      p.drawLine(QPointF(box.left() + s * 0.1, box.top() + s * 0.1), QPointF(box.right() - s * 0.1, box.bottom() - s * 0.1));
      break;
    case Icon::gauge:
      p.drawArc(r, 0, 180 * 16);
      p.drawLine(c, QPointF(c.x() + s * 0.2, c.y() - s * 0.22));
      break;
    case Icon::flow:
      // The three rows sit at 0.12, 0.40 and 0.68 of s below the top of the square; the lines that
      // follow use the same offsets, so dots and lines stay level.
      for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(r.left() + s * 0.1, r.top() + s * (0.12 + 0.28 * i)), s * 0.06, s * 0.06);
      for (int i = 0; i < 3; ++i) {
        p.drawLine(QPointF(r.left() + s * 0.3, r.top() + s * (0.12 + 0.28 * i)), QPointF(r.right(), r.top() + s * (0.12 + 0.28 * i)));
      }
      break;
    case Icon::list:
      p.drawRoundedRect(r, s * 0.08, s * 0.08);
      p.drawLine(QPointF(r.left() + s * 0.16, c.y() - s * 0.12), QPointF(r.right() - s * 0.16, c.y() - s * 0.12));
      p.drawLine(QPointF(r.left() + s * 0.16, c.y() + s * 0.12), QPointF(r.right() - s * 0.16, c.y() + s * 0.12));
      break;
  }
  p.restore();
}

IconMark::IconMark(Icon icon, int size, LumaverilLabel::ColorRole color) : icon_(icon), color_(std::move(color)) {
  setFixedSize(size, size);
  // Mouse events pass through to the widget underneath, so an icon does not block clicks meant for
  // its parent.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  lumaverilRepaintOnThemeChange(this);
}

void IconMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintIcon(p, icon_, QRectF(rect()), color_(lvTokens(this)));
}

LumaverilIconPainter iconPainter(Icon icon) {
  return [icon](QPainter& p, const QRectF& box, const QColor& color) { paintIcon(p, icon, box, color); };
}
LumaverilIconPainter busyOr(Icon icon, std::function<bool()> busy) {
  // The predicate is asked on every paint, not once at creation, so a change of state shows only
  // after the button repaints. Whatever the predicate captures must live as long as the returned
  // painter.
  return [icon, busy](QPainter& p, const QRectF& box, const QColor& color) {
    if (busy()) {
      paintBusy(p, box, color);
    } else {
      paintIcon(p, icon, box, color);
    }
  };
}

namespace {
QFont chipFont() { return lumaverilFont(12, lumaverilEmphasisWeight()); }
QFont metricLabelFont() { return lumaverilFont(12); }
}  // namespace

StatusChip::StatusChip(const QString& key, QString text, LumaverilLabel::ColorRole color)
    : text_(std::move(text)), color_(std::move(color)) {
  setObjectName(key);
  setAccessibleName(text_);
  lumaverilRepaintOnThemeChange(this);
}

QColor StatusChip::colour() const { return color_(lvTokens(this)); }

QSize StatusChip::sizeHint() const {
  const QFontMetricsF metrics(chipFont());
  // The extra 24 and 10 pixels are padding, 12 on each side and 5 above and below.
  return QSize(qCeil(metrics.horizontalAdvance(text_) + 24), qCeil(metrics.height() + 10));
}

void StatusChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor colour = color_(lvTokens(this));
  // Moving in by half a pixel puts the one-pixel outline on whole pixels and keeps it inside the
  // widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(lumaverilWithAlpha(colour, 0.4), 1));
  p.setBrush(lumaverilWithAlpha(colour, 0.14));
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  p.setFont(chipFont());
  p.setPen(colour);
  p.drawText(box, Qt::AlignCenter, text_);
}

MetricChip::MetricChip(const QString& key, QString label, QString value, bool mono)
    : label_(std::move(label)), value_(std::move(value)), mono_(mono) {
  setObjectName(key);
  // Holds the full value, so it stays available to assistive tools when the painted text is
  // shortened.
  setAccessibleName(label_ + QStringLiteral("：") + value_);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  lumaverilRepaintOnThemeChange(this);
}

QFont MetricChip::valueFont() const { return mono_ ? lumaverilMonoStyle(QColor(), 12).font : lumaverilFont(12, QFont::Medium); }

QSize MetricChip::sizeHint() const {
  // The 28 pixels cover the 12-pixel margins and a little slack, so an uncapped value is not
  // shortened by rounding. Label 40 and value 50 give 118. Label 60 and value 300 would give 388,
  // so the width stops at 260 and the value is elided when painted.
  return QSize(std::min(260, qCeil(QFontMetricsF(metricLabelFont()).horizontalAdvance(label_ + QStringLiteral("：")) +
                                   QFontMetricsF(valueFont()).horizontalAdvance(value_) + 28)),
               30);
}

void MetricChip::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(t.border, 1));
  p.setBrush(t.controlFill);
  p.drawRoundedRect(box, t.radiusSmall, t.radiusSmall);
  const QString label = label_ + QStringLiteral("：");
  const double labelWidth = QFontMetricsF(metricLabelFont()).horizontalAdvance(label);
  p.setFont(metricLabelFont());
  p.setPen(t.textSecondary);
  p.drawText(QRectF(box.left() + 12, box.top(), labelWidth + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
  p.setFont(valueFont());
  p.setPen(t.textPrimary);
  // The value gets what the margins and label leave: at width 260 with a 60-pixel label, 259 - 24
  // - 60 = 175. The lower bound of zero matters near the minimum width, where a long label would
  // make this negative.
  const QRectF valueBox(box.left() + 12 + labelWidth, box.top(), std::max(0.0, box.width() - 24 - labelWidth), box.height());
  const QString shown = QFontMetricsF(valueFont()).elidedText(value_, Qt::ElideRight, valueBox.width());
  p.drawText(valueBox, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

LumaverilLabel* text(const QString& value, double size, LumaverilLabel::ColorRole color, const QString& key) {
  auto* label = new LumaverilLabel(value, lumaverilFont(size), std::move(color));
  label->setWordWrap(true);
  if (!key.isEmpty()) label->setObjectName(key);
  return label;
}

LumaverilInsetBox* box(const QString& value, LumaverilTone tone, const QString& key) {
  LumaverilInsetBoxOptions options;
  options.tone = tone;
  auto* inset = new LumaverilInsetBox(text(value, 13, LumaverilLabel::primary(), key + QStringLiteral(".text")), options);
  inset->setObjectName(key);
  return inset;
}

LumaverilGlassSurface* section(const QString& key, Icon icon, const QString& title, QWidget* content) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(new IconMark(icon, 18, [](const LumaverilThemeTokens& t) { return t.accent; }));
  head->addWidget(new LumaverilLabel(title, titleFont(), LumaverilLabel::primary()));
  head->addStretch(1);
  layout->addLayout(head);
  layout->addWidget(content);
  // Takes up spare height, so the heading and content stay at the top when the card is stretched,
  // for example beside a taller one.
  layout->addStretch(1);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(18, 16, 18, 16);
  auto* card = new LumaverilGlassSurface(column, options);
  card->setObjectName(key);
  return card;
}

QWidget* wrapRow(std::initializer_list<QWidget*> items) {
  auto* row = new QWidget;
  auto* wrap = new LumaverilWrapLayout(row, 8);
  for (QWidget* item : items) {
    // Skipping null lets a caller write an optional item inline in the list; if all are null the
    // row is simply empty.
    if (item != nullptr) wrap->addWidget(item);
  }
  return row;
}

// The phases in which solving, applying or rolling back is under way count as prepared too, so
// this does not tell whether the page is idle. A phase not listed here counts as unprepared, so a
// new one must be added explicitly.
bool isPrepared(CalibrationUiPhase phase) {
  switch (phase) {
    case Phase::runtimeReady:
    case Phase::sessionActive:
    case Phase::resultReady:
    case Phase::solving:
    case Phase::applyInProgress:
    case Phase::rollbackInProgress: return true;
    default: return false;
  }
}

QString modeText(CameraConnectionMode mode) {
  switch (mode) {
    case CameraConnectionMode::autoDetect: return QStringLiteral("自动检测");
    case CameraConnectionMode::connected: return QStringLiteral("已连接相机");
    case CameraConnectionMode::disconnected: return QStringLiteral("未连接相机");
  }
  // Reached only by a value outside the listed modes, and gives an empty string. Without a default
  // case, compilers can warn when a new mode is not handled.
  return {};
}

}  // namespace core::hand_eye
