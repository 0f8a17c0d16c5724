/*
 * Builds the assembly task page and keeps its widgets in step with an AssemblyTaskScreenState,
 * which holds the data and runs the operations. The constructor creates the state first, then the
 * cards that read it, then places the cards by width; user input goes to the state, and its
 * changed() signal leads back to refresh(), which rewrites the widgets from the state. The
 * end-effector pose takes a path of its own: a moved pose asks a paced rebuild for refreshPose(),
 * which renews only the key frames, the record button and the 3D view. Handlers are connected to
 * signals that only user input raises, so writing state into the widgets does not loop back into
 * the state. Teardown runs in the order provider listener, paced rebuild, state.
 */
#include "core/screens/workstation/assembly_task_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/screens/page_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/responsive_helper.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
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
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <utility>

using core::AssemblySegmentationPreset;
using core::AssemblyTaskScreenState;

namespace {

using ColorRole = LumaverilLabel::ColorRole;

// Turns a pointer to a theme token into a colour role. The token is looked up each time the role
// is called, not here, so a widget holding the role paints with the tokens in force at that
// moment.
ColorRole tokenColor(QColor LumaverilThemeTokens::*member) {
  return [member](const LumaverilThemeTokens& t) { return t.*member; };
}

// ---- icons ---------------------------------------------------------------------------------------

enum class AssemblyGlyph { flow, service, parts, actions, clusters, view, stage, pose, plan, camera, cameraPlus,
                           check };

// Draws a glyph in unit coordinates: the largest centred square of the box is taken, and at(x, y)
// maps 0..1 onto it. A box of 20 by 16 gives a 16 by 16 square shifted right by 2, so a glyph is
// never stretched. The painter's pen, brush and hints are restored at the end.
void paintAssemblyGlyph(QPainter& p, AssemblyGlyph glyph, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  const QRectF b(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  const auto at = [&](double x, double y) { return QPointF(b.left() + x * s, b.top() + y * s); };
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is 9 % of the size but at least 1.3: a glyph of 20 gets 1.8, while one of 14 would
  // get 1.26 and is raised to 1.3 so that it stays visible.
  p.setPen(QPen(color, std::max(1.3, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (glyph) {
    case AssemblyGlyph::check:
      path.moveTo(at(0.18, 0.52));
      path.lineTo(at(0.42, 0.74));
      path.lineTo(at(0.84, 0.28));
      p.drawPath(path);
      break;
    case AssemblyGlyph::flow:
    case AssemblyGlyph::stage:
      // Three dots centred at 0.18, 0.50 and 0.82 with radius 0.10. The two lines below run from
      // 0.28 to 0.40 and from 0.60 to 0.72, exactly between the dots' edges, so changing the
      // radius or the step means changing them too.
      for (int i = 0; i < 3; ++i) p.drawEllipse(at(0.18 + i * 0.32, 0.5), s * 0.1, s * 0.1);
      p.drawLine(at(0.28, 0.5), at(0.40, 0.5));
      p.drawLine(at(0.60, 0.5), at(0.72, 0.5));
      break;
    case AssemblyGlyph::service:
      path.moveTo(at(0.08, 0.55));
      path.lineTo(at(0.3, 0.55));
      path.lineTo(at(0.4, 0.3));
      path.lineTo(at(0.55, 0.78));
      path.lineTo(at(0.66, 0.5));
      path.lineTo(at(0.92, 0.5));
      p.drawPath(path);
      break;
    case AssemblyGlyph::parts:
      p.drawRect(QRectF(at(0.14, 0.3), at(0.56, 0.72)));
      p.drawRect(QRectF(at(0.44, 0.18), at(0.86, 0.6)));
      break;
    case AssemblyGlyph::actions:
      path.moveTo(at(0.3, 0.16));
      path.lineTo(at(0.8, 0.5));
      path.lineTo(at(0.3, 0.84));
      path.closeSubpath();
      p.drawPath(path);
      break;
    case AssemblyGlyph::clusters:
      // The dots are filled, not outlined, so this case swaps the pen for a brush; p.restore()
      // puts both back for the caller.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (const QPointF& dot : {at(0.22, 0.3), at(0.34, 0.22), at(0.3, 0.4), at(0.68, 0.62), at(0.8, 0.72),
                                 at(0.7, 0.8), at(0.62, 0.28)}) {
        p.drawEllipse(dot, s * 0.07, s * 0.07);
      }
      break;
    case AssemblyGlyph::view:
      path.moveTo(at(0.5, 0.1));
      path.lineTo(at(0.88, 0.3));
      path.lineTo(at(0.88, 0.72));
      path.lineTo(at(0.5, 0.92));
      path.lineTo(at(0.12, 0.72));
      path.lineTo(at(0.12, 0.3));
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(at(0.5, 0.5), at(0.5, 0.92));
      p.drawLine(at(0.5, 0.5), at(0.12, 0.3));
      p.drawLine(at(0.5, 0.5), at(0.88, 0.3));
      break;
    case AssemblyGlyph::pose:
      p.drawLine(at(0.2, 0.8), at(0.2, 0.18));
      p.drawLine(at(0.2, 0.8), at(0.82, 0.8));
      p.drawLine(at(0.2, 0.8), at(0.6, 0.42));
      break;
    case AssemblyGlyph::plan:
      p.drawEllipse(b.adjusted(s * 0.12, s * 0.12, -s * 0.12, -s * 0.12));
      p.drawEllipse(at(0.5, 0.5), s * 0.14, s * 0.14);
      break;
    case AssemblyGlyph::camera:
      paintShellGlyph(p, ShellGlyph::camera, b, color);
      break;
    case AssemblyGlyph::cameraPlus:
      // The camera gives up the top 12 % and the right 24 % of the square, which makes room for
      // the plus sign centred at (0.84, 0.20).
      paintShellGlyph(p, ShellGlyph::camera, b.adjusted(0, s * 0.12, -s * 0.24, 0), color);
      p.drawLine(at(0.84, 0.06), at(0.84, 0.34));
      p.drawLine(at(0.7, 0.2), at(0.98, 0.2));
      break;
  }
  p.restore();
}

// A fixed-size glyph for title rows and chips. It lets mouse events through to the widget beneath
// it, and it resolves its colour role on every paint, so a repaint is enough to pick up new theme
// tokens.
class GlyphBox : public QWidget {
 public:
  GlyphBox(AssemblyGlyph glyph, int size, ColorRole color) : glyph_(glyph), color_(std::move(color)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setColor(ColorRole color) {
    color_ = std::move(color);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintAssemblyGlyph(p, glyph_, QRectF(rect()), color_(lvTokens(this)));
  }

 private:
  AssemblyGlyph glyph_;
  ColorRole color_;
};

// A selectable chip: the label in the primary text colour while selected, else the secondary.
class ChoiceChip : public QAbstractButton {
 public:
  ChoiceChip(const QString& key, const QString& label) {
    setObjectName(key);
    setText(label);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(lumaverilFont(13, QFont::Medium));
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::chip);
    setProperty("selected", false);
    // The "selected" property mirrors the check state for readers outside the class. It follows
    // toggled, which also fires when refresh() calls setChecked(), whereas clicked fires only for
    // a press; that is why the actions of the chips hang on clicked. The initial value is set by
    // hand because nothing has toggled yet.
    connect(this, &QAbstractButton::toggled, this, [this](bool checked) { setProperty("selected", checked); });
  }
  // The 28 extra pixels leave 14 on each side of the centred text; the 32 pixel height gives the
  // rounded ends a radius of about 16.
  QSize sizeHint() const override { return QSize(fontMetrics().horizontalAdvance(text()) + 28, 32); }
  QColor labelColor() const { return isChecked() ? lvTokens(this).textPrimary : lvTokens(this).textSecondary; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LumaverilThemeTokens& t = lvTokens(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setOpacity(isEnabled() ? 1.0 : 0.5);
    p.setPen(QPen(isChecked() ? lumaverilWithAlpha(t.accent, 0.5) : t.border, 1));
    p.setBrush(isChecked() ? lumaverilWithAlpha(t.accent, 0.16) : t.inset);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setPen(labelColor());
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }
};

// A fixed chip: an optional icon and a label, nothing to press.
QWidget* infoChip(const QString& key, const QString& text, std::optional<AssemblyGlyph> glyph, bool muted,
                  LumaverilLabel** label = nullptr) {
  auto* content = new QWidget();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  // Icon and text share one role, so a muted chip is muted as a whole.
  const ColorRole color = muted ? LumaverilLabel::muted() : LumaverilLabel::secondary();
  if (glyph) row->addWidget(new GlyphBox(*glyph, 16, color));
  auto* shown = new LumaverilLabel(text, lumaverilFont(12.5, QFont::Medium), color);
  shown->setObjectName(key);
  row->addWidget(shown);
  // Only a caller whose chip text changes later passes `label`; the scene card keeps two of them
  // this way for refreshPose().
  if (label) *label = shown;
  LumaverilInsetBoxOptions options;
  options.padding = QMargins(10, 5, 10, 5);
  options.radius = 14;
  return new LumaverilInsetBox(content, options);
}

// A card: clean glass with a title row and a column for the content.
QWidget* card(const QString& key, const QString& title, AssemblyGlyph glyph, QVBoxLayout*& column) {
  // pageCard() sets `column` to the layout that takes the card's content, so callers may pass it
  // in as null and must add their widgets to it only after this call.
  return pageCard(key, title, column, new GlyphBox(glyph, 20, tokenColor(&LumaverilThemeTokens::accent)));
}

// A number: shown from its start without focus, the whole of it in the tool tip; named by its
// caption (labelledInput).
QLineEdit* field(const QString& key, const QString& text, Qt::InputMethodHints hints) {
  auto* edit = new LumaverilNumberField(QString(), text);
  edit->setObjectName(key);
  edit->setMinimumHeight(36);
  edit->setFont(lumaverilMonoStyle(QColor(), 13).font);
  // The hints steer input methods such as on-screen keyboards and do not validate what is typed.
  edit->setInputMethodHints(hints);
  setGuiDiagnosticsRole(edit, GuiDiagnosticsRoles::textField);
  return edit;
}

// A drop-down whose width hint comes from a minimum of eight characters instead of its longest
// entry, so a long part name or cluster line does not widen the card when the list is filled.
LumaverilComboBox* selector(const QString& key) {
  auto* box = new LumaverilComboBox();
  box->setObjectName(key);
  box->setMinimumHeight(36);
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(8);
  setGuiDiagnosticsRole(box, GuiDiagnosticsRoles::dropdownButton);
  return box;
}

// One stage badge: the label (and a check mark when complete) in the tone of its state.
class StageBadge : public QWidget {
 public:
  explicit StageBadge(const QString& label) : label_(label) {
    setObjectName(QStringLiteral("assembly.stage.badge.") + label);
    // The font has to be set before setState() below, because the badge's fixed width is measured
    // with it.
    setFont(lumaverilFont(12.5, QFont::Medium));
    setProperty("text", label);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
    setFixedHeight(28);
    setState(false, false);
  }
  void setState(bool complete, bool active) {
    // The fields already start as false and false, so the constructor's first call would return
    // here without the check for the property. That first call must go through, since it sets the
    // properties and the width.
    if (complete == complete_ && active == active_ && property("complete").isValid()) return;
    complete_ = complete;
    active_ = active;
    setProperty("complete", complete);
    setProperty("active", active);
    // The text starts at 13. Without a check mark 13 more follow it, 26 in all. With one, the mark
    // takes 14 after a gap of 4: a text 50 wide gives a badge of 94, the mark runs from 67 to 81,
    // and 13 remain on the right. paintEvent() uses the same numbers.
    setFixedWidth(fontMetrics().horizontalAdvance(label_) + (complete ? 44 : 26));
    update();
  }
  QColor toneColor() const {
    const LumaverilThemeTokens& t = lvTokens(this);
    // Complete wins over active, so a stage that is both shows the success colour and its check
    // mark.
    return complete_ ? t.success : active_ ? t.accent : t.textSecondary;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LumaverilThemeTokens& t = lvTokens(this);
    const QColor tone = toneColor();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Only a stage that is neither complete nor active takes the plain border and inset; the other
    // two states tint both from their tone.
    const bool neutral = !complete_ && !active_;
    p.setPen(QPen(neutral ? t.border : lumaverilWithAlpha(tone, 0.5), 1));
    p.setBrush(neutral ? t.inset : lumaverilWithAlpha(tone, 0.14));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setPen(tone);
    p.setFont(font());
    const double textWidth = fontMetrics().horizontalAdvance(label_);
    p.drawText(QRectF(13, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
    if (complete_) paintAssemblyGlyph(p, AssemblyGlyph::check, QRectF(17 + textWidth, 7, 14, 14), tone);
  }

 private:
  QString label_;
  bool complete_ = false;
  bool active_ = false;
};

// A summary card: icon and title, the value in bold (two lines at most), the detail (three).
QWidget* metricCard(const QString& key, AssemblyGlyph glyph, const QString& title, LumaverilLabel*& value,
                    LumaverilLabel*& detail) {
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  titleRow->addWidget(new GlyphBox(glyph, 18, tokenColor(&LumaverilThemeTokens::accent)));
  titleRow->addWidget(new LumaverilLabel(title, lumaverilFont(12.5, QFont::Medium), LumaverilLabel::secondary()), 1);
  column->addLayout(titleRow);
  value = new LumaverilLabel(QString(), lumaverilFont(16, QFont::Bold), LumaverilLabel::primary());
  value->setObjectName(key + QStringLiteral(".value"));
  value->setWordWrap(true);
  // The height cap is what limits the wrapped text to two lines: with a line spacing of 20 the
  // label may grow to 42, and further lines are cut off. The detail below is capped at three lines
  // in the same way.
  value->setMaximumHeight(QFontMetrics(value->font()).lineSpacing() * 2 + 2);
  column->addWidget(value);
  detail = new LumaverilLabel(QString(), lumaverilFont(12), LumaverilLabel::muted());
  detail->setObjectName(key + QStringLiteral(".detail"));
  detail->setWordWrap(true);
  detail->setMaximumHeight(QFontMetrics(detail->font()).lineSpacing() * 3 + 2);
  column->addWidget(detail);
  // The stretch keeps title, value and detail at the top when a taller neighbour in the same grid
  // row makes this card higher.
  column->addStretch(1);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(14, 12, 14, 12);
  options.radius = 14;
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(key);
  return surface;
}

// Takes every item out of `layout` (widgets stay alive, without a parent layout).
void emptyLayout(QLayout* layout) {
  // takeAt(0) moves the next item to the front, so the loop ends when nothing is left. A nested
  // layout is its own layout item: `inner` and `item` are the same object, and the continue keeps
  // it from being deleted twice. Deleting a widget's item leaves the widget itself alive.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QLayout* inner = item->layout()) {
      emptyLayout(inner);
      delete inner;
      continue;
    }
    delete item;
  }
}

// refresh() runs for every change of the state, so labels are written only when the text differs,
// which spares a repaint and a new layout pass.
void setText(LumaverilLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// Row -1 clears the selection. Setting the index from code does not emit activated, the signal the
// page's handlers listen to, so the state is not told about its own value.
void setSelectedRow(LumaverilComboBox* box, int row) {
  if (box->currentIndex() != row) box->setCurrentIndex(row);
}

}  // namespace

// ---- the page ------------------------------------------------------------------------------------

AssemblyTaskScreen::AssemblyTaskScreen(QWidget* parent) : AssemblyTaskScreen(platform::rootContainer(), parent) {}

// Builds the whole page in one pass, in an order that matters: the state before the cards, which
// read its stages and texts; the paced rebuild before the signals that lead to refresh(), which
// cancels it; and start() after the connections. With liveView false the scene card holds an empty
// inset box instead of the 3D view.
AssemblyTaskScreen::AssemblyTaskScreen(platform::ProviderContainer& container, QWidget* parent, bool liveView)
    : ShellPage(parent), container_(container), liveView_(liveView) {
  setObjectName(QStringLiteral("screen.assembly"));
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::pageFrame);

  state_ = new AssemblyTaskScreenState(container_, this);
  // The callbacks hold the page through a QPointer, which turns null once the page is destroyed,
  // so a late call finds no page instead of a dangling one.
  QPointer<AssemblyTaskScreen> self(this);
  state_->routeActive = [self] { return self && PageNavigator::isRouteActive(self); };

  auto* page = new QWidget();
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(10);

  // Header.
  auto* header = new QWidget();
  auto* bar = new QHBoxLayout(header);
  bar->setContentsMargins(16, 0, 16, 0);
  bar->setSpacing(10);
  auto* back = new PageBackButton(QStringLiteral("assembly.back"));
  connect(back, &QAbstractButton::clicked, this, [self] {
    // The page leaves only if the navigator reports that this route can be popped; otherwise the
    // press does nothing.
    if (self && PageNavigator::canPopRoute(self)) PageNavigator::maybePopRoute(self);
  });
  bar->addWidget(back);
  auto* title = new LumaverilLabel(QStringLiteral("工件装配"), lumaverilFont(18, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("assembly.title"));
  bar->addWidget(title, 1);
  column->addWidget(header);

  // Body.
  body_ = new QScrollArea();
  body_->setObjectName(QStringLiteral("assembly.body"));
  body_->setWidgetResizable(true);
  body_->setFrameShape(QFrame::NoFrame);
  body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body_->viewport()->setAutoFillBackground(false);
  // Two filters with different jobs: the viewport's sees wheel events before the scroll area acts
  // on them, and the one on the area itself sees its resizes.
  body_->viewport()->installEventFilter(this);
  body_->installEventFilter(this);  // its width chooses the layout
  setGuiDiagnosticsRole(body_->viewport(), GuiDiagnosticsRoles::scrollViewport);
  content_ = new QWidget();
  content_->setAutoFillBackground(false);
  contentColumn_ = new QVBoxLayout(content_);
  contentColumn_->setContentsMargins(16, 4, 16, 24);
  contentColumn_->setSpacing(14);

  stageStrip_ = buildStageStrip();
  LumaverilInsetBoxOptions errorOptions;
  errorOptions.tone = LumaverilTone::danger;
  errorText_ = new LumaverilParagraph(QString(), lumaverilFont(13.5), tokenColor(&LumaverilThemeTokens::danger));
  errorText_->setObjectName(QStringLiteral("assembly.banner.error.text"));
  errorBanner_ = new LumaverilInsetBox(errorText_, errorOptions);
  errorBanner_->setObjectName(QStringLiteral("assembly.banner.error"));
  LumaverilInsetBoxOptions noticeOptions;
  noticeOptions.tone = LumaverilTone::success;
  noticeText_ = new LumaverilParagraph(QString(), lumaverilFont(13.5), tokenColor(&LumaverilThemeTokens::success));
  noticeText_->setObjectName(QStringLiteral("assembly.banner.notice.text"));
  noticeBanner_ = new LumaverilInsetBox(noticeText_, noticeOptions);
  noticeBanner_->setObjectName(QStringLiteral("assembly.banner.notice"));
  serviceCard_ = buildServiceCard();
  partsCard_ = buildPartsCard();
  workflowCard_ = buildWorkflowCard();
  clustersCard_ = buildClustersCard();
  summary_ = buildSummaryGrid();
  sceneCard_ = buildSceneCard();

  body_->setWidget(content_);
  // QScrollArea::setWidget() switches autoFillBackground on for the widget it takes, so the
  // setting made when content_ was created has to be repeated after that call.
  content_->setAutoFillBackground(false);  // the backdrop shows through
  column->addWidget(body_, 1);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(new LumaverilStudioBackdrop(page));

  // Pose changes can arrive with every state frame. They go through this paced rebuild, so several
  // requests may end in one refreshPose(), while refresh() calls refreshPose() directly.
  poseRebuild_ = std::make_unique<core::FramePacedRebuild>([this] { refreshPose(); });
  connect(state_, &AssemblyTaskScreenState::changed, this, [this] { refresh(); });
  listener_ = new platform::ProviderListener(this);
  // The scan and one-click buttons depend on whether a robot is selected, and the state's own
  // signal is not relied on for that, so the page listens to the selection itself.
  listener_->listen(container_, core::selectedRobotProvider, [this](const auto&) { refresh(); });
  // Every state frame renews the pose; only a pose that moved asks for new frames, and only while
  // the page is shown (a page under another one draws nothing: it catches up when shown again).
  listener_->listen(container_, core::activeEndEffectorPoseProvider, [this](const std::optional<core::Pose>& pose) {
    // shownPose_ is what refreshPose() last drew. A frame that repeats the same pose, as with an
    // arm at rest, ends here and costs no new overlays.
    if (pose == shownPose_) return;
    if (!isVisible()) {
      poseMovedWhileHidden_ = true;
      return;
    }
    poseRebuild_->request();
  });
  // Started only now, so that a changed() emitted during the start already finds its handler.
  state_->start();
  arrange();
  refresh();
}

AssemblyTaskScreen::~AssemblyTaskScreen() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (listener_ != nullptr) listener_->clear();
  // The rebuild holds a callback into this page, so it goes before the state is disposed and
  // before the members it would touch are destroyed.
  poseRebuild_.reset();
  state_->dispose();
}

// Catches up on a pose that moved while the page was hidden. std::exchange reads and clears the
// flag in one step, so an ordinary show does nothing. The pose is compared again because it may
// have returned to the drawn one, or a refresh() may have drawn it meanwhile; in both cases no
// rebuild is needed.
void AssemblyTaskScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!std::exchange(poseMovedWhileHidden_, false)) return;
  if (currentPose() != shownPose_) poseRebuild_->request();
}

int AssemblyTaskScreen::sceneHeight() const { return sceneHolder_->height(); }

core::PointCloudSceneView* AssemblyTaskScreen::sceneView() const { return scene_; }

bool AssemblyTaskScreen::bodyScrolls() const { return !state_->pointerInScene(); }

// Reads the provider afresh on each call and keeps nothing; the result is empty while there is no
// active end-effector pose. shownPose_ is the remembered counterpart.
std::optional<core::Pose> AssemblyTaskScreen::currentPose() const {
  return container_.read(core::activeEndEffectorPoseProvider);
}

// Serves four watched widgets. Only the wheel case returns true and so swallows its event; enter,
// leave and resize events are acted on and then passed on, because the widgets still need them.
bool AssemblyTaskScreen::eventFilter(QObject* watched, QEvent* event) {
  // While the pointer is over the 3D view the wheel zooms the scene: the body stays put.
  if (watched == body_->viewport() && event->type() == QEvent::Wheel && state_->pointerInScene()) return true;
  if (watched == sceneHolder_) {
    // Enter and leave of the holder set the flag that the wheel rule above and bodyScrolls() read.
    // It lives in the state, so both see the same value.
    if (event->type() == QEvent::Enter) state_->setPointerInScene(true);
    if (event->type() == QEvent::Leave) state_->setPointerInScene(false);
  }
  if (watched == summary_ && event->type() == QEvent::Resize) arrangeSummary();
  if (watched == body_ && event->type() == QEvent::Resize) arrange();
  return ShellPage::eventFilter(watched, event);
}

// ---- cards ---------------------------------------------------------------------------------------

QWidget* AssemblyTaskScreen::buildStageStrip() {
  auto* content = new QWidget();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  row->addWidget(new GlyphBox(AssemblyGlyph::stage, 28, tokenColor(&LumaverilThemeTokens::accent)), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  stageTitle_ = new LumaverilLabel(QString(), lumaverilFont(20, QFont::Bold), LumaverilLabel::primary());
  stageTitle_->setObjectName(QStringLiteral("assembly.stage.title"));
  texts->addWidget(stageTitle_);
  stageHint_ = new LumaverilLabel(QString(), lumaverilFont(13), LumaverilLabel::secondary());
  stageHint_->setObjectName(QStringLiteral("assembly.stage.hint"));
  stageHint_->setWordWrap(true);
  texts->addWidget(stageHint_);
  auto* badges = new QWidget();
  auto* wrap = new LumaverilWrapLayout(badges, 8);
  // The badges are made once, in the order of stages(). Later only their complete and active flags
  // change, matched by index in refreshStages(), so the state has to keep the order and the labels
  // stable.
  for (const core::AssemblyStageBadge& stage : state_->stages()) {
    auto* badge = new StageBadge(stage.label);
    badges_.push_back(badge);
    wrap->addWidget(badge);
  }
  texts->addWidget(badges);
  row->addLayout(texts, 1);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(18, 16, 18, 16);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(QStringLiteral("assembly.stage"));
  return surface;
}

QWidget* AssemblyTaskScreen::buildServiceCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("assembly.card.service"), QStringLiteral("服务状态"), AssemblyGlyph::service, column);
  QPointer<AssemblyTaskScreenState> state(state_);
  auto* buttons = new QWidget();
  auto* wrap = new LumaverilWrapLayout(buttons, 8);
  // Both buttons start with an empty action. refresh() gives them their operation, and takes it
  // away again while the state is busy.
  checkButton_ = LumaverilDialogButton::primary(QStringLiteral("检查服务"), {}, {.key = QStringLiteral("assembly.check-service")});
  catalogButton_ = LumaverilDialogButton::outlined(QStringLiteral("刷新工件/工序"), {},
                                                   {.key = QStringLiteral("assembly.refresh-catalogs")});
  wrap->addWidget(checkButton_);
  wrap->addWidget(catalogButton_);
  column->addWidget(buttons);
  healthStatus_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::secondary());
  healthStatus_->setObjectName(QStringLiteral("assembly.health.status"));
  healthStatus_->setWordWrap(true);
  column->addWidget(healthStatus_);
  healthSources_ = new LumaverilLabel(QString(), lumaverilFont(12.5), LumaverilLabel::secondary());
  healthSources_->setObjectName(QStringLiteral("assembly.health.sources"));
  healthSources_->setWordWrap(true);
  column->addWidget(healthSources_);
  column->addStretch(1);
  return surface;
}

