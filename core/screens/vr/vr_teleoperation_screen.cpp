/*
 * Draws the VR teleoperation page and keeps it in step with the provider container. The
 * constructor creates the state object, builds the widgets once, subscribes to the providers and
 * then starts the state. From there each watched change, state change or theme change runs
 * refresh(), which reads all values again and pushes them into small painted widgets that mostly
 * ignore a value they already show. User input goes the other way, through the switch and selector
 * callbacks into the state and the providers, and comes back as another refresh. Teardown cuts the
 * subscriptions before it disposes of the state.
 */
#include "core/screens/vr/vr_teleoperation_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "core/providers/connected_arm_names.h"
#include "core/providers/vr_providers.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

using platform::ordered_json;

// These two strings are the side names used throughout: they key the per-hand providers, name the
// selector's segments and are compared with the active controller's value, so all three uses have
// to agree on the spelling.
const QString kLeft = QStringLiteral("left");
const QString kRight = QStringLiteral("right");

// The colours a text of the page is drawn in, looked up in the current tokens when painted.
enum class Ink { primary, secondary, muted, accent, success, danger };

// The switch has no default on purpose of coverage: each Ink has its own case, and the return
// after it only serves a value outside the enumerators.
QColor inkColor(const LumaverilThemeTokens& t, Ink ink) {
  switch (ink) {
    case Ink::primary: return t.textPrimary;
    case Ink::secondary: return t.textSecondary;
    case Ink::muted: return t.textMuted;
    case Ink::accent: return t.accent;
    case Ink::success: return t.success;
    case Ink::danger: return t.danger;
  }
  return t.textPrimary;
}

// Takes the colour by value, so the theme token it came from keeps its own alpha.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(alpha);
  return color;
}

// Only the font is taken from the style. The empty colour passed in is dropped, because the
// widgets set their pen themselves when they paint.
QFont monoFont(double size, QFont::Weight weight = QFont::Medium) { return lumaverilMonoStyle(QColor(), size, weight).font; }

}  // namespace

// ---- Parts of the page ---------------------------------------------------------------------------

// A text in at most `maxLines` lines (Chinese wraps at any character); what does not fit ends in
// an ellipsis on the last line.
class VrText : public QWidget {
 public:
  // The limit is raised to at least 1 because lines() cuts the text when it reaches line maxLines_
  // - 1. With a limit of 0 that index would be -1, the cut would not happen and the text could run
  // on.
  VrText(const QString& key, QFont font, Ink ink, int maxLines = 1, QWidget* parent = nullptr)
      : QWidget(parent), font_(std::move(font)), ink_(ink), maxLines_(std::max(1, maxLines)) {
    setObjectName(key);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
    // The property mirrors text_ for code that looks at widgets by property; setText() has to
    // update both together.
    setProperty("text", QString());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }

  QString text() const { return text_; }
  Ink ink() const { return ink_; }
  void setText(const QString& text) {
    // refresh() sets its texts on each change it hears of, so an equal text returns here without a
    // new layout pass or repaint.
    if (text == text_) return;
    text_ = text;
    setProperty("text", text);
    // Both the size hint and the height for a width depend on the text, so the parent layout has
    // to measure again.
    updateGeometry();
    update();
  }
  void setInk(Ink ink) {
    // A colour does not alter the size, so a change needs a repaint but no new layout.
    if (ink == ink_) return;
    ink_ = ink;
    update();
  }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font_);
    // The width is that of the whole text on one line, rounded up plus one pixel, so that rounding
    // does not push a text that fits into an ellipsis. An advance of 80.2 gives 82.
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 1, lineHeight());
  }
  QSize minimumSizeHint() const override {
    // The text may shrink to the width of a lone ellipsis. A layout can therefore squeeze it in a
    // narrow window, and lines() shortens what is drawn.
    return QSize(static_cast<int>(std::ceil(QFontMetricsF(font_).horizontalAdvance(QStringLiteral("…")))) + 1, lineHeight());
  }
  // Only a text that may wrap asks the layout for a height that depends on its width; a
  // single-line text keeps the height of its size hint.
  bool hasHeightForWidth() const override { return maxLines_ > 1; }
  int heightForWidth(int width) const override {
    // An empty text has no lines but still counts as one, so the widget does not collapse to zero
    // height and shift its neighbours when the text arrives.
    return std::max<int>(1, static_cast<int>(lines(width).size())) * lineHeight();
  }

  // The lines as drawn at `width`.
  QStringList lines(int width) const {
    // Both heightForWidth() and paintEvent() get their lines here, so the height reserved and the
    // lines drawn follow the same breaks. An empty text or a width of zero or less gives an empty
    // list.
    QStringList out;
    if (text_.isEmpty() || width <= 0) return out;
    const QFontMetricsF metrics(font_);
    QTextLayout layout(text_, font_);
    QTextOption option;
    // Breaks at word boundaries where it can and inside a word otherwise, so a long unbroken text
    // such as an endpoint still wraps.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      // On the last permitted line all the remaining text is taken, not just what the layout put
      // there, and is elided to the width. With a limit of 2, the first pass adds a normal line
      // while out is empty, and the second finds one entry, elides the rest and stops. With a
      // limit of 1 this happens on the first pass.
      if (out.size() == maxLines_ - 1) {
        out << metrics.elidedText(text_.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
        break;
      }
      QString shown = text_.mid(line.textStart(), line.textLength());
      while (shown.endsWith(QLatin1Char(' '))) shown.chop(1);
      out << shown;
    }
    layout.endLayout();
    return out;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font_);
    // The colour is looked up at paint time from the role, so no resolved colour is stored that
    // could go stale after a theme change.
    p.setPen(inkColor(lvTokens(this), ink_));
    const int h = lineHeight();
    const QStringList shown = lines(width());
    // A single line is centred vertically: 40 pixels of height and a line of 18 put it at 11.
    // Several lines start at the top, since heightForWidth() reserves just their height.
    const int top = shown.size() == 1 ? (height() - h) / 2 : 0;
    for (int i = 0; i < shown.size(); ++i) {
      p.drawText(QRect(0, top + i * h, width(), h), Qt::AlignLeft | Qt::AlignVCenter, shown[i]);
    }
  }

 private:
  // Rounded up to whole pixels, so stacked lines do not overlap. The size hints, the height for a
  // width and the painting all use this value.
  int lineHeight() const { return static_cast<int>(std::ceil(QFontMetricsF(font_).lineSpacing())); }

  QString text_;
  QFont font_;
  Ink ink_;
  // At least 1, as the constructor enforces; lines() relies on it.
  int maxLines_;
};

