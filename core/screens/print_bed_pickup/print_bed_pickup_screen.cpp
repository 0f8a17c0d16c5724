/*
 * Builds and updates a page that plans and runs the pickup of a printed part from a printer's bed,
 * with status cards, selections, action buttons and a 3D view. PrintBedPickupScreenState holds the
 * workflow; its changed signal makes refresh() rewrite the cards, while presses and choices go the
 * other way, into operations of that state. A new end effector pose takes a shorter path that asks
 * just for a scene rebuild. The cards must exist before arrange() and refresh() run, because both
 * work on their widgets. Layout switches between one and two columns by width, without rebuilding
 * a card.
 */
#include "core/screens/print_bed_pickup/print_bed_pickup_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/screens/function_panel/function_app_card.h"
#include "core/screens/page_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/responsive_helper.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

using core::PrintBedPickupScreenState;

namespace print_bed_pickup_page {

// ---- icons ---------------------------------------------------------------------------------------

enum class Glyph { printer, checkCircle, alert, mode, thermometer, bed, layers, cube, target, route, cursor,
                   health, refresh, scan, play };

// Draws in unit coordinates: `at` maps 0..1 onto a square, so one set of numbers serves the 14 px
// chips as well as the 44 px tile. Several cases hand the same square to the shared glyph painters
// instead. The painter's pen, brush and hints are saved first and restored at the end, so a caller
// can go on drawing with its own settings.
void paintGlyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  // The largest centred square that fits: a box of 20 x 14 gives a side of 14 that starts 3 to the
  // right of the box's left edge, so a glyph is never stretched.
  const QRectF b(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  const auto at = [&](double x, double y) { return QPointF(b.left() + x * s, b.top() + y * s); };
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the glyph but stops shrinking at 1.3: a 14 px glyph would get 1.26 and
  // is drawn with 1.3, one of 22.88 px gets about 2.06.
  p.setPen(QPen(color, std::max(1.3, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (glyph) {
    case Glyph::printer:
      paintFunctionGlyph(p, FunctionGlyph::printer, b, color);
      break;
    case Glyph::checkCircle:
      p.drawEllipse(b.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08));
      path.moveTo(at(0.3, 0.52));
      path.lineTo(at(0.45, 0.66));
      path.lineTo(at(0.72, 0.36));
      p.drawPath(path);
      break;
    case Glyph::alert:
      path.moveTo(at(0.5, 0.1));
      path.lineTo(at(0.92, 0.86));
      path.lineTo(at(0.08, 0.86));
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(at(0.5, 0.38), at(0.5, 0.6));
      // The round cap of the pen turns this single point into a dot as wide as the stroke.
      p.drawPoint(at(0.5, 0.74));
      break;
    case Glyph::mode:
      for (const double y : {0.28, 0.5, 0.72}) p.drawLine(at(0.12, y), at(0.88, y));
      // The brush is set after the three lines so that the knobs on them come out filled.
      p.setBrush(color);
      p.drawEllipse(at(0.34, 0.28), s * 0.07, s * 0.07);
      p.drawEllipse(at(0.66, 0.5), s * 0.07, s * 0.07);
      p.drawEllipse(at(0.44, 0.72), s * 0.07, s * 0.07);
      break;
    case Glyph::thermometer:
      p.drawRoundedRect(QRectF(at(0.42, 0.08), QSizeF(s * 0.16, s * 0.56)), s * 0.08, s * 0.08);
      p.drawEllipse(at(0.5, 0.76), s * 0.14, s * 0.14);
      break;
    case Glyph::bed:
      p.drawRect(QRectF(at(0.1, 0.56), QSizeF(s * 0.8, s * 0.14)));
      // The three heat curves gather in one path, each opened by its own moveTo, and are stroked
      // together after the loop.
      for (const double x : {0.3, 0.5, 0.7}) {
        path.moveTo(at(x, 0.44));
        path.quadTo(at(x - 0.06, 0.32), at(x, 0.2));
      }
      p.drawPath(path);
      break;
    case Glyph::layers:
      paintPageGlyph(p, PageGlyph::layers, b, color);
      break;
    case Glyph::cube:
      path.moveTo(at(0.5, 0.1));
      path.lineTo(at(0.86, 0.3));
      path.lineTo(at(0.86, 0.7));
      path.lineTo(at(0.5, 0.9));
      path.lineTo(at(0.14, 0.7));
      path.lineTo(at(0.14, 0.3));
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(at(0.14, 0.3), at(0.5, 0.5));
      p.drawLine(at(0.86, 0.3), at(0.5, 0.5));
      p.drawLine(at(0.5, 0.5), at(0.5, 0.9));
      break;
    case Glyph::target:
      paintPageGlyph(p, PageGlyph::target, b, color);
      break;
    case Glyph::route:
      p.drawEllipse(at(0.2, 0.78), s * 0.09, s * 0.09);
      p.drawEllipse(at(0.8, 0.22), s * 0.09, s * 0.09);
      path.moveTo(at(0.28, 0.74));
      path.cubicTo(at(0.9, 0.66), at(0.1, 0.34), at(0.72, 0.26));
      p.drawPath(path);
      break;
    case Glyph::cursor:
      path.moveTo(at(0.22, 0.1));
      path.lineTo(at(0.78, 0.56));
      path.lineTo(at(0.52, 0.6));
      path.lineTo(at(0.66, 0.88));
      path.lineTo(at(0.54, 0.92));
      path.lineTo(at(0.42, 0.64));
      path.lineTo(at(0.22, 0.8));
      path.closeSubpath();
      p.drawPath(path);
      break;
    case Glyph::health:
      paintPageGlyph(p, PageGlyph::health, b, color);
      break;
    case Glyph::refresh:
      paintShellGlyph(p, ShellGlyph::refresh, b, color);
      break;
    case Glyph::scan:
      paintPageGlyph(p, PageGlyph::focus, b, color);
      break;
    case Glyph::play:
      path.moveTo(at(0.3, 0.18));
      path.lineTo(at(0.8, 0.5));
      path.lineTo(at(0.3, 0.82));
      path.closeSubpath();
      // Outlined glyphs leave the brush empty; this triangle is filled as well, in the same colour
      // as its stroke.
      p.setBrush(color);
      p.drawPath(path);
      break;
  }
  p.restore();
}

// Wraps a glyph as a paint callback for the buttons. The glyph is captured by value because the
// callback is called long after this function has returned.
LumaverilIconPainter icon(Glyph glyph) {
  return [glyph](QPainter& p, const QRectF& box, const QColor& color) { paintGlyph(p, glyph, box, color); };
}

using Tone = QColor LumaverilThemeTokens::*;

// Holds a pointer to the token member rather than a colour, so each call reads the colour from the
// tokens it is given and a label can follow a change of theme.
LumaverilLabel::ColorRole pickupTokenColor(Tone member) {
  return [member](const LumaverilThemeTokens& t) { return t.*member; };
}

// A glyph on a tile tinted with the accent colour.
class IconTile : public QWidget {
 public:
  IconTile(Glyph glyph, int size) : glyph_(glyph) {
    setFixedSize(size, size);
    // Mouse events pass through the tile to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Looked up at each paint instead of being stored, so a repaint picks up the current theme's
    // accent.
    const QColor accent = lvTokens(this).accent;
    p.setPen(Qt::NoPen);
    p.setBrush(lumaverilWithAlpha(accent, 0.14));
    p.drawRoundedRect(QRectF(rect()), width() * 0.28, width() * 0.28);
    // The glyph keeps 52 % of the tile: 24 % is taken off each side, which leaves about 22.9 px in
    // a tile of 44.
    const double inset = width() * 0.24;
    paintGlyph(p, glyph_, QRectF(rect()).adjusted(inset, inset, -inset, -inset), accent);
  }

 private:
  Glyph glyph_;
};

// A small pill with an icon and a label, tinted with its colour.
class InfoChip : public QWidget {
 public:
  // The text stays empty until set() is called; the glyph and tone given here are just the
  // starting values.
  InfoChip(const QString& key, Glyph glyph, Tone tone) : glyph_(glyph), tone_(tone) {
    setObjectName(key);
    setFont(lumaverilFont(12.5, QFont::Medium));
    setFixedHeight(28);
  }
  void set(const QString& text, Glyph glyph, Tone tone) {
    // refresh() calls this for chips whose content is often the same, so an unchanged chip skips
    // the new layout and the repaint.
    if (text == text_ && glyph == glyph_ && tone == tone_) return;
    text_ = text;
    glyph_ = glyph;
    tone_ = tone;
    // The text is painted by hand, so it is also published as a property and as the accessible
    // name; without these, nothing outside the paint code could read it from the widget.
    setProperty("text", text);
    setAccessibleName(text);
    // The width hint depends on the text, so the wrapping row has to be told to measure the chip
    // again; update() alone would repaint it at the old width.
    updateGeometry();
    update();
  }
  QString text() const { return text_; }
  QColor toneColor() const { return lvTokens(this).*tone_; }
  // Left margin 10, icon 14, gap 6, the text, right margin 12: a text of 50 px gives a chip of 92
  // px. paintEvent() uses the same offsets (icon at 10, text at 30), so the two must change
  // together.
  QSize sizeHint() const override { return QSize(10 + 14 + 6 + fontMetrics().horizontalAdvance(text_) + 12, 28); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = toneColor();
    // Moved in by half a pixel so that the 1 px border lies fully inside the widget and is not cut
    // at its edges.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(lumaverilWithAlpha(c, 0.35), 1));
    p.setBrush(lumaverilWithAlpha(c, 0.12));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    paintGlyph(p, glyph_, QRectF(10, (height() - 14) / 2.0, 14, 14), c);
    p.setPen(c);
    p.setFont(font());
    p.drawText(QRectF(30, 0, width() - 30, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
  }

 private:
  QString text_;
  Glyph glyph_;
  Tone tone_;
};

// A clean-card surface: an icon tile and the title in one row, the value (at most two lines) and
// the detail (at most three lines).
class MetricCard : public LumaverilGlassSurface {
 public:
  // Static because the base class constructor needs the options before this object's own members
  // exist.
  static LumaverilGlassSurfaceOptions options() {
    LumaverilGlassSurfaceOptions o;
    o.tier = LumaverilSurfaceTier::cleanCard;
    o.padding = QMargins(14, 12, 14, 12);
    o.radius = 14;
    return o;
  }
  // The base class is given an empty widget as its content, and the rows are then laid out inside
  // it through child(). The value and detail labels start empty and are filled by set().
  MetricCard(const QString& key, Glyph glyph, const QString& title)
      : LumaverilGlassSurface(new QWidget(), options()) {
    setObjectName(key);
    auto* column = new QVBoxLayout(child());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    head->addWidget(new IconTile(glyph, 26));
    head->addWidget(new LumaverilLabel(title, lumaverilFont(12.5, QFont::Medium), LumaverilLabel::secondary()), 1);
    column->addLayout(head);
    value_ = clamped(key + QStringLiteral(".value"), lumaverilFont(16, lumaverilEmphasisWeight()),
                     LumaverilLabel::primary(), 2);
    column->addWidget(value_);
    detail_ = clamped(key + QStringLiteral(".detail"), lumaverilFont(12.5), LumaverilLabel::secondary(), 3);
    column->addWidget(detail_);
    // Takes up the spare height when a neighbour in the same grid row is taller, which keeps the
    // texts at the top.
    column->addStretch(1);
  }
  void set(const QString& value, const QString& detail) {
    // Both labels are compared first, because refresh() runs for each change of the state and a
    // new text in a wrapping label can cost a new layout.
    if (value_->text() != value) value_->setText(value);
    if (detail_->text() != detail) detail_->setText(detail);
  }

 private:
  static LumaverilLabel* clamped(const QString& key, const QFont& font, LumaverilLabel::ColorRole color, int lines) {
    auto* label = new LumaverilLabel(QString(), font, std::move(color));
    label->setObjectName(key);
    label->setWordWrap(true);
    // The line limit is a cap on the height, so a shorter text still takes less room. With a line
    // spacing of 20, two lines give 42; the extra 2 px leave some slack for the last line.
    label->setMaximumHeight(QFontMetrics(font).lineSpacing() * lines + 2);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
  }
  LumaverilLabel* value_ = nullptr;
  LumaverilLabel* detail_ = nullptr;
};

}  // namespace print_bed_pickup_page

namespace {

using namespace print_bed_pickup_page;

// Creates the button without an action: the empty callback is replaced by setAction() during
// refresh(), which knows whether the page is busy. `filled` chooses the primary look over the
// outlined one.
LumaverilDialogButton* actionButton(const QString& key, const QString& label, Glyph glyph, bool filled) {
  LumaverilDialogButton* button = nullptr;
  if (filled) {
    LumaverilDialogButtonPrimaryOptions options;
    options.icon = icon(glyph);
    button = LumaverilDialogButton::primary(label, {}, options);
  } else {
    LumaverilDialogButtonIconOptions options;
    options.icon = icon(glyph);
    button = LumaverilDialogButton::outlined(label, {}, options);
  }
  button->setObjectName(key);
  setGuiDiagnosticsRole(button, GuiDiagnosticsRoles::pushButton);
  return button;
}

// A wrapping row of buttons.
QWidget* buttonRow(std::initializer_list<QWidget*> buttons) {
  auto* row = new QWidget();
  auto* wrap = new LumaverilWrapLayout(row, 10);
  for (QWidget* button : buttons) wrap->addWidget(button);
  return row;
}

LumaverilComboBox* dropDown(const QString& key) {
  auto* box = new LumaverilComboBox();
  box->setObjectName(key);
  // The width follows the minimum contents length below instead of the longest entry, so a long
  // recipe name cannot widen the card.
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(10);
  box->setMinimumHeight(36);
  setGuiDiagnosticsRole(box, GuiDiagnosticsRoles::dropdownButton);
  return box;
}


// Takes every item out of `layout` without deleting the widgets.
void takeAll(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) delete item;
}

// Replaces the callback at each refresh. A button that may not act now is handed an empty one, so
// no action from an earlier refresh stays attached to it.
void setAction(LumaverilDialogButton* button, bool enabled, std::function<void()> action) {
  button->setOnPressed(enabled ? std::move(action) : std::function<void()>());
}

// "喷嘴 215°C": a reported temperature rounded to a whole number; "--" when it is absent or no number.
QString temperatureText(const QString& prefix, const platform::ordered_json& reported, const char* key) {
  // Anything but an object is treated like an object without the key, so both end in the "--"
  // text, as does a key that holds null or a string.
  const auto it = reported.is_object() ? reported.find(key) : reported.end();
  if (it == reported.end() || !it->is_number()) return prefix + QStringLiteral(" --");
  // Halves round away from zero: 214.5 becomes 215. A value of -0.4 rounds to -0.0, which compares
  // equal to 0.0 and is replaced by the plain zero on the next line.
  double rounded = std::round(it->get<double>());
  if (rounded == 0.0) rounded = 0.0;  // no "-0"
  return prefix + QLatin1Char(' ') + QString::number(rounded, 'f', 0) + QStringLiteral("°C");
}

}  // namespace

// ---- the page ------------------------------------------------------------------------------------

PrintBedPickupScreen::PrintBedPickupScreen(QWidget* parent) : PrintBedPickupScreen(platform::rootContainer(), parent) {}

// The order matters: the state comes first because later steps use it, then all the widgets, then
// the connections, and only then start(). With `liveView` false a plain box stands in for the 3D
// view and the rest of the page works the same.
PrintBedPickupScreen::PrintBedPickupScreen(platform::ProviderContainer& container, QWidget* parent, bool liveView)
    : ShellPage(parent), container_(container), liveView_(liveView) {
  setObjectName(QStringLiteral("screen.print-bed-pickup"));
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::pageFrame);

  state_ = new PrintBedPickupScreenState(container_, this);
  // The pointer reads null once the page is gone, so the callbacks that capture it can be called
  // late: routeActive then answers false and the back button does nothing.
  QPointer<PrintBedPickupScreen> self(this);
  state_->routeActive = [self] { return self && PageNavigator::isRouteActive(self); };

  auto* frame = new QWidget();
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header surface.
  auto* header = new QWidget();
  auto* bar = new QHBoxLayout(header);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(10);
  auto* back = new PageBackButton(QStringLiteral("pickup.back"));
  connect(back, &QAbstractButton::clicked, this, [self] {
    // The route is asked whether it can be popped first, so on a page with nothing beneath it a
    // click has no effect.
    if (self && PageNavigator::canPopRoute(self)) PageNavigator::maybePopRoute(self);
  });
  bar->addWidget(back);
  auto* title = new LumaverilLabel(QStringLiteral("打印板取件"), lumaverilFont(18, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("pickup.title"));
  bar->addWidget(title, 1);
  LumaverilGlassSurfaceOptions headerOptions;
  headerOptions.tier = LumaverilSurfaceTier::cleanCard;
  headerOptions.padding = QMargins(12, 8, 16, 8);
  headerOptions.radius = 0;
  column->addWidget(new LumaverilGlassSurface(header, headerOptions));

  // The body.
  list_ = new QScrollArea();
  list_->setObjectName(QStringLiteral("pickup.list"));
  // Makes the content as wide as the viewport; with the horizontal bar switched off, anything
  // wider could not be reached.
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->viewport()->setAutoFillBackground(false);
  // Qt calls the filter installed last first, so this page sees a wheel event before the scroll
  // area's own filter on the viewport can scroll the body.
  list_->viewport()->installEventFilter(this);
  setGuiDiagnosticsRole(list_->viewport(), GuiDiagnosticsRoles::scrollViewport);
  auto* content = new QWidget();
  body_ = new QVBoxLayout(content);
  body_->setContentsMargins(16, 14, 16, 24);
  body_->setSpacing(14);
  stageCard_ = buildStageCard();
  banner_ = buildBanner();
  summary_ = buildSummary();
  sceneCard_ = buildSceneCard();
  serviceCard_ = buildServiceCard();
  selectionCard_ = buildSelectionCard();
  readyCard_ = buildReadyCard();
  workflowCard_ = buildWorkflowCard();
  // The two columns: side by side (the controls at the left), or the summary's column above the
  // controls' column. Only the direction and the stretch change, so no card ever moves to
  // another parent.
  const auto stack = [](std::initializer_list<QWidget*> cards) {
    auto* holder = new QWidget();
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    for (QWidget* card : cards) column->addWidget(card);
    // Keeps the cards at the top of the shorter column when the other one is taller.
    column->addStretch(1);
    return holder;
  };
  columns_ = new QWidget();
  // The summary's column is added first. Right to left, that puts it on the right with the
  // controls on the left; top to bottom, the same order puts it above them. Changing the order of
  // the two addWidget() calls would turn both layouts around.
  columnsRow_ = new QBoxLayout(QBoxLayout::RightToLeft, columns_);
  columnsRow_->setContentsMargins(0, 0, 0, 0);
  columnsRow_->setSpacing(14);
  columnsRow_->addWidget(stack({summary_, sceneCard_}));
  columnsRow_->addWidget(stack({serviceCard_, selectionCard_, readyCard_, workflowCard_}));
  body_->addWidget(stageCard_);
  body_->addWidget(banner_);
  body_->addWidget(columns_);
  body_->addStretch(1);

  list_->setWidget(content);
  // Must follow setWidget(), which switches automatic background filling on for the widget it
  // receives.
  content->setAutoFillBackground(false);  // the backdrop shows through
  column->addWidget(list_, 1);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(new LumaverilStudioBackdrop(frame));

  // Connected before start(), so that a change raised while the state starts already reaches the
  // page; by now each widget that refresh() touches exists.
  connect(state_, &PrintBedPickupScreenState::changed, this, [this] { refresh(); });
  listener_ = new platform::ProviderListener(this);
  // The selected robot decides whether one-click planning is offered, and that is not part of the
  // page's own state, so it is listened to separately.
  listener_->listen(container_, core::selectedRobotProvider, [this](const auto&) { refresh(); });
  // Poses can arrive quickly and affect just the overlay frames, so they ask for a rebuild that
  // waits for the next frame instead of running a full refresh().
  listener_->listen(container_, core::activeEndEffectorPoseProvider, [this](const auto&) { sceneRebuild_.request(); });
  state_->start();
  // Needed even before the first resize: it sets the direction of the columns and the fixed height
  // of the 3D view.
  arrange();
  refresh();
}

PrintBedPickupScreen::~PrintBedPickupScreen() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (listener_ != nullptr) listener_->clear();
  // The state is a child object and is deleted later, by the base class destructor. Disposing of
  // it here lets its shutdown run while the members of this page still exist.
  state_->dispose();
}

// Null when the page was built without the live view, so callers have to check it.
core::PointCloudSceneView* PrintBedPickupScreen::sceneView() const { return scene_; }

// Mirrors the wheel rule in eventFilter(): the body gives up the wheel as long as the pointer is
// in the scene.
bool PrintBedPickupScreen::listScrolls() const { return !state_->pointerInScene(); }

// The wide layout takes precedence over the mobile check. wide_ must be up to date here, which is
// why arrange() sets it before it asks for the height.
int PrintBedPickupScreen::sceneHeight() const {
  if (wide_) return kSceneHeightWide;
  return ResponsiveHelper(this).isMobile() ? kSceneHeightMobile : kSceneHeightNarrow;
}

void PrintBedPickupScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  arrange();
}

// Watches three widgets: the viewport for the wheel, the scene's holder for the pointer, and the
// summary for its width. Only the wheel event over the scene is swallowed; the others continue to
// the base class.
bool PrintBedPickupScreen::eventFilter(QObject* watched, QEvent* event) {
  // A wheel event that a child does not accept travels up to its parents, so the view under the
  // pointer has had its turn before the viewport gets it.
  if (watched == list_->viewport() && event->type() == QEvent::Wheel) {
    // While the pointer is over the 3D view the wheel zooms the view: the body stays put.
    if (state_->pointerInScene()) return true;
  }
  if (watched == sceneHolder_) {
    // The holder is watched rather than the view inside it, so the pointer flag also works when
    // the view is replaced by the plain box.
    if (event->type() == QEvent::Enter) state_->setPointerInScene(true);
    if (event->type() == QEvent::Leave) state_->setPointerInScene(false);
  }
  // The event is not consumed, because the summary's grid still has to handle the same resize.
  if (watched == summary_ && event->type() == QEvent::Resize) arrangeSummary();
  return ShellPage::eventFilter(watched, event);
}

// Two columns (5 : 6) from the wide width on, else one; the cards themselves (and so the state
// they show) stay where they are.
void PrintBedPickupScreen::arrange() {
  const bool wide = contentsRect().width() >= kWideLayoutWidth;
  // Resizes come in streams, and the direction and stretch change just when the threshold is
  // crossed. arranged_ forces the first pass, whatever wide_ holds at that time.
  if (!arranged_ || wide != wide_) {
    arranged_ = true;
    wide_ = wide;
    columnsRow_->setDirection(wide ? QBoxLayout::RightToLeft : QBoxLayout::TopToBottom);
    // Index 0 is the summary's column and gets 6 parts, index 1 the controls' column and gets 5.
    // Of 1100 px to share, that is 600 and 500, as far as the minimum widths allow. One above the
    // other, the factors go back to 0 so that neither column claims extra height.
    columnsRow_->setStretch(0, wide ? 6 : 0);
    columnsRow_->setStretch(1, wide ? 5 : 0);
  }
  // Set outside the condition above, because in the narrow layout the height also depends on the
  // mobile check, which can change while wide_ stays the same.
  sceneHolder_->setFixedHeight(sceneHeight());
}

// Uses the summary's own width and not the page's: with two page columns the summary has just a
// share of the page, so its cards may have to stand in one column although the window is wide.
void PrintBedPickupScreen::arrangeSummary() {
  const int columns = summary_->width() >= kSummaryTwoPerRowWidth ? 2 : 1;
  if (columns == summaryColumns_) return;
  summaryColumns_ = columns;
  // A grid item cannot be moved in place, so all of them are taken out and added again; the cards
  // remain children of the summary meanwhile.
  takeAll(summaryGrid_);
  for (std::size_t i = 0; i < metrics_.size(); ++i) {
    const int index = static_cast<int>(i);
    // Filled row by row: the card at index 3 goes to row 1, column 1 with two columns, and to row
    // 3, column 0 with one.
    summaryGrid_->addWidget(metrics_[i], index / columns, index % columns);
  }
  // Covers both columns even when one is in use: a stretch left on column 1 would keep half of the
  // width reserved for an empty column.
  for (int c = 0; c < 2; ++c) summaryGrid_->setColumnStretch(c, c < columns ? 1 : 0);
}

// ---- cards ---------------------------------------------------------------------------------------

QWidget* PrintBedPickupScreen::buildStageCard() {
  auto* content = new QWidget();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  // Stays at the top when the detail beside it wraps to several lines.
  row->addWidget(new IconTile(Glyph::printer, 44), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  stageText_ = new LumaverilLabel(QString(), lumaverilFont(18, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  stageText_->setObjectName(QStringLiteral("pickup.stage"));
  texts->addWidget(stageText_);
  stageDetail_ = new LumaverilLabel(QString(), lumaverilFont(13), LumaverilLabel::secondary());
  stageDetail_->setObjectName(QStringLiteral("pickup.stage-detail"));
  stageDetail_->setWordWrap(true);
  texts->addWidget(stageDetail_);
  row->addLayout(texts, 1);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(16, 14, 16, 14);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(QStringLiteral("pickup.card.stage"));
  return surface;
}

QWidget* PrintBedPickupScreen::buildBanner() {
  // Both boxes are built once and then just shown or hidden by refresh(), which lets an error take
  // the place of a notice.
  auto* banner = new QWidget();
  banner->setObjectName(QStringLiteral("pickup.banner"));
  auto* column = new QVBoxLayout(banner);
  column->setContentsMargins(0, 0, 0, 0);
  // `box` and `text` are references to the page's members, so each call both builds a box and
  // stores the pointers that refresh() needs later.
  const auto toned = [&](const QString& key, LumaverilTone tone, LumaverilInsetBox*& box, LumaverilParagraph*& text,
                         Tone color) {
    text = new LumaverilParagraph(QString(), lumaverilFont(13.5, QFont::Medium), pickupTokenColor(color));
    text->setObjectName(key);
    LumaverilInsetBoxOptions options;
    options.tone = tone;
    box = new LumaverilInsetBox(text, options);
    column->addWidget(box);
  };
  toned(QStringLiteral("pickup.error"), LumaverilTone::danger, errorBox_, errorText_, &LumaverilThemeTokens::danger);
  toned(QStringLiteral("pickup.notice"), LumaverilTone::success, noticeBox_, noticeText_, &LumaverilThemeTokens::success);
  return banner;
}

QWidget* PrintBedPickupScreen::buildSummary() {
  auto* summary = new QWidget();
  summary->setObjectName(QStringLiteral("pickup.summary"));
  summaryGrid_ = new QGridLayout(summary);
  summaryGrid_->setContentsMargins(0, 0, 0, 0);
  summaryGrid_->setSpacing(12);
  // The order is fixed: refreshSummary() addresses the cards by index, 0 for the stage, 1 for the
  // recipe, 2 for the pose and 3 for the plan.
  metrics_ = {new MetricCard(QStringLiteral("pickup.metric.stage"), Glyph::route, QStringLiteral("当前阶段")),
              new MetricCard(QStringLiteral("pickup.metric.recipe"), Glyph::layers, QStringLiteral("工艺")),
              new MetricCard(QStringLiteral("pickup.metric.pose"), Glyph::target, QStringLiteral("位姿估计")),
              new MetricCard(QStringLiteral("pickup.metric.plan"), Glyph::cube, QStringLiteral("取件规划"))};
  // The resize events seen through this filter are what makes arrangeSummary() place the cards;
  // nothing is added to the grid here.
  summary->installEventFilter(this);
  // No real column count is 0, so the first call of arrangeSummary() always differs and fills the
  // grid.
  summaryColumns_ = 0;
  // Until the grid takes them the cards would have no parent; this gives them an owner and keeps
  // them from being windows of their own.
  for (MetricCard* metric : metrics_) metric->setParent(summary);
  return summary;
}

QWidget* PrintBedPickupScreen::buildSceneCard() {
  QVBoxLayout* column = nullptr;
  // pageCard() returns the surface and hands back the layout for the card's content through
  // `column`.
  QWidget* surface = pageCard(QStringLiteral("pickup.card.scene"), QStringLiteral("板面 3D 视图"), column);
  auto* chips = new QWidget();
  auto* wrap = new LumaverilWrapLayout(chips, 8);
  modelChip_ = new InfoChip(QStringLiteral("pickup.chip.model"), Glyph::cube, &LumaverilThemeTokens::info);
  framesChip_ = new InfoChip(QStringLiteral("pickup.chip.frames"), Glyph::target, &LumaverilThemeTokens::accent);
  auto* hint = new InfoChip(QStringLiteral("pickup.chip.hint"), Glyph::cursor, &LumaverilThemeTokens::textSecondary);
  // This text is fixed, so the chip is set once here and needs no member.
  hint->set(QStringLiteral("滚轮缩放 · 拖拽旋转"), Glyph::cursor, &LumaverilThemeTokens::textSecondary);
  wrap->addWidget(modelChip_);
  wrap->addWidget(framesChip_);
  wrap->addWidget(hint);
  column->addWidget(chips);

  sceneHolder_ = new QWidget();
  sceneHolder_->setObjectName(QStringLiteral("pickup.scene"));
  sceneHolder_->setAttribute(Qt::WA_Hover);
  sceneHolder_->installEventFilter(this);
  auto* holderLayout = new QVBoxLayout(sceneHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  // The view starts with the container and the arm model alone; refreshScene() passes the point
  // cloud paths and the overlay frames later.
  if (liveView_) {
    core::PointCloudSceneViewParams params;
    params.container = &container_;
    params.showArmModel = true;
    scene_ = new core::PointCloudSceneView(params);
    holderLayout->addWidget(scene_);
  } else {
    holderLayout->addWidget(new LumaverilInsetBox());
  }
  column->addWidget(sceneHolder_);
  return surface;
}

QWidget* PrintBedPickupScreen::buildServiceCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = pageCard(QStringLiteral("pickup.card.service"), QStringLiteral("服务状态"), column);
  checkServiceButton_ = actionButton(QStringLiteral("pickup.check-service"), QStringLiteral("检查服务"), Glyph::health, true);
  refreshCatalogsButton_ =
      actionButton(QStringLiteral("pickup.refresh-catalogs"), QStringLiteral("刷新打印机/工艺"), Glyph::refresh, false);
  column->addWidget(buttonRow({checkServiceButton_, refreshCatalogsButton_}));
  // Only the font of the mono style is used; the colour comes from the label's role, so the empty
  // colour passed here has no effect.
  healthText_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 13).font, LumaverilLabel::secondary());
  healthText_->setObjectName(QStringLiteral("pickup.health"));
  healthText_->setWordWrap(true);
  column->addWidget(healthText_);
  return surface;
}

QWidget* PrintBedPickupScreen::buildSelectionCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = pageCard(QStringLiteral("pickup.card.selection"), QStringLiteral("打印机与取件工艺"), column);
  printerBox_ = dropDown(QStringLiteral("pickup.printer"));
  // `activated` is sent for a choice by the user but not for setCurrentIndex(), so
  // refreshSelection() can move the selection without starting this operation again.
  connect(printerBox_, &QComboBox::activated, this, [this](int index) {
    // The id travels in the item's data. An item without data gives an invalid variant, which is
    // passed on as "nothing chosen" and not as an empty id.
    const QVariant id = printerBox_->itemData(index);
    // Choosing a printer is an asynchronous operation and is detached so that the slot returns at
    // once; choosing a recipe, below, is a plain call.
    platform::detach(state_->choosePrinter(id.isValid() ? std::optional<QString>(id.toString()) : std::nullopt),
                     QStringLiteral("pickup.printer"));
  });
  column->addWidget(labelledInput(QStringLiteral("打印机"), printerBox_));
  recipeBox_ = dropDown(QStringLiteral("pickup.recipe"));
  connect(recipeBox_, &QComboBox::activated, this, [this](int index) {
    const QVariant id = recipeBox_->itemData(index);
    state_->chooseRecipe(id.isValid() ? std::optional<QString>(id.toString()) : std::nullopt);
  });
  column->addWidget(labelledInput(QStringLiteral("取件工艺"), recipeBox_));
  selectionSummary_ = new LumaverilLabel(QString(), lumaverilFont(13), LumaverilLabel::secondary());
  selectionSummary_->setObjectName(QStringLiteral("pickup.selection-summary"));
  selectionSummary_->setWordWrap(true);
  column->addWidget(selectionSummary_);
  return surface;
}

QWidget* PrintBedPickupScreen::buildReadyCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = pageCard(QStringLiteral("pickup.card.ready"), QStringLiteral("打印机就绪状态"), column);
  checkReadyButton_ = actionButton(QStringLiteral("pickup.check-ready"), QStringLiteral("检查就绪"), Glyph::checkCircle, true);
  markReadyButton_ = actionButton(QStringLiteral("pickup.mark-ready"), QStringLiteral("人工 Mark Ready"), Glyph::mode, false);
  column->addWidget(buttonRow({checkReadyButton_, markReadyButton_}));
  // The chips sit in a holder of their own so that refreshReady() can hide all of them at once
  // while there is no check result.
  readyChips_ = new QWidget();
  auto* wrap = new LumaverilWrapLayout(readyChips_, 8);
  readyChip_ = new InfoChip(QStringLiteral("pickup.ready.state"), Glyph::alert, &LumaverilThemeTokens::warning);
  modeChip_ = new InfoChip(QStringLiteral("pickup.ready.mode"), Glyph::mode, &LumaverilThemeTokens::info);
  nozzleChip_ = new InfoChip(QStringLiteral("pickup.ready.nozzle"), Glyph::thermometer, &LumaverilThemeTokens::accent);
  bedChip_ = new InfoChip(QStringLiteral("pickup.ready.bed"), Glyph::bed, &LumaverilThemeTokens::accent);
  for (InfoChip* chip : {readyChip_, modeChip_, nozzleChip_, bedChip_}) wrap->addWidget(chip);
  column->addWidget(readyChips_);
  reasonsText_ = new LumaverilLabel(QString(), lumaverilFont(13), pickupTokenColor(&LumaverilThemeTokens::warning));
  reasonsText_->setObjectName(QStringLiteral("pickup.ready.reasons"));
  reasonsText_->setWordWrap(true);
  column->addWidget(reasonsText_);
  return surface;
}