QWidget* AssemblyTaskScreen::buildPartsCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("assembly.card.parts"), QStringLiteral("工件与工序"), AssemblyGlyph::parts, column);
  partBox_ = selector(QStringLiteral("assembly.part"));
  processBox_ = selector(QStringLiteral("assembly.process"));
  column->addWidget(labelledInput(QStringLiteral("工件"), partBox_));
  column->addWidget(labelledInput(QStringLiteral("工序"), processBox_));
  QPointer<AssemblyTaskScreenState> state(state_);
  // activated reports a choice made by the user, not a row set by refreshSelectors(). It also
  // fires when the current entry is chosen again, so the state may be handed the part it already
  // has. The row's item data is the part id; the operation is a coroutine and is detached because
  // a slot cannot await it.
  connect(partBox_, qOverload<int>(&QComboBox::activated), this, [this, state](int row) {
    if (!state || row < 0) return;
    platform::detach(state->_handlePartChanged(partBox_->itemData(row).toString()), QStringLiteral("assembly.part"));
  });
  connect(processBox_, qOverload<int>(&QComboBox::activated), this, [this, state](int row) {
    if (state && row >= 0) state->_handleProcessChanged(processBox_->itemData(row).toString());
  });
  auto* chips = new QWidget();
  auto* wrap = new LumaverilWrapLayout(chips, 8);
  wrap->addWidget(infoChip(QStringLiteral("assembly.chip.wrist"), QStringLiteral("wrist"), AssemblyGlyph::camera, false));
  wrap->addWidget(infoChip(QStringLiteral("assembly.chip.fixed"), QStringLiteral("fixed 预留"), AssemblyGlyph::cameraPlus, true));
  column->addWidget(chips);
  partSummary_ = new LumaverilLabel(QString(), lumaverilFont(12.5), LumaverilLabel::secondary());
  partSummary_->setObjectName(QStringLiteral("assembly.part-summary"));
  partSummary_->setWordWrap(true);
  // Limits the wrapped summary to two lines, so the card's height stays bounded whatever the text.
  partSummary_->setMaximumHeight(QFontMetrics(partSummary_->font()).lineSpacing() * 2 + 2);
  column->addWidget(partSummary_);
  // The text never changes; refresh() only shows the label while the state holds a recorded place
  // pose.
  placeRecorded_ = new LumaverilLabel(QStringLiteral("已记录当前末端为装配位姿"), lumaverilFont(12.5, QFont::Medium),
                                      tokenColor(&LumaverilThemeTokens::success));
  placeRecorded_->setObjectName(QStringLiteral("assembly.place-recorded"));
  column->addWidget(placeRecorded_);
  column->addStretch(1);
  return surface;
}