// A glass card of the page, tinted with a colour (a faint fill over the glass and an outline in
// it) while its state asks for one.
class VrCard : public LumaverilGlassSurface {
 public:
  VrCard(const QString& key, QWidget* child, QMargins padding = QMargins(16, 14, 16, 14))
      : LumaverilGlassSurface(child, optionsWith(padding)) {
    setObjectName(key);
    // The border is handed to the surface as a finished colour rather than a role, so it has to be
    // worked out again when the theme's brightness changes. The fill is looked up on each paint.
    connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { applyTint(); });
  }

  std::optional<Ink> tint() const { return tint_; }
  void setTint(std::optional<Ink> tint) {
    // An unchanged tint returns early. refresh() may set the accent and then danger in one run,
    // and the last call decides what is shown.
    if (tint == tint_) return;
    tint_ = tint;
    applyTint();
  }
  // The tint colour, or none.
  std::optional<QColor> tintColor() const {
    // No tint is a state of its own: paintSurface() then adds no fill and applyTint() passes no
    // border colour.
    if (!tint_) return std::nullopt;
    return inkColor(lvTokens(this), *tint_);
  }

 protected:
  void paintSurface(QPainter& p) override {
    // The surface is painted first, since the tint is a translucent layer meant to lie over the
    // glass.
    LumaverilGlassSurface::paintSurface(p);
    const std::optional<QColor> color = tintColor();
    if (!color) return;
    // The painter belongs to the caller, so the pen, brush and render hint changed here are
    // restored afterwards.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(*color, 0.08));
    // Drawn one pixel inside the edge, with the surface's own radius, so that the fill stays
    // within the outline and follows its corners.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), effectiveRadius(), effectiveRadius());
    p.restore();
  }

 private:
  static LumaverilGlassSurfaceOptions optionsWith(QMargins padding) {
    LumaverilGlassSurfaceOptions options;
    options.padding = padding;
    return options;
  }
  void applyTint() {
    const std::optional<QColor> color = tintColor();
    // The outline uses 0.55 of the tint's opacity against 0.08 for the fill, so the state reads
    // from the edge while the content stays legible.
    setBorderColor(color ? std::optional<QColor>(withAlpha(*color, 0.55)) : std::nullopt);
    update();
  }

  std::optional<Ink> tint_;
};

// The header's link pill: a status dot and the link's text (monospaced, at most two lines).
class VrLinkPill : public QWidget {
 public:
  explicit VrLinkPill(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("vr.link.pill"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 7, 14, 7);
    row->setSpacing(8);
    // Starts as a still dot in the danger colour, which is the disconnected look, until the first
    // present().
    dot_ = new LumaverilPulseDot(lvTokens(this).danger, 8, false);
    dot_->setObjectName(QStringLiteral("vr.link.dot"));
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    text_ = new VrText(QStringLiteral("vr.link.text"), monoFont(12), Ink::secondary, 2);
    row->addWidget(text_, 1);
  }

  VrText* textLabel() const { return text_; }
  LumaverilPulseDot* dot() const { return dot_; }
  // Sets text, colour and pulsing together so they cannot disagree. The dot holds a resolved
  // colour, so this has to be called again after a theme change, which refresh() does.
  void present(bool connected, const QString& text) {
    text_->setText(text);
    const QColor color = connected ? lvTokens(this).success : lvTokens(this).danger;
    // The dot is only touched when its colour or activity differs, as this runs on each refresh,
    // including those that have nothing to do with the link.
    if (dot_->color() != color) dot_->setColor(color);
    if (dot_->isActive() != connected) dot_->setActive(connected);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    // Fully round ends for one line of text, but no more than 16: a height of 30 gives 15, while a
    // two-line pill of 50 stays at 16 and keeps its text clear of the curve.
    const double radius = std::min(height() / 2.0, 16.0);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.inset);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  }

 private:
  LumaverilPulseDot* dot_;
  VrText* text_;
};

