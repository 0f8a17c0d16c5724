/*
 * Draws and assembles the visual pieces of the discovery page: vector icons, themed buttons, the
 * task switcher, and functions that put together sections, banners, guide steps and the empty
 * state. The buttons draw their icons through paintDiscoveryIcon. Colours are mostly looked up
 * from the theme tokens at paint time rather than stored, so a repaint is enough to follow a theme
 * change. The build functions return new widgets without giving them a parent, so the caller has
 * to place them; widgets handed in become part of the result. Button callbacks are connected only
 * when one is given.
 */
#include "core/screens/discovery/discovery_page_parts.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace {

QPen strokePen(const QRectF& box, const QColor& color) {
  QPen pen(color, std::max(1.4, box.width() / 12.0));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Shared by the size hints and the painting of the text buttons; measuring with a font other than
// the one drawn would make the widths wrong.
QFont labelFont() { return lumaverilFont(13, QFont::Medium); }

}  // namespace

// Draws the icon in the largest centred square that fits the area. Shapes are given on a 24 by 24
// grid and scaled by u: in a 24 px box at(18, 9) lies 18 px right and 9 px down, in a 16 px box 12
// and 6. The painter's state is saved and restored, so a case may change pen and brush freely.
void paintDiscoveryIcon(QPainter& painter, DiscoveryIcon icon, const QRectF& area, const QColor& color) {
  const double side = std::min(area.width(), area.height());
  const QRectF box(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(strokePen(box, color));
  const double u = side / 24.0;
  auto at = [&](double x, double y) { return QPointF(box.left() + x * u, box.top() + y * u); };
  switch (icon) {
    // These three reuse the shell's glyphs, which take the box and colour directly instead of grid
    // points.
    case DiscoveryIcon::refresh: paintShellGlyph(painter, ShellGlyph::refresh, box, color); break;
    case DiscoveryIcon::wifi: paintShellGlyph(painter, ShellGlyph::wifi, box, color); break;
    case DiscoveryIcon::robotArm: paintShellGlyph(painter, ShellGlyph::robotArm, box, color); break;
    case DiscoveryIcon::swap: {
      // Two opposite arrows, one above the other.
      painter.drawLine(at(4, 8), at(19, 8));
      painter.drawPolyline(QPolygonF{at(15, 4), at(19, 8), at(15, 12)});
      painter.drawLine(at(20, 16), at(5, 16));
      painter.drawPolyline(QPolygonF{at(9, 12), at(5, 16), at(9, 20)});
      break;
    }
    case DiscoveryIcon::antenna: {
      // A mast with two pairs of waves.
      painter.drawLine(at(12, 11), at(12, 21));
      painter.setBrush(color);
      painter.drawEllipse(at(12, 10), 1.6 * u, 1.6 * u);
      painter.setBrush(Qt::NoBrush);
      // drawArc counts in sixteenths of a degree, counterclockwise from three o'clock: 90 degrees
      // from 135 cover the left side, 90 from -45 the right. Both rectangles are centred on the
      // dot at (12, 10), with radii of 4.5 and 8 units.
      painter.drawArc(QRectF(at(7.5, 5.5), at(16.5, 14.5)), 135 * 16, 90 * 16);
      painter.drawArc(QRectF(at(7.5, 5.5), at(16.5, 14.5)), -45 * 16, 90 * 16);
      painter.drawArc(QRectF(at(4, 2), at(20, 18)), 135 * 16, 90 * 16);
      painter.drawArc(QRectF(at(4, 2), at(20, 18)), -45 * 16, 90 * 16);
      break;
    }
    case DiscoveryIcon::wifiSearch: {
      // The glyph is kept to the upper left 16 units to leave room for the lens, which is centred
      // at (16.5, 16.5).
      paintShellGlyph(painter, ShellGlyph::wifi, QRectF(at(1, 1), at(17, 17)), color);
      painter.drawEllipse(QRectF(at(13, 13), at(20, 20)));
      // The handle starts on the rim of the lens: 16.5 + 3.5 * 0.707 is about 19.
      painter.drawLine(at(19, 19), at(22.5, 22.5));
      break;
    }
    case DiscoveryIcon::checkCircle: {
      painter.drawEllipse(QRectF(at(3, 3), at(21, 21)));
      painter.drawPolyline(QPolygonF{at(8, 12.5), at(11, 15.5), at(16.5, 9.5)});
      break;
    }
    case DiscoveryIcon::star:
    case DiscoveryIcon::starFilled: {
      // Five points, the inner ones at 0.45 of the outer radius.
      QPolygonF star;
      for (int i = 0; i < 10; ++i) {
        const double radius = (i % 2 == 0 ? 9.5 : 4.3) * u;
        // Starts at -90 degrees, which is straight up because y grows downwards, and turns 36
        // degrees per step. Even steps are the tips, odd ones the notches.
        const double angle = -M_PI / 2 + i * M_PI / 5;
        // The shift of 0.6 units down balances the shape: the top tip reaches 9.5 units above the
        // star's centre, the lower tips only 9.5 * sin(54 degrees), about 7.7, below it.
        star << QPointF(box.center().x() + radius * std::cos(angle), box.center().y() + 0.6 * u + radius * std::sin(angle));
      }
      // Both stars get the same outline; only the brush differs, so switching between them does
      // not change the size.
      if (icon == DiscoveryIcon::starFilled) painter.setBrush(color);
      painter.drawPolygon(star);
      break;
    }
    case DiscoveryIcon::tune: {
      // Three sliders with their knobs.
      const double rows[] = {6, 12, 18};
      const double knobs[] = {15, 8, 13};
      for (int i = 0; i < 3; ++i) {
        // Each track is drawn in two pieces that stop at the knob's edge, because the knob is
        // hollow and a whole line would show through it. In the first row they run from 3 to 13
        // and from 17 to 21, around the knob at 15.
        painter.drawLine(at(3, rows[i]), at(knobs[i] - 2, rows[i]));
        painter.drawLine(at(knobs[i] + 2, rows[i]), at(21, rows[i]));
        painter.drawEllipse(at(knobs[i], rows[i]), 2 * u, 2 * u);
      }
      break;
    }
    case DiscoveryIcon::edit: {
      // A pencil leaning right.
      painter.drawPolygon(QPolygonF{at(4, 20), at(5, 15.5), at(16, 4.5), at(19.5, 8), at(8.5, 19)});
      painter.drawLine(at(13.5, 7), at(17, 10.5));
      break;
    }
    case DiscoveryIcon::history: {
      // A clock face opened on the left, with a back-arrow and hands.
      painter.drawArc(QRectF(at(4, 3), at(22, 21)), 200 * 16, -320 * 16);
      painter.drawPolyline(QPolygonF{at(2.5, 9), at(5, 12.5), at(8.5, 10)});
      painter.drawPolyline(QPolygonF{at(13, 7.5), at(13, 12), at(16, 14)});
      break;
    }
    case DiscoveryIcon::chip: {
      painter.drawRoundedRect(QRectF(at(6, 6), at(18, 18)), 1.5 * u, 1.5 * u);
      painter.drawRect(QRectF(at(9.5, 9.5), at(14.5, 14.5)));
      // Each pass draws one pin per side, eight in all, lined up with the edges of the inner
      // square.
      for (const double p : {9.5, 14.5}) {
        painter.drawLine(at(p, 2.5), at(p, 6));
        painter.drawLine(at(p, 18), at(p, 21.5));
        painter.drawLine(at(2.5, p), at(6, p));
        painter.drawLine(at(18, p), at(21.5, p));
      }
      break;
    }
    case DiscoveryIcon::chevronDown: painter.drawPolyline(QPolygonF{at(6, 9), at(12, 15), at(18, 9)}); break;
    case DiscoveryIcon::chevronUp: painter.drawPolyline(QPolygonF{at(6, 15), at(12, 9), at(18, 15)}); break;
    case DiscoveryIcon::firmware: {
      // An arrow rising out of a tray.
      painter.drawLine(at(12, 15), at(12, 3.5));
      painter.drawPolyline(QPolygonF{at(7.5, 8), at(12, 3.5), at(16.5, 8)});
      painter.drawPolyline(QPolygonF{at(4, 14), at(4, 20), at(20, 20), at(20, 14)});
      break;
    }
    case DiscoveryIcon::link: {
      // Two links of a chain.
      painter.drawRoundedRect(QRectF(at(2.5, 8.5), at(13, 15.5)), 3.5 * u, 3.5 * u);
      painter.drawRoundedRect(QRectF(at(11, 8.5), at(21.5, 15.5)), 3.5 * u, 3.5 * u);
      break;
    }
    case DiscoveryIcon::info: {
      painter.drawEllipse(QRectF(at(3, 3), at(21, 21)));
      painter.drawLine(at(12, 11), at(12, 16.5));
      // The dot is filled without an outline, since the pen's width would enlarge it.
      painter.setBrush(color);
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(at(12, 7.8), 1.1 * u, 1.1 * u);
      break;
    }
  }
  painter.restore();
}

// ---- action button ----

DiscoveryActionButton::DiscoveryActionButton(Style style, DiscoveryIcon icon, const QString& label,
                                             std::function<void()> onPressed, QWidget* parent)
    : QAbstractButton(parent), style_(style), icon_(icon) {
  setText(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // The connection holds the callback and has this button as its context, so it ends when the
  // button is destroyed.
  if (onPressed) connect(this, &QAbstractButton::clicked, this, [onPressed = std::move(onPressed)] { onPressed(); });
  lumaverilRepaintOnThemeChange(this);
}

// Adds 16 padding, the 16 px icon, a gap of 8, the text and 18 padding: a 60 px label asks for 118
// by 36. Icon and gap must agree with the 24 px text offset in paintEvent.
QSize DiscoveryActionButton::sizeHint() const {
  const QFontMetrics metrics(labelFont());
  return QSize(16 + 16 + 8 + metrics.horizontalAdvance(text()) + 18, 36);
}

void DiscoveryActionButton::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn in by half a pixel so that a one pixel border lies on whole pixels and is not cut off at
  // the widget's edge.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const bool enabled = isEnabled();
  QColor foreground = style_ == Style::filled ? tokens.onActionFill : tokens.textPrimary;
  // Being disabled overrides the style's own content colour, the filled style's included.
  if (!enabled) foreground = tokens.textMuted;
  if (style_ == Style::filled) {
    painter.setPen(Qt::NoPen);
    // The filled style has no hover colour; while enabled, only the pressed overlay further down
    // changes it.
    painter.setBrush(enabled ? tokens.actionFill : tokens.controlFill);
  } else if (style_ == Style::tonal) {
    painter.setPen(QPen(tokens.border, 1));
    painter.setBrush(underMouse() && enabled ? tokens.hoverOverlay : tokens.inset);
  } else {
    // The outlined button of the design: its side in the border colour, stronger while hovered
    // or focused.
    const bool lit = enabled && (underMouse() || hasFocus());
    painter.setPen(QPen(lit ? lumaverilWithAlpha(tokens.textPrimary, 0.35) : tokens.border, 1));
    // Keyboard focus strengthens the border only; the fill reacts to the mouse alone.
    painter.setBrush(underMouse() && enabled ? tokens.hoverOverlay : QColor(Qt::transparent));
  }
  painter.drawRoundedRect(frame, tokens.radiusMedium, tokens.radiusMedium);
  // Laid over the background but under the content, so icon and text keep their full colour while
  // pressed.
  if (isDown()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokens.hoverOverlay);
    painter.drawRoundedRect(frame, tokens.radiusMedium, tokens.radiusMedium);
  }
  const QFont font = labelFont();
  const QFontMetrics metrics(font);
  const double contentWidth = 16 + 8 + metrics.horizontalAdvance(text());
  // Centres icon and label as one block, at least 12 px from the left edge. At the hinted 118 px,
  // a 60 px label makes a block of 84 that starts at 17.
  const double left = std::max(12.0, (width() - contentWidth) / 2);
  paintDiscoveryIcon(painter, icon_, QRectF(left, (height() - 16) / 2.0, 16, 16), foreground);
  painter.setFont(font);
  painter.setPen(foreground);
  // Keeps 8 px free on the right. When the button is squeezed below its hint, the label is
  // shortened with an ellipsis instead of running over the edge.
  const QRectF textBox(left + 24, 0, width() - left - 24 - 8, height());
  painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, metrics.elidedText(text(), Qt::ElideRight, int(textBox.width())));
}