QWidget* PrintBedPickupScreen::buildWorkflowCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = pageCard(QStringLiteral("pickup.card.workflow"), QStringLiteral("流程操作"), column);
  oneClickButton_ = actionButton(QStringLiteral("pickup.one-click"), QStringLiteral("一键取件规划"), Glyph::scan, true);
  executeButton_ = actionButton(QStringLiteral("pickup.execute"), QStringLiteral("执行取件"), Glyph::play, true);
  column->addWidget(buttonRow({oneClickButton_, executeButton_}));
  workflowBusy_ = new LumaverilLabel(QString(), lumaverilFont(13, QFont::Medium), pickupTokenColor(&LumaverilThemeTokens::accent));
  workflowBusy_->setObjectName(QStringLiteral("pickup.workflow-busy"));
  workflowBusy_->setWordWrap(true);
  column->addWidget(workflowBusy_);
  return surface;
}

// ---- refresh -------------------------------------------------------------------------------------

void PrintBedPickupScreen::refresh() {
  PrintBedPickupScreenState& s = *state_;
  const bool busy = s.busy();
  const QPointer<PrintBedPickupScreenState> state(state_);
  // Turns an operation of the state into a button callback. The pointer is captured by value
  // because the callback outlives this refresh, and it is tested at the press in case the state is
  // gone by then.
  const auto run = [state](QCoro::Task<void> (PrintBedPickupScreenState::*operation)()) {
    return [state, operation] {
      if (state) platform::detach(((*state).*operation)(), QStringLiteral("pickup.action"));
    };
  };
  // Taken over just while the page is busy, so a label left behind by a finished operation does
  // not replace the stage's standard text.
  const std::optional<QString> busyLabel = busy ? s.busyLabel() : std::nullopt;

  // Stage card and banner.
  stageText_->setText(s.stageText());
  // An absent label and an empty one are treated alike: both show the outline of the workflow.
  stageDetail_->setText(busyLabel && !busyLabel->isEmpty()
                            ? *busyLabel
                            : QStringLiteral("A1 样例流程：ready gate -> scan -> estimate -> pickup plan"));
  errorBox_->setVisible(s.error().has_value());
  errorText_->setText(s.error().value_or(QString()));
  // An error wins: with both present the notice keeps its text but stays hidden until the error is
  // cleared.
  noticeBox_->setVisible(!s.error() && s.notice().has_value());
  noticeText_->setText(s.notice().value_or(QString()));
  // Hidden when it has nothing to show, because an empty visible banner would still cost the body
  // one spacing of 14.
  banner_->setVisible(s.error() || s.notice());

  refreshSummary();
  // The frames with the newest pose too: a rebuild that waited for the next frame is not needed.
  sceneRebuild_.cancel();
  refreshScene();

  // Service card.
  setAction(checkServiceButton_, !busy, run(&PrintBedPickupScreenState::_refreshHealth));
  setAction(refreshCatalogsButton_, !busy, run(&PrintBedPickupScreenState::_refreshCatalogs));
  if (const auto& health = s.health()) {
    healthText_->setText(QStringLiteral("状态: ") + health->status + QStringLiteral(" · 打印机 ") +
                         QString::number(health->printerCount) + QStringLiteral(" · 工艺 ") +
                         QString::number(health->recipeCount));
  }
  // Without a health result the label keeps its last text, so hiding it is what stops an old
  // status from being shown.
  healthText_->setVisible(s.health().has_value());

  refreshSelection();
  refreshReady();

  // Workflow card.
  const bool robotSelected = container_.read(core::selectedRobotProvider).has_value();
  // Planning needs a robot as well as an idle page. The listener on the selected robot runs
  // refresh() again, so the button follows a change of robot without any change of the state.
  setAction(oneClickButton_, !busy && robotSelected, run(&PrintBedPickupScreenState::_runOneClickPlanning));
  // Whether a plan may run is decided by the state alone; here that answer is just combined with
  // the busy flag.
  setAction(executeButton_, !busy && s.planExecutable(), run(&PrintBedPickupScreenState::_executePlan));
  workflowBusy_->setText(s.busyLabel().value_or(QString()));
  workflowBusy_->setVisible(s.busyLabel().has_value());
}