// The back chevron.
class VrBackButton : public QAbstractButton {
 public:
  explicit VrBackButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("vr.back"));
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::iconButton);
    setToolTip(QStringLiteral("返回"));
    setAccessibleName(QStringLiteral("返回"));
    setCursor(Qt::PointingHandCursor);
    // The chevron in paintEvent() is drawn with fixed coordinates for this size, so a change here
    // means moving those points too.
    setFixedSize(36, 36);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    p.setPen(QPen(t.border, 1));
    p.setBrush(isDown() ? t.hoverOverlay : t.controlFill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.setPen(QPen(t.textPrimary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path;
    // The stroke runs from (21, 11) to the tip at (14, 18) and back to (21, 25); the tip lies at
    // half of the 36 pixel height.
    path.moveTo(21, 11);
    path.lineTo(14, 18);
    path.lineTo(21, 25);
    p.drawPath(path);
  }
};

// The header card: the back button and the title in a row, and the link pill at the row's end
// (at most 56 % of the header's width), or on its own line under it, as wide as the header, when
// the header is narrower than 520 pixels.
class VrHeader : public LumaverilGlassSurface {
 public:
  // The surface is created without a child because the body and its layout are only built here,
  // and is given the finished body at the end through setChild().
  VrHeader(QWidget* titleRow, VrLinkPill* pill) : LumaverilGlassSurface(nullptr, headerOptions()), pill_(pill) {
    setObjectName(QStringLiteral("vr.header"));
    auto* body = new QWidget;
    // A QBoxLayout rather than a QHBoxLayout, because resizeEvent() switches its direction between
    // row and column.
    box_ = new QBoxLayout(QBoxLayout::LeftToRight, body);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(12);
    box_->addWidget(titleRow, 1);
    box_->addWidget(pill_, 0, Qt::AlignRight | Qt::AlignVCenter);
    setChild(body);
  }

  // The layout's direction is the only record of the arrangement, so there is no separate flag to
  // keep in step.
  bool pillOnOwnLine() const { return box_->direction() == QBoxLayout::TopToBottom; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    LumaverilGlassSurface::resizeEvent(event);
    // The header's own width decides here, not the window's as in VrBody. Following the limits
    // stated above, 519 puts the pill on its own line, while 520 keeps the row and caps the pill
    // at 291 pixels, which is 520 times 0.56 rounded down.
    const int width = event->size().width();
    const bool ownLine = width < VRTeleoperationScreen::kHeaderPillOwnLineBelow;
    if (ownLine) {
      box_->setDirection(QBoxLayout::TopToBottom);
      box_->setSpacing(10);
      // Without an alignment the pill fills the line's full width. An aligned item would keep to
      // its size hint even with an expanding policy.
      box_->setAlignment(pill_, Qt::Alignment());
      // Lifts the cap the row arrangement may have set earlier. Without this, a header that was
      // wide once would keep the pill narrow on its own line. Each branch sets all the properties
      // the other one changes, for the same reason.
      pill_->setMaximumWidth(QWIDGETSIZE_MAX);
      pill_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    } else {
      box_->setDirection(QBoxLayout::LeftToRight);
      box_->setSpacing(12);
      box_->setAlignment(pill_, Qt::AlignRight | Qt::AlignVCenter);
      pill_->setMaximumWidth(static_cast<int>(std::floor(width * VRTeleoperationScreen::kHeaderPillShare)));
      pill_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
  }

 private:
  static LumaverilGlassSurfaceOptions headerOptions() {
    LumaverilGlassSurfaceOptions o;
    o.padding = QMargins(14, 12, 16, 12);
    return o;
  }

  VrLinkPill* pill_;
  QBoxLayout* box_ = nullptr;
};

// The page body: the 3D card beside the control column (388 wide) from 900 pixels of window width,
// else above it, 2 : 3 of the height.
class VrBody : public QWidget {
 public:
  // The two parts become plain children without a layout; relayout() places them, and being
  // children they are deleted along with this widget.
  VrBody(QWidget* viewCard, QWidget* column) : viewCard_(viewCard), column_(column) {
    setObjectName(QStringLiteral("vr.body"));
    setProperty("lumaverilShadowPassThrough", true);
    viewCard_->setParent(this);
    column_->setParent(this);
  }

  // Holds the result of the last relayout(), so it is false until that has run.
  bool sideBySide() const { return sideBySide_; }

  void relayout() {
    const QWidget* top = window();
    // The limit applies to the width of the whole window, which can change without a resize of
    // this widget. That is why the page also calls relayout() from its own resize and show events.
    sideBySide_ = (top != nullptr ? top->width() : width()) >= VRTeleoperationScreen::kSideBySideWidth;
    const QRect area = rect();
    if (sideBySide_) {
      // With the stated column width of 388, an area of 1000 pixels leaves the view 1000 - 388 -
      // 14 = 598. When the area is narrower than the column, the column takes all of it and the
      // view gets 0 rather than a negative width.
      const int columnWidth = std::min(VRTeleoperationScreen::kControlColumnWidth, area.width());
      const int viewWidth = std::max(0, area.width() - columnWidth - kGap);
      viewCard_->setGeometry(area.x(), area.y(), viewWidth, area.height());
      // QRect::right() is the last pixel inside, so 1 is added to get the edge. In an area of 1000
      // from 0, right() is 999 and the column starts at 612, which leaves the gap of 14 after a
      // view of 598.
      column_->setGeometry(area.right() + 1 - columnWidth, area.y(), columnWidth, area.height());
    } else {
      const int free = std::max(0, area.height() - kGap);
      // The gap is taken off before the split. A height of 714 leaves 700, of which the view gets
      // 280 and the column, starting at 294, the other 420. The column takes the remainder, so
      // integer rounding loses no pixel.
      const int viewHeight = free * 2 / 5;
      viewCard_->setGeometry(area.x(), area.y(), area.width(), viewHeight);
      column_->setGeometry(area.x(), area.y() + viewHeight + kGap, area.width(), free - viewHeight);
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override { relayout(); }

 private:
  static constexpr int kGap = 14;
  QWidget* viewCard_;
  QWidget* column_;
  bool sideBySide_ = false;
};

// The 3D stage: the view filling it, the two chips floating over its left edge.
class VrStage : public QWidget {
 public:
  // The view and both chips are siblings placed by hand, since a layout would set them side by
  // side instead of letting the chips float over the view.
  VrStage(QWidget* view, QWidget* topChip, QWidget* bottomChip) : view_(view), top_(topChip), bottom_(bottomChip) {
    setObjectName(QStringLiteral("vr.view.stage"));
    view_->setParent(this);
    top_->setParent(this);
    bottom_->setParent(this);
  }

  // Also called at the end of the chip updates in refresh(): new texts change the chips' size
  // hints without any resize of the stage.
  void relayout() {
    view_->setGeometry(rect());
    for (QWidget* chip : {top_, bottom_}) {
      const QSize hint = chip->sizeHint();
      // A chip is never wider than the stage less both margins, and not below 0: a stage of 300
      // allows 268. The texts inside then shorten themselves.
      chip->resize(std::min(hint.width(), std::max(0, width() - 2 * kMargin)), hint.height());
    }
    top_->move(kMargin, kMargin);
    // Needs the height set in the loop above, so the resize has to come first. With a stage of 600
    // and a chip of 34 the top lies at 550, 16 pixels above the lower edge.
    bottom_->move(kMargin, height() - kMargin - bottom_->height());
    // Brings the chips above the view, which would otherwise cover them if it were stacked later.
    top_->raise();
    bottom_->raise();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { relayout(); }

 private:
  static constexpr int kMargin = 16;
  QWidget* view_;
  QWidget* top_;
  QWidget* bottom_;
};

// The connection card's icon: a check mark (connected) or an exclamation mark, on a soft disc.
class VrStatusIcon : public QWidget {
 public:
  explicit VrStatusIcon(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("vr.connection.icon"));
    // The marks in paintEvent() use fixed coordinates for this size and would sit off centre in
    // another one.
    setFixedSize(30, 30);
  }
  bool connected() const { return connected_; }
  void setConnected(bool connected) {
    // Repaints only when the state flips, as refresh() sets it on each run.
    if (connected == connected_) return;
    connected_ = connected;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    const QColor color = connected_ ? t.success : t.danger;
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(color, 0.16));
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    p.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (connected_) {
      QPainterPath check;
      check.moveTo(9.5, 15.5);
      check.lineTo(13.5, 19.5);
      check.lineTo(21, 11);
      p.drawPath(check);
    } else {
      p.drawLine(QPointF(15, 9), QPointF(15, 17));
      // The dot of the exclamation mark is a filled circle, so the pen used for the stroke above
      // is replaced by a brush.
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(15, 21.2), 1.5, 1.5);
    }
  }

 private:
  bool connected_ = false;
};

// A small Wi-Fi mark in the success colour.
class VrWifiMark : public QWidget {
 public:
  explicit VrWifiMark(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("vr.connection.wifi"));
    setFixedSize(18, 18);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The colour does not depend on a state, because the row holding this mark is only visible
    // while the headset is connected.
    paintShellGlyph(p, ShellGlyph::wifi, QRectF(rect()), lvTokens(this).success);
  }
};

// A small rounded chip with a text: the speed mode's, and the key rows' status.
class VrChip : public QWidget {
 public:
  VrChip(const QString& key, QFont font, QWidget* parent = nullptr) : QWidget(parent), font_(std::move(font)) {
    setObjectName(key);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
    // The fixed policy keeps the chip at its size hint, so it grows and shrinks with its text
    // instead of being stretched by the row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  QString text() const { return text_; }
  bool highlighted() const { return highlighted_; }
  QColor color() const { return color_; }
  // Highlighted: the colour's fill at 14 %, its outline at 42 % and text in it; else the inset
  // fill, the border colour and the secondary text colour.
  void present(const QString& text, bool highlighted, const QColor& color) {
    // All three values are compared, the colour included: after a theme change the text may be the
    // same while the colour has to be replaced.
    if (text == text_ && highlighted == highlighted_ && color == color_) return;
    text_ = text;
    highlighted_ = highlighted;
    color_ = color;
    setProperty("text", text);
    // The highlight is also published as a property beside the text, so both can be read from
    // outside without the class.
    setProperty("selected", highlighted);
    updateGeometry();
    update();
  }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font_);
    // Adds 10 pixels on each side and 4 above and below the text. A text 48.3 wide gives 49 + 20 =
    // 69.
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 20,
                 static_cast<int>(std::ceil(metrics.height())) + 8);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(highlighted_ ? withAlpha(color_, 0.42) : t.border, 1));
    p.setBrush(highlighted_ ? withAlpha(color_, 0.14) : t.inset);
    // Half the height as radius makes the ends full semicircles at any font size.
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setFont(font_);
    p.setPen(highlighted_ ? color_ : t.textSecondary);
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QFont font_;
  QString text_;
  bool highlighted_ = false;
  // A resolved colour from the caller, painted only while highlighted_ is set. It stays invalid
  // until the first present().
  QColor color_;
};