// ---- task switcher ----

DiscoveryTaskToggle::DiscoveryTaskToggle(const QString& key, DiscoveryIcon icon, bool selected,
                                         std::function<void()> onTap, const QString& label, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), selected_(selected) {
  setObjectName(key);
  setText(label);
  setCursor(Qt::PointingHandCursor);
  setCheckable(false);
  // Lets the toggles grow sideways to share the row, while the height stays at the hint's 34 px.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
  lumaverilRepaintOnThemeChange(this);
}

QSize DiscoveryTaskToggle::sizeHint() const {
  const QFontMetrics metrics(labelFont());
  return QSize(16 + 6 + metrics.horizontalAdvance(text()) + 20, 34);
}

// Allows the layout to shrink a toggle below its label's width. At 48 px, 10 px remain for the
// text, which paintEvent then elides.
QSize DiscoveryTaskToggle::minimumSizeHint() const { return QSize(48, 34); }

void DiscoveryTaskToggle::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Selected: a light fill with dark content in the dark theme, dark with light in the light one.
  const QColor fill = tokens.isDark() ? QColor(0xF2, 0xF4, 0xF7) : QColor(0x16, 0x18, 0x1D);
  const QColor selectedContent = tokens.isDark() ? QColor(0x16, 0x18, 0x1D) : QColor(0xF7, 0xF8, 0xFA);
  const QColor content = selected_ ? selectedContent : tokens.textSecondary;
  // Selection is tested before hover, so the chosen toggle looks the same under the mouse.
  if (selected_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), tokens.radiusSmall, tokens.radiusSmall);
  } else if (underMouse()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokens.hoverOverlay);
    painter.drawRoundedRect(QRectF(rect()), tokens.radiusSmall, tokens.radiusSmall);
  }
  const QFont font = labelFont();
  const QFontMetrics metrics(font);
  // Takes off the icon, the gap of 6 and 8 px at either edge. The label is elided before it is
  // measured, so the centring below works with the text as shown. On a very narrow toggle this
  // goes negative, hence the clamp to 0.
  const int available = width() - 16 - 6 - 16;
  const QString label = metrics.elidedText(text(), Qt::ElideRight, std::max(0, available));
  const double contentWidth = 16 + 6 + metrics.horizontalAdvance(label);
  const double left = std::max(8.0, (width() - contentWidth) / 2);
  paintDiscoveryIcon(painter, icon_, QRectF(left, (height() - 16) / 2.0, 16, 16), content);
  painter.setFont(font);
  painter.setPen(content);
  painter.drawText(QRectF(left + 22, 0, width() - left - 22, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
}

DiscoveryTaskSwitcherFrame::DiscoveryTaskSwitcherFrame(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 3, 3, 3);
  row->setSpacing(3);
  lumaverilRepaintOnThemeChange(this);
}