void PrintBedPickupScreen::refreshSummary() {
  const PrintBedPickupScreenState& s = *state_;
  // The estimate's session is preferred, then the scan's; before either exists the card says that
  // no session was created.
  const QString session = s.poseEstimate()   ? s.poseEstimate()->sessionId
                          : s.scanResult()   ? s.scanResult()->sessionId
                                             : QStringLiteral("未创建");
  metrics_[0]->set(s.stageText(), QStringLiteral("会话 ") + session + QStringLiteral(" · ") +
                                      s.selectedPrinterId().value_or(QStringLiteral("未选择打印机")));

  if (const std::optional<core::PrintBedPickupRecipe> recipe = s._selectedRecipe()) {
    metrics_[1]->set(recipe->displayName,
                     QStringLiteral("打印件 ") + recipe->partId + QStringLiteral(" · ") + recipe->detachMode);
  } else {
    metrics_[1]->set(QStringLiteral("未选择取件工艺"), QStringLiteral("请选择打印机与工艺"));
  }

  if (const auto& estimate = s.poseEstimate()) {
    // The vector's length is not taken for granted: fewer than three numbers show as N/A. With
    // 0.31, -0.05 and 0.12 the text is "(0.310, -0.050, 0.120)".
    const std::vector<double>& t = estimate->objectPose.translationXyz;
    const QString translation = t.size() < 3 ? QStringLiteral("N/A")
                                             : QStringLiteral("(") + platform::toFixed(t[0], 3) + QStringLiteral(", ") +
                                                   platform::toFixed(t[1], 3) + QStringLiteral(", ") +
                                                   platform::toFixed(t[2], 3) + QStringLiteral(")");
    metrics_[2]->set(QStringLiteral("fitness ") + platform::toFixed(estimate->fitness, 3),
                     QStringLiteral("rmse ") + platform::toFixed(estimate->rmse, 4) + QStringLiteral(" · ") + translation);
  } else {
    metrics_[2]->set(QStringLiteral("等待估计"), QStringLiteral("一键规划将自动完成扫描与位姿估计"));
  }

  // The gripper opening is held in millimetres and shown in metres with four decimals: 82.5
  // becomes "0.0825 m".
  if (const core::PrintBedPickupPlanCandidate* candidate = s.selectedCandidate()) {
    // Reachability has three values: empty means that it was not checked, which is kept apart from
    // a checked "not reachable".
    const QString ik = !candidate->ikReachable ? QStringLiteral("未检查")
                       : *candidate->ikReachable ? QStringLiteral("可达")
                                                 : QStringLiteral("不可达");
    // A refused plan says why instead of its opening and the planner's reach.
    metrics_[3]->set(candidate->graspFrameLabel,
                     s.planRefusal().value_or(QStringLiteral("开口 ") +
                                              platform::toFixed(candidate->gripperWidthMm / 1000.0, 4) +
                                              QStringLiteral(" m · IK ") + ik));
  } else {
    metrics_[3]->set(QStringLiteral("等待规划"), QStringLiteral("自动启用就绪校验、板面区域与顶视抓取约束"));
  }
}