// A key badge: the key's name in a bordered box at least 58 wide.
class VrKeyBadge : public QWidget {
 public:
  VrKeyBadge(const QString& key, const QString& text, QWidget* parent = nullptr) : QWidget(parent), text_(text) {
    setObjectName(key);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
    setProperty("text", text);
    // Has to be the same font that paintEvent() uses, or the box would be measured for a different
    // text width.
    const QFontMetricsF metrics(monoFont(12, QFont::DemiBold));
    // The text's width is rounded up and given 18 pixels of padding, with 58 as the floor so that
    // short names line up. A width of 30.4 gives 31 + 18 = 49 and so 58, while 50.3 gives 69.
    setFixedSize(std::max(58, static_cast<int>(std::ceil(metrics.horizontalAdvance(text))) + 18), 28);
  }
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.controlRaised);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setFont(monoFont(12, QFont::DemiBold));
    p.setPen(t.textPrimary);
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QString text_;
};

// One row of the key-binding card: badge, action and status chip.
class VrKeyBindingRow : public QWidget {
 public:
  VrKeyBindingRow(const QString& badge, const QString& action) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(10);
    // The parts are created without names, since the row does not know its key yet; setKey() fills
    // them in.
    badge_ = new VrKeyBadge(QString(), badge);
    row->addWidget(badge_);
    action_ = new VrText(QString(), lumaverilFont(13.5, QFont::Medium), Ink::primary);
    action_->setText(action);
    // The action takes the spare width, which pushes the status chip to the right edge and makes
    // the action the part that shortens in a narrow column.
    row->addWidget(action_, 1);
    status_ = new VrChip(QString(), lumaverilFont(12, QFont::DemiBold));
    row->addWidget(status_, 0, Qt::AlignVCenter);
  }

  // Names the row and its parts after `key`.
  void setKey(const QString& key) {
    setObjectName(key);
    badge_->setObjectName(key + QStringLiteral(".badge"));
    action_->setObjectName(key + QStringLiteral(".action"));
    status_->setObjectName(key + QStringLiteral(".status"));
  }
  void present(bool highlighted, const QColor& statusColor, const QString& statusText) {
    status_->present(statusText, highlighted, statusColor);
  }
  VrChip* status() const { return status_; }
  VrKeyBadge* badge() const { return badge_; }
  VrText* action() const { return action_; }

 private:
  VrKeyBadge* badge_;
  VrText* action_;
  VrChip* status_;
};

// ---- Derived texts ---------------------------------------------------------------------------------

QString VrConnectionHint::text(bool isLoadingIp, const std::optional<QString>& localIp, int port) {
  // Loading wins over an address that is already known, so an old address is not offered while a
  // new one is being looked up.
  if (isLoadingIp) return QStringLiteral("正在获取本机地址...");
  // A missing address and one of only blanks are treated alike and both lead to the message that
  // no IP is available.
  const QString address = localIp.value_or(QString()).trimmed();
  if (!address.isEmpty()) return QStringLiteral("请在 VR 设备中连接至%1:%2").arg(address).arg(port);
  return QStringLiteral("未获取到可用 IP，请检查网络后重试");
}

QString VRTeleoperationScreen::endpointText(const std::optional<QString>& localIp, int port) {
  // Gives address, colon and port when an address is known, and the word for port with the number
  // otherwise, such as "端口 9000" for port 9000. refresh() puts the result in both the pill and the
  // connection card.
  if (localIp) return *localIp + QLatin1Char(':') + QString::number(port);
  return QStringLiteral("端口 ") + QString::number(port);
}