QWidget* AssemblyTaskScreen::buildWorkflowCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("assembly.card.workflow"), QStringLiteral("流程操作"), AssemblyGlyph::actions, column);
  QPointer<AssemblyTaskScreenState> state(state_);
  const Qt::InputMethodHints decimal = Qt::ImhFormattedNumbersOnly;
  // The fields start with the state's texts and hand every edit back as raw text. They use
  // textEdited, which setText() does not emit, so refresh() can write into a field without the
  // value returning as user input.
  countField_ = field(QStringLiteral("assembly.capture-count"), state_->captureCountText(), Qt::ImhDigitsOnly);
  intervalField_ = field(QStringLiteral("assembly.interval"), state_->intervalText(), decimal);
  settleField_ = field(QStringLiteral("assembly.settle"), state_->settleText(), decimal);
  voxelField_ = field(QStringLiteral("assembly.voxel"), state_->voxelText(), decimal);
  connect(countField_, &QLineEdit::textEdited, this, [state](const QString& t) { if (state) state->setCaptureCountText(t); });
  connect(intervalField_, &QLineEdit::textEdited, this, [state](const QString& t) { if (state) state->setIntervalText(t); });
  connect(settleField_, &QLineEdit::textEdited, this, [state](const QString& t) { if (state) state->setSettleText(t); });
  connect(voxelField_, &QLineEdit::textEdited, this, [this, state](const QString& t) {
    if (!state) return;
    state->setVoxelText(t);
    refresh();  // the preset chips follow the text
  });
  auto* inputs = new QWidget();
  auto* grid = new QGridLayout(inputs);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  grid->addWidget(labelledInput(QStringLiteral("帧数"), countField_), 0, 0);
  grid->addWidget(labelledInput(QStringLiteral("间隔(s)"), intervalField_), 0, 1);
  grid->addWidget(labelledInput(QStringLiteral("预等待(s)"), settleField_), 1, 0);
  grid->addWidget(labelledInput(QStringLiteral("体素(m)"), voxelField_), 1, 1);
  column->addWidget(inputs);

  auto* chips = new QWidget();
  auto* chipWrap = new LumaverilWrapLayout(chips, 8);
  // This table runs parallel to assemblySegmentationPresets() and to presetChips_: entry i of each
  // belongs to the same preset. A preset added or moved there needs its key changed here, and
  // refresh() checks the chips by the same index.
  static const char* const kPresetKeys[] = {"fast", "standard", "fine"};
  for (std::size_t i = 0; i < core::assemblySegmentationPresets().size(); ++i) {
    const core::AssemblySegmentationPresetInfo& info = core::assemblySegmentationPresets()[i];
    auto* chip = new ChoiceChip(QStringLiteral("assembly.preset.") + QLatin1String(kPresetKeys[i]),
                                info.label + QLatin1Char(' ') + platform::toFixed(info.voxelSize, 3));
    // The preset is copied out so that the handler captures the value itself and not the loop's
    // reference.
    const AssemblySegmentationPreset preset = info.preset;
    connect(chip, &QAbstractButton::clicked, this, [state, preset] {
      if (state) state->_applySegmentationPreset(preset);
    });
    presetChips_[i] = chip;
    chipWrap->addWidget(chip);
  }
  tableChip_ = new ChoiceChip(QStringLiteral("assembly.remove-table"), QStringLiteral("去桌面"));
  // A press has already flipped the chip when clicked arrives, so `checked` is the new choice and
  // not the old one.
  connect(tableChip_, &QAbstractButton::clicked, this, [state](bool checked) {
    if (state) state->setRemoveTablePlane(checked);
  });
  chipWrap->addWidget(tableChip_);
  column->addWidget(chips);

  auto* buttons = new QWidget();
  auto* wrap = new LumaverilWrapLayout(buttons, 8);
  const auto filled = [](const char* label, const char* key) {
    return LumaverilDialogButton::primary(QString::fromUtf8(label), {}, {.key = QString::fromUtf8(key)});
  };
  // The buttons are added in working order. Apart from the one-click run, the recording of the
  // place pose and the execution, each step needs the result of the one before it; refresh()
  // applies these conditions.
  oneClickButton_ = filled("一键规划", "assembly.one-click");
  scanButton_ = filled("扫描", "assembly.scan");
  reconstructButton_ = filled("重建", "assembly.reconstruct");
  segmentButton_ = filled("分割", "assembly.segment");
  estimateButton_ = filled("位姿估计", "assembly.estimate");
  planButton_ = filled("装配规划", "assembly.plan");
  recordButton_ = LumaverilDialogButton::outlined(QStringLiteral("记录安装点"), {}, {.key = QStringLiteral("assembly.record-place")});
  executeButton_ = LumaverilDialogButton::outlined(QStringLiteral("执行"), {}, {.key = QStringLiteral("assembly.execute")});
  for (QWidget* button : {static_cast<QWidget*>(oneClickButton_), static_cast<QWidget*>(scanButton_),
                          static_cast<QWidget*>(reconstructButton_), static_cast<QWidget*>(segmentButton_),
                          static_cast<QWidget*>(estimateButton_), static_cast<QWidget*>(planButton_),
                          static_cast<QWidget*>(recordButton_), static_cast<QWidget*>(executeButton_)}) {
    wrap->addWidget(button);
  }
  column->addWidget(buttons);
  busyLabel_ = new LumaverilLabel(QString(), lumaverilFont(12.5), LumaverilLabel::muted());
  busyLabel_->setObjectName(QStringLiteral("assembly.busy-label"));
  busyLabel_->setWordWrap(true);
  column->addWidget(busyLabel_);
  return surface;
}