void PrintBedPickupScreen::refreshSelection() {
  const PrintBedPickupScreenState& s = *state_;
  const bool busy = s.busy();
  // Printers: each shows and carries its id.
  QStringList printerIds;
  if (const auto& catalog = s.printersCatalog()) {
    for (const core::PrintBedPickupPrinterProfile& printer : catalog->printers) printerIds << printer.printerId;
  }
  // The ids joined by a separator serve as a fingerprint of the list. Without the separator, "ab",
  // "c" and "a", "bc" would look the same.
  const QString printersKey = printerIds.join(QChar(0x1F));
  // The items are rebuilt just when the list differs. The count is compared too, because an empty
  // list and a list with one empty id both give an empty key.
  if (printersKey != printersShown_ || printerBox_->count() != printerIds.size()) {
    printersShown_ = printersKey;
    // Clearing and filling move the current index; the blocker keeps the box from announcing these
    // steps as changes.
    const QSignalBlocker block(printerBox_);
    printerBox_->clear();
    for (const QString& id : printerIds) printerBox_->addItem(id, id);
  }
  {
    const QSignalBlocker block(printerBox_);
    // indexOf() gives -1 for an id that is no longer in the catalogue, which clears the selection
    // just as no chosen id does. It runs on each refresh, since the choice can change while the
    // list stays the same.
    printerBox_->setCurrentIndex(s.selectedPrinterId() ? printerIds.indexOf(*s.selectedPrinterId()) : -1);
  }
  printerBox_->setEnabled(!busy);

  // Recipes: each shows its display name and carries its id.
  QStringList recipeIds;
  QStringList recipeNames;
  if (const auto& catalog = s.recipesCatalog()) {
    for (const core::PrintBedPickupRecipe& recipe : catalog->recipes) {
      recipeIds << recipe.recipeId;
      recipeNames << recipe.displayName;
    }
  }
  // The names are part of this key because they are what the box shows: a recipe renamed under the
  // same id must rebuild the items. A second separator marks where the ids end and the names
  // begin.
  const QString recipesKey = recipeIds.join(QChar(0x1F)) + QChar(0x1E) + recipeNames.join(QChar(0x1F));
  if (recipesKey != recipesShown_ || recipeBox_->count() != recipeIds.size()) {
    recipesShown_ = recipesKey;
    const QSignalBlocker block(recipeBox_);
    recipeBox_->clear();
    for (int i = 0; i < recipeIds.size(); ++i) recipeBox_->addItem(recipeNames[i], recipeIds[i]);
  }
  {
    const QSignalBlocker block(recipeBox_);
    recipeBox_->setCurrentIndex(s.selectedRecipeId() ? recipeIds.indexOf(*s.selectedRecipeId()) : -1);
  }
  recipeBox_->setEnabled(!busy);

  // Printer and recipe each add their parts on their own, so the line also works with one of them
  // chosen, and it is hidden when neither is.
  QStringList parts;
  if (const std::optional<core::PrintBedPickupPrinterProfile> printer = s._selectedPrinter()) {
    parts << printer->printerModel
          << QString::number(printer->observationPoses.size()) + QStringLiteral(" 个观察位");
  }
  if (const std::optional<core::PrintBedPickupRecipe> recipe = s._selectedRecipe()) {
    // Converted from millimetres to metres: a clearance of 3.5 is shown as "0.0035 m".
    parts << recipe->layoutMode
          << QStringLiteral("bed clearance ") + platform::toFixed(recipe->bedClearanceMm / 1000.0, 4) + QStringLiteral(" m");
  }
  selectionSummary_->setText(parts.join(QStringLiteral(" · ")));
  selectionSummary_->setVisible(!parts.isEmpty());
}