QString VRTeleoperationScreen::timeText(const std::optional<QDateTime>& time) {
  // The placeholder is as long as a real time, so the monospaced text does not jump when the first
  // data arrives.
  if (!time) return QStringLiteral("--:--:--");
  return time->toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString VRTeleoperationScreen::trackingLabel(bool dual, const QString& side) {
  // Dual mode wins over the side. Otherwise a value that is not the left name reads as right.
  if (dual) return QStringLiteral("双臂");
  return side == kLeft ? QStringLiteral("左侧") : QStringLiteral("右侧");
}

VrKeyBindingRow* VRTeleoperationScreen::_buildKeyBindingRow(const LumaverilThemeTokens& tokens, bool highlighted,
                                                            const QString& action, const QString& badge,
                                                            const QColor& statusColor, const QString& statusText) {
  Q_UNUSED(tokens);  // the row paints with the tokens in force when it paints
  // The new row has neither a parent nor names. The caller has to add it to a layout, which takes
  // it over, and call setKey().
  auto* row = new VrKeyBindingRow(badge, action);
  row->present(highlighted, statusColor, statusText);
  return row;
}

// ---- Speed mode ------------------------------------------------------------------------------------

VrSpeedModeSection::VrSpeedModeSection(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("vr.speed"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* title = new VrText(QStringLiteral("vr.speed.title"), lumaverilFont(14.5, lumaverilEmphasisWeight()), Ink::primary);
  title->setText(QStringLiteral("当前运动模式"));
  auto* note = new VrText(QStringLiteral("vr.speed.note"), lumaverilFont(12), Ink::muted);
  note->setText(QStringLiteral("请到关节控制页切换"));
  texts->addWidget(title);
  texts->addWidget(note);
  // The texts take the spare width so that the chip stays at the right edge.
  row->addLayout(texts, 1);
  chip_ = new VrChip(QStringLiteral("vr.speed.mode"), lumaverilFont(12.5, QFont::DemiBold));
  row->addWidget(chip_, 0, Qt::AlignVCenter);
}

void VrSpeedModeSection::setSpeedMode(const QString& mode) {
  mode_ = mode;
  // The chip gets the accent as a resolved colour, so this has to run again after a theme change
  // even when the mode is the same.
  chip_->present(_currentModeLabel(mode), true, lvTokens(this).accent);
}

QString VrSpeedModeSection::_currentModeLabel(const QString& mode) {
  if (mode == QLatin1String("sport")) return QStringLiteral("运动模式");
  if (mode == QLatin1String("safe")) return QStringLiteral("安全模式");
  // A mode other than the two above, including an empty one, is shown as normal.
  return QStringLiteral("普通模式");
}

// ---- Page ------------------------------------------------------------------------------------------

VRTeleoperationScreen::VRTeleoperationScreen(QWidget* parent)
    : VRTeleoperationScreen(platform::rootContainer(), core::VrLinkOptions{}, parent) {}

VRTeleoperationScreen::VRTeleoperationScreen(platform::ProviderContainer& container, core::VrLinkOptions options,
                                             QWidget* parent, bool liveView)
    : ShellPage(parent), container_(container), network_(options.network) {
  setObjectName(QStringLiteral("screen.vr"));
  // options is moved away here. network_ was read from it in the initialiser list, which runs
  // before this body.
  state_ = core::VRTeleoperationScreenState::create(container, std::move(options), this);
  build(liveView);
  // The order matters from here on. refresh() needs both the state and the widgets, so the
  // connections come after build(). The first refresh() fills the page before initState() starts
  // the state, and what that call changes already finds its listeners in place.
  connect(state_.get(), &core::VRTeleoperationScreenState::changed, this, [this] { refresh(); });
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { refresh(); });
  watchProviders();
  refresh();
  state_->initState();
}

VRTeleoperationScreen::~VRTeleoperationScreen() {
  // The state's disposal writes providers: nothing of this page answers any more.
  providers_->clear();
  // Without this, a change signalled during the disposal would run refresh() on a page that is
  // being destroyed.
  disconnect(state_.get(), nullptr, this, nullptr);
  // Comes last, once neither the providers nor the state can call back into the page. The
  // container still has to be alive at this point because the disposal writes to it.
  state_->dispose();
}

void VRTeleoperationScreen::build(bool liveView) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* frame = new QWidget;
  frame->setObjectName(QStringLiteral("vr.frame"));
  frame->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(16, 14, 16, 16);
  column->setSpacing(14);
  column->addWidget(buildHeader());
  body_ = new VrBody(buildViewCard(liveView), buildControlColumn());
  // The body takes all the height the header leaves.
  column->addWidget(body_, 1);
  auto* backdrop = new LumaverilStudioBackdrop(frame);
  backdrop->setObjectName(QStringLiteral("vr.backdrop"));
  outer->addWidget(backdrop);
}