QWidget* AssemblyTaskScreen::buildClustersCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("assembly.card.clusters"), QStringLiteral("分割聚类"), AssemblyGlyph::clusters, column);
  clusterBox_ = selector(QStringLiteral("assembly.cluster"));
  QPointer<AssemblyTaskScreenState> state(state_);
  connect(clusterBox_, qOverload<int>(&QComboBox::activated), this, [this, state](int row) {
    // An entry carries the cluster's rank and the state is told that rank. The row is only a
    // position in the list and must not be used in its place.
    if (state && row >= 0) state->_handleClusterChanged(clusterBox_->itemData(row).toLongLong());
  });
  column->addWidget(labelledInput(QStringLiteral("目标聚类"), clusterBox_));
  clusterDetail_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::secondary());
  clusterDetail_->setObjectName(QStringLiteral("assembly.cluster-detail"));
  column->addWidget(clusterDetail_);
  clustersEmpty_ = new LumaverilLabel(QStringLiteral("分割后在此显示可用聚类。"), lumaverilFont(13), LumaverilLabel::muted());
  clustersEmpty_->setObjectName(QStringLiteral("assembly.clusters-empty"));
  column->addWidget(clustersEmpty_);
  return surface;
}

QWidget* AssemblyTaskScreen::buildSummaryGrid() {
  auto* grid = new QWidget();
  grid->setObjectName(QStringLiteral("assembly.summary"));
  summaryGrid_ = new QGridLayout(grid);
  summaryGrid_->setContentsMargins(0, 0, 0, 0);
  summaryGrid_->setSpacing(12);
  // The order fixes the indexes: 0 stage, 1 part, 2 estimate, 3 plan. refreshSummary() writes to
  // metricValues_ and metricDetails_ by these numbers, so reordering the table means changing it
  // as well.
  const std::array<std::tuple<const char*, AssemblyGlyph, const char*>, 4> cards{{
      {"stage", AssemblyGlyph::flow, "当前阶段"},
      {"part", AssemblyGlyph::parts, "工件与工序"},
      {"estimate", AssemblyGlyph::pose, "位姿估计"},
      {"plan", AssemblyGlyph::plan, "装配规划"},
  }};
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto& [key, glyph, title] = cards[i];
    metrics_[i] = metricCard(QStringLiteral("assembly.metric.") + QLatin1String(key), glyph, QString::fromUtf8(title),
                             metricValues_[i], metricDetails_[i]);
  }
  // The cards are created here but not placed. Their column count depends on the grid's width, so
  // arrangeSummary() places them when the filter reports a resize.
  grid->installEventFilter(this);
  return grid;
}