void PrintBedPickupScreen::refreshReady() {
  const PrintBedPickupScreenState& s = *state_;
  const QPointer<PrintBedPickupScreenState> state(state_);
  const bool busy = s.busy();
  setAction(checkReadyButton_, !busy, [state] {
    if (state) platform::detach(state->_checkReady(), QStringLiteral("pickup.check-ready"));
  });
  setAction(markReadyButton_, !busy, [state] {
    if (state) platform::detach(state->_markReady(), QStringLiteral("pickup.mark-ready"));
  });
  const std::optional<core::PrintBedPickupReadyCheck>& ready = s.readyCheck();
  // Without a result the chips keep their old texts and are hidden; the block below fills them
  // again when a result arrives.
  readyChips_->setVisible(ready.has_value());
  if (ready) {
    if (ready->ready) {
      readyChip_->set(QStringLiteral("Ready"), Glyph::checkCircle, &LumaverilThemeTokens::success);
    } else {
      readyChip_->set(QStringLiteral("Not Ready"), Glyph::alert, &LumaverilThemeTokens::warning);
    }
    modeChip_->set(QStringLiteral("模式 ") + ready->mode, Glyph::mode, &LumaverilThemeTokens::info);
    nozzleChip_->set(temperatureText(QStringLiteral("喷嘴"), ready->reportedState, "hotendTemperatureC"),
                     Glyph::thermometer, &LumaverilThemeTokens::accent);
    bedChip_->set(temperatureText(QStringLiteral("热床"), ready->reportedState, "bedTemperatureC"), Glyph::bed,
                  &LumaverilThemeTokens::accent);
  }
  // Depends on the list of reasons and not on the ready flag, so reasons that come with a positive
  // result are shown as well.
  const bool reasons = ready && !ready->reasons.isEmpty();
  reasonsText_->setText(reasons ? ready->reasons.join(QStringLiteral(" · ")) : QString());
  reasonsText_->setVisible(reasons);
}