QWidget* VRTeleoperationScreen::buildHeader() {
  auto* titleRow = new QWidget;
  auto* row = new QHBoxLayout(titleRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* back = new VrBackButton;
  QPointer<VRTeleoperationScreen> self(this);
  connect(back, &QAbstractButton::clicked, this, [self] {
    // Asks first whether there is a route to leave, so on a page with nothing beneath it the
    // button does nothing. The guarded pointer keeps the handler from using a page that is already
    // gone.
    if (self && PageNavigator::canPopRoute(self)) PageNavigator::maybePopRoute(self);
  });
  row->addWidget(back, 0, Qt::AlignVCenter);
  auto* title = new VrText(QStringLiteral("vr.title"), lumaverilFont(18, lumaverilStrongWeight()), Ink::primary);
  title->setText(QStringLiteral("VR 遥操作"));
  // With the horizontal hint ignored the title does not claim its full width; it takes what the
  // row leaves and ends in an ellipsis when that is too little.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title, 1, Qt::AlignVCenter);
  pill_ = new VrLinkPill;
  header_ = new VrHeader(titleRow, pill_);
  return header_;
}

QWidget* VRTeleoperationScreen::buildViewCard(bool liveView) {
  QWidget* stageContent = nullptr;
  // Without a live view a plain widget fills the stage, so the chips and the layout work the same
  // while no 3D view is created.
  if (liveView) {
    core::Arm3DViewParams params;
    params.showGizmo = false;
    params.showVrFrame = true;
    params.overlayInsets = QMarginsF(16, 60, 16, 56);
    // The view is given the page's container, so both work on the same provider values.
    params.container = &container_;
    view_ = new core::Arm3DView(params);
    view_->setObjectName(QStringLiteral("vr.view"));
    stageContent = view_;
  } else {
    stageContent = new QWidget;
    stageContent->setObjectName(QStringLiteral("vr.view.placeholder"));
  }

  // Top left: what the view is, and when the headset's data last came.
  auto* topChip = new QWidget;
  auto* topColumn = new QVBoxLayout(topChip);
  topColumn->setContentsMargins(0, 0, 0, 0);
  topColumn->setSpacing(2);
  auto* caption = new VrText(QStringLiteral("vr.view.caption"), lumaverilFont(12.5, lumaverilEmphasisWeight()), Ink::primary);
  caption->setText(QStringLiteral("3D 实时同步视口"));
  lastData_ = new VrText(QStringLiteral("vr.view.last-data"), monoFont(11.5), Ink::secondary);
  topColumn->addWidget(caption);
  topColumn->addWidget(lastData_);
  LumaverilGlassSurfaceOptions chipOptions;
  chipOptions.padding = QMargins(12, 8, 12, 8);
  chipOptions.radius = 12;
  auto* top = new LumaverilGlassSurface(topChip, chipOptions);
  top->setObjectName(QStringLiteral("vr.view.chip.top"));

  // Bottom left: which hand is tracked, whether it follows, whether its zero is set.
  auto* bottomChip = new QWidget;
  auto* line = new QHBoxLayout(bottomChip);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  const QFont chipFont = lumaverilFont(12.5, QFont::Medium);
  // Captures the font by reference, which is fine only because the lambda is used within this
  // function and not stored.
  const auto separator = [&chipFont] {
    auto* dot = new VrText(QString(), chipFont, Ink::muted);
    dot->setText(QStringLiteral("·"));
    return dot;
  };
  trackingLabel_ = new VrText(QStringLiteral("vr.view.tracking"), chipFont, Ink::primary);
  // The colours and texts chosen here hold only until the first refresh(), which sets them from
  // the providers.
  followDot_ = new LumaverilPulseDot(lvTokens(this).textMuted, 7, false);
  followDot_->setObjectName(QStringLiteral("vr.view.follow.dot"));
  followText_ = new VrText(QStringLiteral("vr.view.follow"), lumaverilFont(12.5, QFont::DemiBold), Ink::muted);
  zeroText_ = new VrText(QStringLiteral("vr.view.zero"), chipFont, Ink::secondary);
  line->addWidget(trackingLabel_);
  line->addWidget(separator());
  line->addWidget(followDot_, 0, Qt::AlignVCenter);
  line->addWidget(followText_);
  line->addWidget(separator());
  line->addWidget(zeroText_);
  auto* bottom = new LumaverilGlassSurface(bottomChip, chipOptions);
  bottom->setObjectName(QStringLiteral("vr.view.chip.bottom"));

  stage_ = new VrStage(stageContent, top, bottom);
  auto* card = new VrCard(QStringLiteral("vr.card.view"), stage_, QMargins(6, 6, 6, 6));
  card->setProperty("lumaverilShadowPassThrough", true);
  return card;
}

QWidget* VRTeleoperationScreen::buildControlColumn() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("vr.controls"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The content takes the width of the visible area, and with the horizontal bar off nothing can
  // scroll sideways. Long texts in the cards therefore have to wrap or shorten.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Clears the background of the scroll area and its content, so that the page's backdrop shows
  // between the cards.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* content = new QWidget;
  content->setProperty("lumaverilShadowPassThrough", true);
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(2, 0, 2, 8);
  cards->setSpacing(12);
  const QFont titleFont = lumaverilFont(15, lumaverilEmphasisWeight());

  // 1. The switch.
  switchRow_ = new DeviceConfigSwitchRow(QStringLiteral("vr.enable.switch"), QStringLiteral("启用 VR 遥控"),
                                         QStringLiteral("关闭将立即停止并释放控制权"), false,
                                         [this](bool on) { onSwitchChanged(on); });
  switchRow_->setObjectName(QStringLiteral("vr.enable.row"));
  QAbstractButton* toggle = switchRow_->switchButton();
  setGuiDiagnosticsRole(toggle, GuiDiagnosticsRoles::switchControl);
  toggle->setProperty("value", false);
  // Lets eventFilter() see the presses and releases on the switch so they can be recorded for
  // diagnostics.
  toggle->installEventFilter(this);
  // Under it, while a VR stop has not been confirmed by an arm: the warning and what follows.
  auto* enable = new QWidget;
  auto* enableColumn = new QVBoxLayout(enable);
  enableColumn->setContentsMargins(0, 0, 0, 0);
  enableColumn->setSpacing(6);
  enableColumn->addWidget(switchRow_);
  stopWarning_ = new VrText(QStringLiteral("vr.stop.warning"), lumaverilFont(12.5, QFont::Medium), Ink::danger, 4);
  // The size hint of a text is its full width on one line. Ignoring it lets the column set the
  // width, and the text wraps to up to four lines instead of demanding room for a whole sentence.
  // The other long texts of this column do the same.
  stopWarning_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Hidden until refresh() finds a stop that is unconfirmed, so the card has no empty space in the
  // normal case.
  stopWarning_->setVisible(false);
  enableColumn->addWidget(stopWarning_);
  stopDetail_ = new VrText(QStringLiteral("vr.stop.detail"), lumaverilFont(12), Ink::secondary, 6);
  stopDetail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  stopDetail_->setVisible(false);
  enableColumn->addWidget(stopDetail_);
  enableCard_ = new VrCard(QStringLiteral("vr.card.enable"), enable);
  cards->addWidget(enableCard_);

  // 2. The headset connection.
  auto* connection = new QWidget;
  auto* connectionRow = new QHBoxLayout(connection);
  connectionRow->setContentsMargins(0, 0, 0, 0);
  connectionRow->setSpacing(12);
  connectionIcon_ = new VrStatusIcon;
  connectionRow->addWidget(connectionIcon_, 0, Qt::AlignTop);
  auto* connectionTexts = new QVBoxLayout;
  connectionTexts->setSpacing(4);
  connectionTitle_ = new VrText(QStringLiteral("vr.connection.title"), titleFont, Ink::primary);
  connectionTexts->addWidget(connectionTitle_);
  // This row and hint_ below take turns: refresh() shows the endpoint while connected and the hint
  // on how to connect otherwise.
  endpointRow_ = new QWidget;
  auto* endpointLine = new QHBoxLayout(endpointRow_);
  endpointLine->setContentsMargins(0, 0, 0, 0);
  endpointLine->setSpacing(8);
  endpoint_ = new VrText(QStringLiteral("vr.connection.endpoint"), monoFont(12), Ink::secondary, 2);
  endpoint_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  endpointLine->addWidget(endpoint_, 1);
  endpointLine->addWidget(new VrWifiMark, 0, Qt::AlignVCenter);
  connectionTexts->addWidget(endpointRow_);
  hint_ = new VrText(QStringLiteral("vr.connection.hint"), lumaverilFont(12.5), Ink::secondary, 3);
  hint_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  connectionTexts->addWidget(hint_);
  connectionRow->addLayout(connectionTexts, 1);
  connectionCard_ = new VrCard(QStringLiteral("vr.card.connection"), connection);
  cards->addWidget(connectionCard_);

  // 3. The controlling hand.
  auto* controller = new QWidget;
  auto* controllerColumn = new QVBoxLayout(controller);
  controllerColumn->setContentsMargins(0, 0, 0, 0);
  controllerColumn->setSpacing(6);
  controllerTitle_ = new VrText(QStringLiteral("vr.controller.title"), titleFont, Ink::primary);
  controllerColumn->addWidget(controllerTitle_);
  dualLine_ = new VrText(QStringLiteral("vr.controller.dual"), lumaverilFont(12.5, QFont::Medium), Ink::accent);
  // The text is fixed; refresh() only shows or hides the line depending on dual mode.
  dualLine_->setText(QStringLiteral("左手控制左臂，右手控制右臂"));
  controllerColumn->addWidget(dualLine_);
  // The order of the segments is a contract: index 0 is left and 1 is right, and both refresh()
  // and onControllerSelected() translate by these numbers.
  selector_ = new LumaverilSegmentedControl(QStringLiteral("vr.controller.selector"),
                                            {{kLeft, QStringLiteral("左侧"), {}}, {kRight, QStringLiteral("右侧"), {}}}, 0,
                                            [this](int index) { onControllerSelected(index); });
  controllerColumn->addSpacing(4);
  controllerColumn->addWidget(selector_);
  controllerCard_ = new VrCard(QStringLiteral("vr.card.controller"), controller);
  cards->addWidget(controllerCard_);

  // 4. The speed mode.
  speed_ = new VrSpeedModeSection;
  cards->addWidget(new VrCard(QStringLiteral("vr.card.speed"), speed_));

  // 5. The key bindings.
  auto* keys = new QWidget;
  auto* keyColumn = new QVBoxLayout(keys);
  keyColumn->setContentsMargins(0, 0, 0, 0);
  keyColumn->setSpacing(8);
  auto* keysTitle = new VrText(QStringLiteral("vr.keys.title"), titleFont, Ink::primary);
  keysTitle->setText(QStringLiteral("手柄控制映射"));
  keyColumn->addWidget(keysTitle);
  // Only used for the rows' first look; refresh() presents them again with the tokens in force at
  // that time.
  const LumaverilThemeTokens& t = lvTokens(this);
  followRow_ = _buildKeyBindingRow(t, false, QStringLiteral("切换跟踪开关"), QStringLiteral("A / X"), t.textMuted,
                                   QStringLiteral("未跟踪"));
  followRow_->setKey(QStringLiteral("vr.keys.follow"));
  gripRow_ = _buildKeyBindingRow(t, false, QStringLiteral("按住记录零点并跟随"), QStringLiteral("Grip"), t.textMuted,
                                 QStringLiteral("已松开"));
  gripRow_->setKey(QStringLiteral("vr.keys.grip"));
  triggerRow_ = _buildKeyBindingRow(t, false, QStringLiteral("连续控制末端夹爪"), QStringLiteral("Trigger"), t.textMuted,
                                    QStringLiteral("待启用"));
  triggerRow_->setKey(QStringLiteral("vr.keys.trigger"));
  for (QWidget* row : {static_cast<QWidget*>(followRow_), static_cast<QWidget*>(gripRow_),
                       static_cast<QWidget*>(triggerRow_)}) {
    keyColumn->addWidget(row);
  }
  cards->addWidget(new VrCard(QStringLiteral("vr.card.keys"), keys));
  // Takes the spare height at the bottom, so the cards stay at the top at their own heights.
  cards->addStretch(1);

  scroll->setWidget(content);
  return scroll;
}

void VRTeleoperationScreen::watchProviders() {
  providers_ = new platform::ProviderListener(this);
  // Subscribes to one provider of any value type. The type is deduced from the provider, and the
  // value handed over is ignored because refresh() reads everything anew, so the order in which
  // changes arrive does not matter.
  const auto on = [this](const auto& provider) {
    using V = typename std::decay_t<decltype(provider)>::Value;
    providers_->listen(container_, provider, [this](const V&) { refresh(); });
  };
  on(core::vrActiveControllerProvider);
  on(core::vrGlobalEnabledProvider);
  // Both hands are watched whichever is active, so a change of the active controller needs no new
  // subscriptions.
  for (const QString& side : {kLeft, kRight}) {
    on(core::vrIsFollowingProvider(side));
    on(core::vrTriggerHoldProvider(side));
    on(core::vrZeroHandPoseProvider(side));
  }
  // Selects the text shown rather than the raw time. Times within one second, such as 10:15:03.120
  // and 10:15:03.870, give the same value, so a fast data stream yields at most one new value per
  // second.
  on(core::vrLastReceivedTimeProvider.select([](const std::optional<QDateTime>& time) { return timeText(time); }));
  on(core::vrClientConnectedProvider);
  on(core::vrDualArmModeProvider);
  on(core::speedModeProvider);
  on(core::connectedArmsProvider.select([](const core::BySlot<core::ArmConnection>& arms) {
    // Reduced to whether each side has an arm at all; other changes of a connection leave this
    // pair equal.
    return std::make_pair(arms.contains(core::ArmSlot::left), arms.contains(core::ArmSlot::right));
  }));
  // What the warning of an unconfirmed stop says: the arms' names and whether their state is fresh;
  // whether switching on is fenced.
  on(core::connectedArmsProvider.select([](const core::BySlot<core::ArmConnection>& arms) {
    // A slot without an arm uses a default ArmConnection, so the pair has an entry for both sides
    // and can be compared from one change to the next.
    return std::make_pair(core::armOwnName(arms.value(core::ArmSlot::left).value_or(core::ArmConnection{})),
                          core::armOwnName(arms.value(core::ArmSlot::right).value_or(core::ArmConnection{})));
  }));
  on(core::armSessionStatusBySlotProvider.select([](const core::BySlot<core::ArmSessionStatus>& statuses) {
    const auto fresh = [&](core::ArmSlot slot) {
      const core::ArmSessionStatus* status = statuses.find(slot);
      // A slot without a status counts as not fresh, and so does one in a phase other than
      // operational.
      return status != nullptr && status->phase == core::ArmConnectionPhase::operational;
    };
    return std::make_pair(fresh(core::ArmSlot::left), fresh(core::ArmSlot::right));
  }));
  on(core::activeArmSlotProvider);
  for (const core::ArmSlot slot : {core::ArmSlot::left, core::ArmSlot::right}) {
    on(core::armStopDisablePendingBySlotProvider(slot));
  }
}

// Rewrites the whole page from the current values and keeps nothing of its own between runs, so it
// can be called at any time after build() and as often as needed. Any new value shown here also
// needs a subscription in watchProviders(), or a change of it would stay invisible until something
// else triggers a run.
void VRTeleoperationScreen::refresh() {
  const LumaverilThemeTokens& t = lvTokens(this);
  const QString side = container_.read(core::vrActiveControllerProvider);
  const bool enabled = container_.read(core::vrGlobalEnabledProvider);
  // Following, grip and zero are read for the active controller's side, so these values switch
  // hands together with the selector.
  const bool following = container_.read(core::vrIsFollowingProvider(side));
  const bool held = container_.read(core::vrTriggerHoldProvider(side));
  const bool zeroed = container_.read(core::vrZeroHandPoseProvider(side)).has_value();
  const bool connected = container_.read(core::vrClientConnectedProvider);
  const bool dual = state_->_isDualArmModeActive();
  const QString endpoint = endpointText(state_->localIp(), state_->port());

  // Header.
  pill_->present(connected, (connected ? QStringLiteral("VR 已连接 · ") : QStringLiteral("VR 未连接 · ")) + endpoint);

  // 3D card chips.
  lastData_->setText(QStringLiteral("最后数据  ") + timeText(container_.read(core::vrLastReceivedTimeProvider)));
  trackingLabel_->setText(QStringLiteral("当前跟踪: ") + trackingLabel(dual, side));
  const QColor followColor = following ? t.accent : t.textMuted;
  // Compared first, as in VrLinkPill, so that unrelated refreshes leave the dot alone.
  if (followDot_->color() != followColor) followDot_->setColor(followColor);
  if (followDot_->isActive() != following) followDot_->setActive(following);
  followText_->setText(following ? QStringLiteral("跟踪中") : QStringLiteral("未跟踪"));
  followText_->setInk(following ? Ink::accent : Ink::muted);
  zeroText_->setText(zeroed ? QStringLiteral("零点已锁定") : QStringLiteral("待握持归零"));
  // Has to follow the text changes above, since the chips are sized by hand from their hints and
  // would otherwise keep the width of the old texts.
  stage_->relayout();

  // 1. The switch.
  enableCard_->setTint(enabled ? std::optional<Ink>(Ink::accent) : std::nullopt);
  // Sets the switch to the provider's value, which also takes back a flip by the user that did not
  // take effect.
  switchRow_->setOn(enabled);
  switchRow_->switchButton()->setProperty("value", enabled);
  switchRow_->setSubtitle(enabled ? QStringLiteral("已激活遥控 · 关闭将立即停止并释放控制权")
                                  : QStringLiteral("关闭将立即停止并释放控制权"));
  const bool unconfirmed = state_->stopUnconfirmed();
  stopWarning_->setVisible(unconfirmed);
  stopDetail_->setVisible(unconfirmed);
  if (unconfirmed) {
    // The slots are fetched once and passed to both texts, so the warning and its detail speak of
    // the same arms.
    const std::vector<core::ArmSlot> armSlots = state_->unconfirmedStopSlots();
    stopWarning_->setText(state_->stopWarningText(armSlots));
    stopDetail_->setText(state_->stopDetailText(armSlots));
    // Comes after the accent set above and replaces it, so an unconfirmed stop shows as danger
    // whether or not control is enabled.
    enableCard_->setTint(Ink::danger);
  }
  // Switching on is fenced while an arm it would follow waits for its stop-and-disable; off stays
  // open.
  switchRow_->switchButton()->setEnabled(enabled || !state_->startFenced());

  // 2. The connection.
  connectionCard_->setTint(connected ? Ink::success : Ink::danger);
  connectionIcon_->setConnected(connected);
  connectionTitle_->setText(connected ? QStringLiteral("VR 已连接") : QStringLiteral("VR 未连接"));
  // Shown only while connected, but kept up to date in both states so that it is right the moment
  // the row appears.
  endpoint_->setText(QStringLiteral("ws://") + endpoint + QStringLiteral(" · UDP 自动发现"));
  hint_->setText(VrConnectionHint::text(state_->isLoadingIp(), state_->localIp(), state_->port()));
  endpointRow_->setVisible(connected);
  hint_->setVisible(!connected);

  // 3. The controlling hand.
  controllerTitle_->setText(dual ? QStringLiteral("双臂控制器") : QStringLiteral("跟踪的控制器"));
  dualLine_->setVisible(dual);
  // A side that is neither name gives -1 rather than passing for left or right.
  const int current = side == kRight ? 1 : side == kLeft ? 0 : -1;
  selector_->setCurrent(current);

  // 4. The speed mode.
  speed_->setSpeedMode(container_.read(core::speedModeProvider));

  // 5. The key bindings.
  followRow_->present(following, following ? t.accent : t.textMuted,
                      following ? QStringLiteral("跟踪中") : QStringLiteral("未跟踪"));
  gripRow_->present(held, held ? t.success : t.textMuted, held ? QStringLiteral("已握持") : QStringLiteral("已松开"));
  // This row is never highlighted, so it is the wording of the chip that tells live mapping from
  // waiting.
  triggerRow_->present(false, enabled ? t.textPrimary : t.textMuted,
                       enabled ? QStringLiteral("实时映射") : QStringLiteral("待启用"));
}

bool VRTeleoperationScreen::sideBySide() const { return body_->sideBySide(); }

bool VRTeleoperationScreen::pillOnOwnLine() const { return header_->pillOnOwnLine(); }

void VRTeleoperationScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  // The body chooses its arrangement by the window's width, so it is laid out again here even if
  // its own size stays the same and it gets no resize event.
  body_->relayout();
}

void VRTeleoperationScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  // Before it is shown the page may not yet sit in its final window, so the width used for the
  // choice is read again now.
  body_->relayout();
}

void VRTeleoperationScreen::onSwitchChanged(bool on) {
  // The handler is asynchronous and is left to run by itself. Its outcome reaches the page later
  // through the watched providers and the state's signal, not through this call.
  platform::detach(state_->_onVrEnabledChanged(on), QStringLiteral("vr.switch"));
  // The switch shows the provider's value, also when the handler left it as it was.
  refresh();
}

void VRTeleoperationScreen::onControllerSelected(int index) {
  // Index 1 is right and all others count as left, matching the order of the segments.
  const QString side = index == 1 ? kRight : kLeft;
  // Choosing the side that is already active stops here, so the state is not told of a change that
  // did not happen.
  if (side == container_.read(core::vrActiveControllerProvider)) return;
  // The provider is set before the state is told, so the state's handler already finds the new
  // side there.
  container_.notifier(core::vrActiveControllerProvider).set(side);
  state_->_onActiveControllerChanged(side);
}

bool VRTeleoperationScreen::eventFilter(QObject* watched, QEvent* event) {
  if (switchRow_ != nullptr && watched == switchRow_->switchButton()) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
      // The cast is valid only because the type was checked just above; other events must not
      // reach it.
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // Converts from the button's coordinates to the row's. A press at (5, 4) in a button placed
      // at (300, 10) of the row is recorded as (305, 14).
      const QPointF inRow = switchRow_->switchButton()->mapTo(switchRow_, mouse->position());
      recordSwitchPointer(event->type() == QEvent::MouseButtonPress ? "down" : "up", inRow, mouse->buttons());
    }
  }
  // Recording does not consume the event: it goes on to the base class like all the others, so the
  // switch still reacts to the click.
  return ShellPage::eventFilter(watched, event);
}

void VRTeleoperationScreen::recordSwitchPointer(const char* phase, QPointF position, Qt::MouseButtons buttons) {
  // The function that builds the data captures by reference, so it has to be run before this call
  // returns and must not be stored.
  core::GuiDiagnostics::recordCurrent(QStringLiteral("vr_switch_pointer"), [&] {
    ordered_json data = ordered_json::object();
    data["phase"] = phase;
    data["x"] = position.x();
    data["y"] = position.y();
    // The buttons still held after the event, as a bit mask. A plain left press records 1, and its
    // release records 0 because Qt no longer counts the released button.
    data["buttons"] = static_cast<int>(buttons.toInt());
    return data;
  });
}