QWidget* AssemblyTaskScreen::buildSceneCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("assembly.card.scene"), QStringLiteral("装配 3D 视图"), AssemblyGlyph::view, column);
  auto* chips = new QWidget();
  auto* wrap = new LumaverilWrapLayout(chips, 8);
  wrap->addWidget(infoChip(QStringLiteral("assembly.scene.model-chip"), QString(), std::nullopt, false, &modelChip_));
  wrap->addWidget(infoChip(QStringLiteral("assembly.scene.frames-chip"), QString(), std::nullopt, false, &framesChip_));
  wrap->addWidget(infoChip(QStringLiteral("assembly.scene.hint-chip"), QStringLiteral("滚轮缩放 · 拖拽旋转"), std::nullopt, true));
  column->addWidget(chips);
  sceneHolder_ = new QWidget();
  sceneHolder_->setObjectName(QStringLiteral("assembly.scene"));
  // A starting height only; arrange() chooses the final one from the layout.
  sceneHolder_->setFixedHeight(kNarrowSceneHeight);
  sceneHolder_->setAttribute(Qt::WA_Hover);
  sceneHolder_->installEventFilter(this);
  auto* holderLayout = new QVBoxLayout(sceneHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  // scene_ is set only in this branch, which is why refreshPose() tests it before use. The first
  // parameters hold just the container and the arm model; the paths and overlays follow with the
  // first refreshPose().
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

// ---- layout --------------------------------------------------------------------------------------

void AssemblyTaskScreen::arrange() {
  // Chooses between two columns and one, and moves the existing cards into the new arrangement
  // instead of building them again, so their contents and connections survive.
  const bool wide = body_->width() >= kWideLayoutWidth;
  const bool mobile = ResponsiveHelper(this).isMobile();
  // A resize arrives for every step of a window drag. As long as neither the wide nor the mobile
  // choice changes, nothing is moved; the first call always passes because nothing is arranged
  // yet.
  if (arranged_ && wide == wide_ && mobile == mobile_) return;
  arranged_ = true;
  wide_ = wide;
  mobile_ = mobile;
  // Wide is tested first, so a body that is wide enough gets the wide height even if the helper
  // reports mobile.
  sceneHolder_->setFixedHeight(wide ? kWideSceneHeight : mobile ? kMobileSceneHeight : kNarrowSceneHeight);

  // Every card leaves its place first (the old rows go with their layouts).
  const std::vector<QWidget*> cards{stageStrip_, errorBanner_, noticeBanner_, serviceCard_, partsCard_,
                                    workflowCard_, clustersCard_, summary_, sceneCard_};
  // The cards must return to content_ before the old holder goes, since deleting a widget deletes
  // its children and would take them along.
  for (QWidget* widget : cards) widget->setParent(content_);
  emptyLayout(contentColumn_);
  // Finds the column holder of an earlier wide layout by its marker property. deleteLater() is
  // used because a direct delete would change the list of children while this loop walks over it.
  for (QObject* child : content_->children()) {
    auto* holder = qobject_cast<QWidget*>(child);
    if (holder && holder->property("assemblyHolder").toBool()) holder->deleteLater();
  }
  const auto holder = [&] {
    auto* widget = new QWidget(content_);
    widget->setProperty("assemblyHolder", true);
    return widget;
  };

  contentColumn_->addWidget(stageStrip_);
  contentColumn_->addWidget(errorBanner_);
  contentColumn_->addWidget(noticeBanner_);
  if (wide) {
    QWidget* columns = holder();
    auto* row = new QHBoxLayout(columns);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* left = new QVBoxLayout();
    left->setSpacing(14);
    auto* pair = new QHBoxLayout();
    pair->setSpacing(14);
    pair->addWidget(serviceCard_, 1);
    pair->addWidget(partsCard_, 1);
    left->addLayout(pair);
    left->addWidget(workflowCard_);
    left->addWidget(clustersCard_);
    left->addStretch(1);
    auto* right = new QVBoxLayout();
    right->setSpacing(14);
    right->addWidget(summary_);
    right->addWidget(sceneCard_);
    right->addStretch(1);
    // Spare width is shared 5 to 6 between controls and results: of 1100 pixels, 500 go left and
    // 600 right, as far as the cards' minimum sizes allow.
    row->addLayout(left, 5);
    row->addLayout(right, 6);
    contentColumn_->addWidget(columns);
  } else {
    // In one column the summary and the 3D view come first and the controls below them, unlike the
    // wide layout, which starts with the controls.
    for (QWidget* widget : {summary_, sceneCard_, serviceCard_, partsCard_, workflowCard_, clustersCard_}) {
      contentColumn_->addWidget(widget);
    }
  }
  contentColumn_->addStretch(1);
  // Moving a widget to another parent hides it, so every card is shown again. That includes both
  // banners even if they have nothing to say; the refresh() that follows sets their visibility
  // from the state, so it must stay after this loop.
  for (QWidget* widget : cards) widget->show();
  refresh();
}

// Places the four cards by index: with two columns they land at (0,0), (0,1), (1,0) and (1,1),
// with one column in rows 0 to 3. It returns early while the column count stays the same, since it
// runs on every resize of the grid.
void AssemblyTaskScreen::arrangeSummary() {
  const int columns = summary_->width() < kSummaryTwoColumnWidth ? 1 : 2;
  if (columns == summaryColumns_) return;
  summaryColumns_ = columns;
  for (QWidget* metric : metrics_) summaryGrid_->removeWidget(metric);
  for (int i = 0; i < 4; ++i) summaryGrid_->addWidget(metrics_[i], i / columns, i % columns);
  // Both columns are set each time. After a change from two to one, the second must fall back to
  // stretch 0, or it would still claim half of the width while empty.
  for (int c = 0; c < 2; ++c) summaryGrid_->setColumnStretch(c, c < columns ? 1 : 0);
}

// ---- refresh -------------------------------------------------------------------------------------

void AssemblyTaskScreen::refresh() {
  // Of the cards' widgets tested here, one belongs to the first card built and one to the last, so
  // a call arriving before the cards are complete does nothing.
  if (!stageTitle_ || !sceneHolder_) return;
  ++refreshCount_;
  AssemblyTaskScreenState& s = *state_;
  const bool busy = s.busy();
  const bool hasRobot = container_.read(core::selectedRobotProvider).has_value();
  QPointer<AssemblyTaskScreenState> state(state_);
  // Makes a button action from a state operation. The pointer is tested when the button is
  // pressed, not when the action is made, and the coroutine runs detached under the given name.
  const auto run = [state](QCoro::Task<void> (AssemblyTaskScreenState::*operation)(), const char* name) {
    return [state, operation, name] {
      if (state) platform::detach(((*state).*operation)(), QString::fromUtf8(name));
    };
  };
  // An empty function stands for a button that may not be pressed now. Every refresh sets the
  // action anew, so the condition and the action cannot drift apart.
  const auto enable = [](LumaverilDialogButton* button, bool enabled, std::function<void()> action) {
    button->setOnPressed(enabled ? std::move(action) : std::function<void()>());
  };

  refreshStages();

  // Banner: the error, else the notice.
  errorBanner_->setVisible(s.error().has_value());
  errorText_->setText(s.error().value_or(QString()));
  noticeBanner_->setVisible(!s.error() && s.notice().has_value());
  noticeText_->setText(s.error() ? QString() : s.notice().value_or(QString()));

  // Service card.
  enable(checkButton_, !busy, run(&AssemblyTaskScreenState::_refreshHealth, "assembly.health"));
  enable(catalogButton_, !busy, run(&AssemblyTaskScreenState::_refreshCatalogs, "assembly.catalogs"));
  const auto& health = s.health();
  healthStatus_->setVisible(health.has_value());
  healthSources_->setVisible(health.has_value());
  if (health) {
    setText(healthStatus_, QStringLiteral("状态: ") + health->status + QStringLiteral("  ·  工件 ") +
                               QString::number(health->partCount) + QStringLiteral("  ·  工序 ") +
                               QString::number(health->processCount));
    setText(healthSources_, QStringLiteral("相机源: ") + health->supportedCameraSources.join(QStringLiteral(", ")));
  }

  // Parts card.
  refreshSelectors();
  // Collects only what is selected: a part adds its template state and the number of grasp frames,
  // a process its number of steps. With neither, the list is empty and the label is hidden.
  QStringList summary;
  if (const core::AssemblyPartSpec* part = s._selectedPart()) {
    summary << (part->templateNeedsReview ? QStringLiteral("工件模板待复核") : QStringLiteral("工件模板已就绪"))
            << QString::number(part->graspFrames.size()) + QStringLiteral(" 个抓取模板");
  }
  if (const core::AssemblyProcessSpec* process = s._selectedProcess()) {
    summary << QString::number(process->sequence.size()) + QStringLiteral(" 步工序");
  }
  partSummary_->setVisible(!summary.isEmpty());
  setText(partSummary_, summary.join(QStringLiteral(" · ")));
  placeRecorded_->setVisible(s.placePoseOverride().has_value());

  // Workflow card.
  for (const auto& [field, text] : {std::pair{countField_, s.captureCountText()}, std::pair{intervalField_, s.intervalText()},
                                    std::pair{settleField_, s.settleText()}, std::pair{voxelField_, s.voxelText()}}) {
    // Writing the same text again would move the cursor to the end while the user types, so a
    // field is touched only when it differs from the state.
    if (field->text() != text) field->setText(text);
  }
  for (std::size_t i = 0; i < presetChips_.size(); ++i) {
    // A press flips a chip by itself, whether or not that matches the state. Setting every chip
    // from the state here makes the highlight follow the voxel text instead of the last press.
    presetChips_[i]->setChecked(s._isSegmentationPresetSelected(core::assemblySegmentationPresets()[i].preset));
    presetChips_[i]->setEnabled(!busy);
  }
  tableChip_->setChecked(s.removeTablePlane());
  tableChip_->setEnabled(!busy);
  // The conditions follow the chain of results: a scan allows the reconstruction, that the
  // segmentation, that the estimate if a part is chosen, that the plan if a process is chosen, and
  // an executable plan the execution. Busy blocks all of them. The record button is missing here
  // because it depends on the pose and is set in refreshPose().
  enable(oneClickButton_, !busy && hasRobot, run(&AssemblyTaskScreenState::_runOneClickPlanning, "assembly.one-click"));
  enable(scanButton_, !busy && hasRobot, run(&AssemblyTaskScreenState::_startScan, "assembly.scan"));
  enable(reconstructButton_, !busy && s.scanResult(), run(&AssemblyTaskScreenState::_runReconstruction, "assembly.reconstruct"));
  enable(segmentButton_, !busy && s.reconstructionResult(), run(&AssemblyTaskScreenState::_runSegmentation, "assembly.segment"));
  enable(estimateButton_, !busy && s.segmentationResult() && s.selectedPartId(),
         run(&AssemblyTaskScreenState::_estimatePose, "assembly.estimate"));
  enable(planButton_, !busy && s.poseEstimate() && s.selectedProcessId(),
         run(&AssemblyTaskScreenState::_planProcess, "assembly.plan"));
  enable(executeButton_, !busy && s.planExecutable(), run(&AssemblyTaskScreenState::_executePlan, "assembly.execute"));
  busyLabel_->setVisible(s.busyLabel().has_value());
  setText(busyLabel_, s.busyLabel().value_or(QString()));

  refreshClusters();
  refreshSummary();

  // The pose-dependent part now, with everything else; a waiting paced rebuild is not needed.
  poseRebuild_->cancel();
  refreshPose();
}

void AssemblyTaskScreen::refreshStages() {
  const AssemblyTaskScreenState& s = *state_;
  setText(stageTitle_, s.stageTitle());
  setText(stageHint_, s.stageHint());
  const std::vector<core::AssemblyStageBadge> stages = s.stages();
  // Stops at the shorter of the two lists. The static_cast holds because buildStageStrip() puts
  // nothing but StageBadge objects into badges_.
  for (std::size_t i = 0; i < stages.size() && i < badges_.size(); ++i) {
    static_cast<StageBadge*>(badges_[i])->setState(stages[i].complete, stages[i].active);
  }
}

void AssemblyTaskScreen::refreshSelectors() {
  const AssemblyTaskScreenState& s = *state_;
  const bool busy = s.busy();
  // The list's content is condensed into one text of "id=name" lines, such as "a=X" and "b=Y", and
  // the box is refilled only when that text changes. Otherwise every refresh would clear it, even
  // while the user has it open. A renamed part changes the text as well and so is picked up.
  QStringList partKeys;
  if (s.partsCatalog()) {
    for (const core::AssemblyPartSpec& part : s.partsCatalog()->parts) partKeys << part.partId + QLatin1Char('=') + part.displayName;
  }
  if (partKeys.join(QLatin1Char('\n')) != partsShown_) {
    partsShown_ = partKeys.join(QLatin1Char('\n'));
    partBox_->clear();
    if (s.partsCatalog()) {
      for (const core::AssemblyPartSpec& part : s.partsCatalog()->parts) partBox_->addItem(part.displayName, part.partId);
    }
  }
  // Has to come after the refill: adding the first entry to an empty box makes row 0 current by
  // itself, and this puts back the state's choice. With no part chosen, or an id the catalog does
  // not contain, the row is -1 and the box shows no selection.
  setSelectedRow(partBox_, s.selectedPartId() ? partBox_->findData(*s.selectedPartId()) : -1);
  partBox_->setEnabled(!busy);

  QStringList processKeys;
  if (s.processesCatalog()) {
    for (const core::AssemblyProcessSpec& process : s.processesCatalog()->processes) {
      processKeys << process.processId + QLatin1Char('=') + process.displayName;
    }
  }
  if (processKeys.join(QLatin1Char('\n')) != processesShown_) {
    processesShown_ = processKeys.join(QLatin1Char('\n'));
    processBox_->clear();
    if (s.processesCatalog()) {
      for (const core::AssemblyProcessSpec& process : s.processesCatalog()->processes) {
        processBox_->addItem(process.displayName, process.processId);
      }
    }
  }
  setSelectedRow(processBox_, s.selectedProcessId() ? processBox_->findData(*s.selectedProcessId()) : -1);
  processBox_->setEnabled(!busy);
}

void AssemblyTaskScreen::refreshClusters() {
  const AssemblyTaskScreenState& s = *state_;
  // Works on a copy that is empty without a segmentation result, so the code below needs no second
  // case for it.
  const std::vector<core::PointCloudClusterInfo> clusters =
      s.segmentationResult() ? s.segmentationResult()->clusters : std::vector<core::PointCloudClusterInfo>{};
  QStringList texts;
  for (const core::PointCloudClusterInfo& cluster : clusters) {
    texts << QStringLiteral("Rank ") + QString::number(cluster.rank) + QStringLiteral(" · ") +
                 QString::number(cluster.pointCount) + QStringLiteral(" pts · ") + core::_formatTranslation(cluster.centroidXyz);
  }
  const QString key = texts.join(QLatin1Char('\n'));
  // The visible texts serve as the key here, so a change in rank, point count or formatted centre
  // refills the box, while an equal list leaves it alone.
  if (key != clustersShown_) {
    clustersShown_ = key;
    clusterBox_->clear();
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      // The rank is stored as qlonglong, the type that findData() below searches with and that the
      // selection handler reads back.
      clusterBox_->addItem(texts[static_cast<int>(i)], QVariant::fromValue<qlonglong>(clusters[i].rank));
    }
  }
  const core::PointCloudClusterInfo* shown = s.shownCluster();
  setSelectedRow(clusterBox_, shown ? clusterBox_->findData(QVariant::fromValue<qlonglong>(shown->rank)) : -1);
  clusterBox_->setEnabled(!s.busy() && !clusters.empty());
  // The parent is the wrapper made by labelledInput(), so the caption disappears together with the
  // box and the hint for the empty case takes their place.
  clusterBox_->parentWidget()->setVisible(!clusters.empty());
  clustersEmpty_->setVisible(clusters.empty());
  // The detail needs a rank that is actually selected, which is stricter than the box: the box
  // marks whatever shownCluster() returns.
  clusterDetail_->setVisible(!clusters.empty() && s.selectedClusterRank().has_value());
  if (shown) {
    setText(clusterDetail_, QStringLiteral("中心: ") + core::_formatTranslation(shown->centroidXyz) + QLatin1Char('\n') +
                                QStringLiteral("尺寸: ") + core::_formatTranslation(shown->extentXyz));
  }
}