void PrintBedPickupScreen::refreshScene() {
  const PrintBedPickupScreenState& s = *state_;
  // Combines the live pose of the end effector, the chosen printer, the pose estimate and the plan
  // into one list of frames. The pose is read fresh from the container, so the result is current
  // whichever path led here.
  std::vector<core::SceneFrameOverlay> frames = core::printBedPickupOverlays(
      container_.read(core::activeEndEffectorPoseProvider), s._selectedPrinter(), s.poseEstimate(), s.planResult());
  const auto& estimate = s.poseEstimate();
  // The chip speaks of a fitted model only when the estimate brought a path for one; an estimate
  // without it still counts as the bare point cloud.
  modelChip_->set(estimate && estimate->alignedModelPath ? QStringLiteral("含打印件拟合模型") : QStringLiteral("仅场景点云"),
                  Glyph::cube, &LumaverilThemeTokens::info);
  framesChip_->set(frames.empty() ? QStringLiteral("等待关键帧")
                                  : QString::number(frames.size()) + QStringLiteral(" 个关键帧"),
                   Glyph::target, &LumaverilThemeTokens::accent);
  ++overlayBuilds_;
  overlays_ = std::move(frames);
  // The chips and the stored overlays are updated before this return, so they are right on a page
  // without the live view too.
  if (!scene_) return;
  // Starts from empty parameters each time, so the paths of an earlier estimate drop out of the
  // view when the state no longer has one.
  core::PointCloudSceneViewParams params;
  params.container = &container_;
  if (estimate) {
    params.scenePath = estimate->scenePath;
    params.clusterPath = estimate->targetClusterPath;
    params.alignedModelPath = estimate->alignedModelPath;
  }
  // Uses the same order as the session text in the summary: the estimate's session, then the
  // scan's, else none. With a scan alone the key is set while the three paths stay empty.
  params.versionKey = estimate ? std::optional<QString>(estimate->sessionId)
                      : s.scanResult() ? std::optional<QString>(s.scanResult()->sessionId)
                                       : std::nullopt;
  params.overlayFrames = overlays_;
  params.showArmModel = true;
  scene_->setParams(params);
}