void DiscoveryTaskSwitcherFrame::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(tokens.border, 1));
  painter.setBrush(tokens.inset);
  // The toggles' own radius plus the 3 px margin around them, so that the outer and inner curves
  // run parallel.
  const double radius = tokens.radiusSmall + 3;
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// ---- flow section ----

namespace {

// A line one pixel high whose width comes from the layout.
class Divider : public QWidget {
 public:
  Divider() {
    setFixedHeight(1);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), lvTokens(this).border);
  }
};

// A rounded box painted from the tokens (the info banner, the guide's number badge).
class TokenBox : public QWidget {
 public:
  using Paint = std::function<void(QPainter&, const LumaverilThemeTokens&, const QRectF&)>;
  explicit TokenBox(Paint paint) : paint_(std::move(paint)) { lumaverilRepaintOnThemeChange(this); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The function receives a box already drawn in by half a pixel, so it can stroke a one pixel
    // border without clipping.
    paint_(painter, lvTokens(this), QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  // Runs at each paint, long after the builder has returned: whatever it captures must be held by
  // value or outlive the widget.
  Paint paint_;
};

// An icon painted in a token colour.
class IconWidget : public QWidget {
 public:
  // The colour is passed as a function of the tokens, because a fixed colour would be stale after
  // a theme change.
  IconWidget(std::function<void(QPainter&, const QRectF&, const QColor&)> paint, int size,
             std::function<QColor(const LumaverilThemeTokens&)> color)
      : paint_(std::move(paint)), color_(std::move(color)) {
    setFixedSize(size, size);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // No antialiasing is set here; the paint function has to turn it on itself, as
    // paintDiscoveryIcon does.
    paint_(painter, QRectF(rect()), color_(lvTokens(this)));
  }

 private:
  std::function<void(QPainter&, const QRectF&, const QColor&)> paint_;
  std::function<QColor(const LumaverilThemeTokens&)> color_;
};

}  // namespace

// Wraps the content in a frameless, see-through scroll area, which takes ownership of it. The
// content is resized with the viewport, so it fills spare height and scrolls only when it cannot
// shrink enough to fit.
QScrollArea* transparentScroll(const QString& key, QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(key);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // With no sideways bar, content that cannot narrow to the viewport is cut off, so long text in
  // it should wrap or elide.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll->setWidget(content);
  // After setWidget, which turns the content's own background on: the page's glass and backdrop
  // show through in either theme.
  content->setAutoFillBackground(false);
  return scroll;
}

// Turns the icon into a paint function and leaves the rest to the other overload.
QWidget* buildDiscoveryIconWidget(DiscoveryIcon icon, int size, std::function<QColor(const LumaverilThemeTokens&)> color) {
  return buildDiscoveryIconWidget(
      [icon](QPainter& painter, const QRectF& box, const QColor& tint) { paintDiscoveryIcon(painter, icon, box, tint); },
      size, std::move(color));
}

QWidget* buildDiscoveryIconWidget(std::function<void(QPainter&, const QRectF&, const QColor&)> paint, int size,
                                  std::function<QColor(const LumaverilThemeTokens&)> color) {
  return new IconWidget(std::move(paint), size, std::move(color));
}

// Builds a titled card with its actions and a body. headerTrailing decides the arrangement: with
// it, refresh sits in the header and the alternate action is not built at all; without it, both
// buttons get a row of their own. Both headerTrailing and body may be null.
QWidget* buildDiscoveryFlowSection(const DiscoveryFlowSectionInput& input) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* headerRow = new QHBoxLayout;
  headerRow->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  auto* title = new LumaverilLabel(input.title, lumaverilFont(16.5, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("discovery.flow.title"));
  auto* subtitle = new LumaverilLabel(input.subtitle, lumaverilFont(12.5), LumaverilLabel::secondary());
  subtitle->setObjectName(QStringLiteral("discovery.flow.subtitle"));
  subtitle->setWordWrap(true);
  titles->addWidget(title);
  titles->addWidget(subtitle);
  // The stretch gives the titles the spare width and pushes the trailing widgets to the right
  // edge.
  headerRow->addLayout(titles, 1);
  if (input.headerTrailing != nullptr) {
    headerRow->addWidget(input.headerTrailing, 0, Qt::AlignVCenter);
    auto* refresh = new DiscoveryActionButton(DiscoveryActionButton::Style::outlined, DiscoveryIcon::refresh,
                                              input.refreshLabel, input.onRefresh);
    refresh->setObjectName(input.refreshKey);
    headerRow->addWidget(refresh, 0, Qt::AlignVCenter);
  }
  column->addLayout(headerRow);
  if (input.headerTrailing == nullptr) {
    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    auto* alternate = new DiscoveryActionButton(DiscoveryActionButton::Style::outlined, DiscoveryIcon::swap,
                                                input.alternateLabel, input.onAlternate);
    alternate->setObjectName(input.alternateKey);
    auto* refresh = new DiscoveryActionButton(DiscoveryActionButton::Style::filled, DiscoveryIcon::refresh,
                                              input.refreshLabel, input.onRefresh);
    refresh->setObjectName(input.refreshKey);
    actions->addWidget(alternate);
    actions->addWidget(refresh);
    actions->addStretch(1);
    column->addLayout(actions);
  }
  column->addWidget(new Divider);
  // Normally the body takes the remaining height. With scrollableBody it gets no stretch, and the
  // Maximum policy set below keeps the section from growing past its size hint.
  if (input.body != nullptr) column->addWidget(input.body, input.scrollableBody ? 0 : 1);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(20, 18, 20, 18);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(QStringLiteral("discovery.flow-section"));
  if (input.scrollableBody) surface->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  return surface;
}

// Equal stretches above and below centre the block vertically, and the scroll area takes over when
// the height is too small. A null symbol or an empty action list is simply left out, with its
// spacing.
QWidget* buildDiscoveryFlowEmptyState(const QString& message, QWidget* symbol, const QString& title,
                                      const std::vector<QWidget*>& actions) {
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 24, 16, 24);
  column->setSpacing(10);
  column->addStretch(1);
  if (symbol != nullptr) column->addWidget(symbol, 0, Qt::AlignHCenter);
  auto* titleLabel = new LumaverilLabel(title, lumaverilFont(16, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  titleLabel->setObjectName(QStringLiteral("discovery.empty.title"));
  titleLabel->setAlignment(Qt::AlignHCenter);
  column->addWidget(titleLabel);
  auto* messageLabel = new LumaverilLabel(message, lumaverilFont(13), LumaverilLabel::secondary());
  messageLabel->setObjectName(QStringLiteral("discovery.empty.message"));
  messageLabel->setAlignment(Qt::AlignHCenter);
  messageLabel->setWordWrap(true);
  column->addWidget(messageLabel);
  if (!actions.empty()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    for (QWidget* action : actions) row->addWidget(action);
    row->addStretch(1);
    column->addSpacing(4);
    column->addLayout(row);
  }
  column->addStretch(1);

  return transparentScroll(QStringLiteral("discovery.empty"), content);
}

// The flag picks the tint, the icon and the object name together; anything looking the banner up
// by name has to know which variant was built.
QWidget* buildDiscoveryInfoBanner(bool positive, const QString& message) {
  auto* banner = new TokenBox([positive](QPainter& painter, const LumaverilThemeTokens& tokens, const QRectF& box) {
    painter.setPen(QPen(positive ? lumaverilWithAlpha(tokens.success, 0.45) : tokens.border, 1));
    painter.setBrush(positive ? lumaverilWithAlpha(tokens.success, 0.10) : tokens.inset);
    painter.drawRoundedRect(box, tokens.radiusMedium, tokens.radiusMedium);
  });
  banner->setObjectName(positive ? QStringLiteral("discovery.banner.positive") : QStringLiteral("discovery.banner"));
  // The layout sits on the painted box itself, so the background grows with the message when it
  // wraps.
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(12, 9, 12, 9);
  row->setSpacing(8);
  row->addWidget(buildDiscoveryIconWidget(positive ? DiscoveryIcon::checkCircle : DiscoveryIcon::info, 16,
                                          [positive](const LumaverilThemeTokens& t) { return positive ? t.success : t.textSecondary; }),
                 0, Qt::AlignVCenter);
  auto* text = new LumaverilLabel(message, lumaverilFont(12.5, QFont::Medium), LumaverilLabel::primary());
  text->setWordWrap(true);
  row->addWidget(text, 1);
  return banner;
}

QWidget* buildDiscoveryGuideStep(const QString& number, const QString& title, const QString& text) {
  auto* step = new QWidget;
  auto* row = new QHBoxLayout(step);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // The function keeps its own copy of number, since the caller's string may be gone when the
  // badge paints.
  auto* badge = new TokenBox([number](QPainter& painter, const LumaverilThemeTokens& tokens, const QRectF& box) {
    painter.setPen(QPen(tokens.border, 1));
    painter.setBrush(tokens.inset);
    painter.drawRoundedRect(box, tokens.radiusSmall, tokens.radiusSmall);
    const LumaverilTextStyle mono = lumaverilMonoStyle(tokens.textPrimary, 11, lumaverilStrongWeight());
    painter.setFont(mono.font);
    painter.setPen(mono.color);
    painter.drawText(box, Qt::AlignCenter, number);
  });
  badge->setFixedSize(24, 24);
  // Aligned to the top, so the badge stays beside the title when the text runs over several lines.
  row->addWidget(badge, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  column->addWidget(new LumaverilLabel(title, lumaverilFont(13, lumaverilEmphasisWeight()), LumaverilLabel::primary()));
  column->addWidget(new LumaverilParagraph(text, lumaverilFont(12), LumaverilLabel::secondary(), 1.4));
  row->addLayout(column, 1);
  return step;
}

// An action button with an empty callback, disabled so that it draws in the muted colour and does
// not react to clicks.
QAbstractButton* buildUnavailableResourceChip(const QString& key, const QString& label) {
  auto* chip = new DiscoveryActionButton(DiscoveryActionButton::Style::outlined, DiscoveryIcon::robotArm, label, {});
  chip->setObjectName(key);
  chip->setEnabled(false);
  return chip;
}

// ---- list parts ----

DiscoveryIconButton::DiscoveryIconButton(const QString& key, DiscoveryIcon icon, const QString& tooltip,
                                         std::function<QColor(const LumaverilThemeTokens&)> color,
                                         std::function<void()> onPressed, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), color_(std::move(color)) {
  setObjectName(key);
  setToolTip(tooltip);
  // The button shows no text, so the tooltip also serves as the name for screen readers.
  setAccessibleName(tooltip);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // Inside a constructor this call cannot reach a subclass's override, so a subclass with another
  // hint has to set its size itself.
  setFixedSize(sizeHint());
  if (onPressed) connect(this, &QAbstractButton::clicked, this, [onPressed = std::move(onPressed)] { onPressed(); });
  lumaverilRepaintOnThemeChange(this);
}

void DiscoveryIconButton::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isEnabled() && (underMouse() || isDown())) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokens.hoverOverlay);
    painter.drawRoundedRect(QRectF(rect()), tokens.radiusSmall, tokens.radiusSmall);
  }
  // The caller's colour function is asked only while enabled; a disabled button is
  // half-transparent muted whatever was passed.
  const QColor color = isEnabled() ? color_(tokens) : lumaverilWithAlpha(tokens.textMuted, 0.5);
  // A fixed position: 7 + 18 + 7 makes 32, so the icon is centred only in a 32 px button.
  paintDiscoveryIcon(painter, icon_, QRectF(7, 7, 18, 18), color);
}

DiscoveryCardFrame::DiscoveryCardFrame(bool highlighted, QWidget* parent) : QWidget(parent), highlighted_(highlighted) {
  lumaverilRepaintOnThemeChange(this);
}

void DiscoveryCardFrame::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double stroke = highlighted_ ? 1.5 : 1.0;
  painter.setPen(QPen(highlighted_ ? tokens.accent : tokens.border, stroke));
  painter.setBrush(tokens.inset);
  // A pen is centred on its path, so the rectangle moves in by half the stroke, 0.75 px when
  // highlighted and 0.5 otherwise. The border then stays inside the widget in both states.
  const double half = stroke / 2;
  painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), tokens.radiusMedium, tokens.radiusMedium);
}