// Fills the four summary cards by the indexes fixed in buildSummaryGrid(). Each has a text for the
// case that its data is absent, so values of an earlier run do not linger after the state drops
// them.
void AssemblyTaskScreen::refreshSummary() {
  const AssemblyTaskScreenState& s = *state_;
  setText(metricValues_[0], s.stageTitle());
  setText(metricDetails_[0], QStringLiteral("会话 ") + s.currentSessionLabel() + QStringLiteral(" · 聚类 ") +
                                 (s.selectedClusterRank() ? QString::number(*s.selectedClusterRank()) : QStringLiteral("未选择")));
  const core::AssemblyPartSpec* part = s._selectedPart();
  const core::AssemblyProcessSpec* process = s._selectedProcess();
  setText(metricValues_[1], part ? part->displayName : QStringLiteral("未选择工件"));
  setText(metricDetails_[1], process ? process->displayName : QStringLiteral("未选择工序"));
  if (const auto& estimate = s.poseEstimate()) {
    setText(metricValues_[2], QStringLiteral("fitness ") + platform::toFixed(estimate->fitness, 3));
    setText(metricDetails_[2], QStringLiteral("rmse ") + platform::toFixed(estimate->rmse, 4) + QStringLiteral(" · ") +
                                   core::_formatTranslation(estimate->objectPose.translationXyz));
  } else {
    setText(metricValues_[2], QStringLiteral("等待估计"));
    setText(metricDetails_[2], QStringLiteral("完成分割后即可估计工件位姿"));
  }
  if (const core::AssemblyPlanCandidate* candidate = s.selectedCandidate()) {
    setText(metricValues_[3], candidate->graspFrameLabel);
    // The reach has three values: empty means it was not checked, and only a present value tells
    // reachable from unreachable. The outer test looks at presence, the inner one at the value, so
    // they must not be merged.
    const QString ik = !candidate->ikReachable ? QStringLiteral("未检查")
                       : *candidate->ikReachable ? QStringLiteral("可达")
                                                 : QStringLiteral("不可达");
    // A refused plan says why instead of its opening and the planner's reach.
    setText(metricDetails_[3], s.planRefusal().value_or(QStringLiteral("开口 ") +
                                                        platform::toFixed(candidate->gripperWidthMm / 1000.0, 4) +
                                                        QStringLiteral(" m · IK ") + ik));
  } else {
    setText(metricValues_[3], QStringLiteral("等待规划"));
    setText(metricDetails_[3], QStringLiteral("生成可执行抓取/放置关键帧"));
  }
}

// Renews everything that depends on the end-effector pose and nothing else, so a moving arm does
// not cause a full refresh(). It is reached from the paced rebuild and from the end of every
// refresh().
void AssemblyTaskScreen::refreshPose() {
  ++overlayRebuilds_;
  const AssemblyTaskScreenState& s = *state_;
  const std::optional<core::Pose> pose = currentPose();
  // Remembers the pose this pass draws; the provider listener and showEvent() compare against it
  // to decide whether another pass is needed. The overlays are built from the same local copy, so
  // the two always agree.
  shownPose_ = pose;
  overlays_ = s._buildAssemblyOverlays(pose);
  setText(modelChip_, s.poseEstimate() && s.poseEstimate()->alignedModelPath ? QStringLiteral("含工件拟合模型")
                                                                              : QStringLiteral("仅场景点云"));
  setText(framesChip_, overlays_.empty() ? QStringLiteral("等待关键帧")
                                         : QString::number(overlays_.size()) + QStringLiteral(" 个关键帧"));
  QPointer<AssemblyTaskScreenState> state(state_);
  // Recording needs a pose and an idle state, so the button can change with a pose update alone.
  // The handler passes no pose along; it leaves that to the state at the time of the press.
  recordButton_->setOnPressed(!s.busy() && pose ? std::function<void()>([state] {
    if (state) state->_recordCurrentPlacePose();
  })
                                                : std::function<void()>());
  if (scene_) {
    // The parameters are built from scratch each time, so the container and the arm model flag
    // given at construction are repeated here. Without an estimate alignedModelPath keeps its
    // default, and no model path from an earlier estimate is carried over.
    core::PointCloudSceneViewParams params;
    params.container = &container_;
    params.scenePath = s._scenePath();
    params.versionKey = s._sceneVersionKey();
    params.clusterPath = s._highlightedClusterPath();
    if (s.poseEstimate()) params.alignedModelPath = s.poseEstimate()->alignedModelPath;
    params.overlayFrames = overlays_;
    params.showArmModel = true;
    scene_->setParams(params);
  }
}
