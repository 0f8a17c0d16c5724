/*
 * Shows an arm's current end pose beside a 3D scene and lets the user set a target pose, a
 * planning mode and a trajectory. The page keeps no pose or target of its own: widget callbacks
 * call the state object, its changed signal runs refresh(), and refresh() writes the state back
 * into the widgets. A second signal, executorChanged, replaces the playback bar when the
 * trajectory executor is another one. The widgets have to be built before the first refresh(),
 * which uses most of them without a null check, and the state is started last. Axis indexes 0 to 5
 * tie labels, colours, readouts, sliders and targets together.
 */
#include "core/screens/pose/pose_control_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/screens/joint/joint_control_widgets.h"
#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_control_workspace.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/trajectory/trajectory_controls.h"
#include "core/widgets/trajectory/trajectory_editor.h"
#include "core/widgets/trajectory/trajectory_glyphs.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace {

using core::PoseControlScreenState;

// The order is shared by kAxisColors, readouts_, sliders_ and the targets: 0 to 2 are lengths in
// metres, 3 to 5 angles in radians. poseSliderValueText() also takes the unit from the R in these
// labels, so renaming one can change its unit.
const char* const kAxisLabels[] = {"X", "Y", "Z", "RX", "RY", "RZ"};
// X and RX red, Y and RY green, Z and RZ blue.
const QRgb kAxisColors[] = {0xFFD9534F, 0xFF16A34A, 0xFF1763B1, 0xFFD9534F, 0xFF16A34A, 0xFF1763B1};
// Compared as they stand with the value of speedModeProvider in refresh(); a value outside these
// three leaves no pill selected. The order must match kSpeedLabels.
const char* const kSpeedModes[] = {"safe", "normal", "sport"};
const char* const kSpeedLabels[] = {"安全", "普通", "运动"};

// Callers here pass no parent; a column added to a layout gets its parent from there.
QWidget* transparentPoseColumn(QWidget* parent = nullptr) {
  auto* column = new QWidget(parent);
  column->setProperty("lumaverilShadowPassThrough", true);
  return column;
}

// refresh() passes through the labels on each state change, so a text that is already shown is not
// set again.
void setLabelText(LumaverilLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// A bordered card of the right panel.
class PoseCard : public QWidget {
 public:
  explicit PoseCard(const QString& key) {
    setObjectName(key);
    setProperty("lumaverilShadowPassThrough", true);
  }

 protected:
  void paintEvent(QPaintEvent*) override { core::paintTrajectoryCard(*this, 2); }
};

// The round dot of an axis colour.
class AxisDot : public QWidget {
 public:
  // The equal sides make the ellipse drawn over rect() a circle.
  explicit AxisDot(QColor color) : color_(color) { setFixedSize(8, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(rect()));
  }

 private:
  QColor color_;
};

// A read-only pill of a speed mode; the current one highlighted ("运动" in the accent colour).
class SpeedPill : public QWidget {
 public:
  SpeedPill(const QString& key, const QString& label, bool accent) : label_(label), accent_(accent) {
    setObjectName(key);
    setFixedHeight(30);
    setMinimumWidth(52);
    // The label is painted by hand and is not a child widget, so assistive tools get it from here.
    setAccessibleName(label);
  }
  void setSelected(bool selected) {
    // refresh() calls this each time it runs; an unchanged state causes no repaint.
    if (selected_ == selected) return;
    selected_ = selected;
    setProperty("selected", selected);
    // Setting the property does not repaint the pill by itself, and the border, fill, font weight
    // and text colour depend on selected_.
    update();
  }
  bool selected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    const QColor tone = accent_ ? t.accent : t.actionFill;
    // A pen 1 wide is centred on its path, so half a pixel of inset keeps the outline inside the
    // widget. A pill of 52 by 30 draws a 51 by 29 shape with a corner radius of 14.5, which gives
    // fully round ends.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(selected_ ? tone : t.border, 1));
    // The selected accent pill gets a light tint with accent text, another selected pill a solid
    // fill with onActionFill text. An unselected pill has no fill.
    p.setBrush(selected_ ? (accent_ ? lumaverilWithAlpha(t.accent, 0.18) : t.actionFill) : Qt::transparent);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setFont(lumaverilFont(12.5, selected_ ? QFont::DemiBold : QFont::Medium));
    p.setPen(selected_ ? (accent_ ? t.accent : t.onActionFill) : t.textMuted);
    p.drawText(rect(), Qt::AlignCenter, label_);
  }

 private:
  QString label_;
  bool accent_;
  bool selected_ = false;
};

}  // namespace

// The large layout needs both width and height, while the narrow one looks at width alone;
// everything else takes the last row. 1300 by 700 is wide but too low for the first, so with a top
// inset of 20 it yields {244, 272, 16, 32, 92}. The safe area enters the fourth value only.
InteractiveWorkspaceMetrics poseWorkspaceMetrics(const QSizeF& available, double safeAreaTop) {
  const double w = available.width();
  const double h = available.height();
  if (w >= 1220 && h >= 760) return {264, 284, 20, 18 + safeAreaTop, 102};
  if (w < 980) return {220, 268, 16, 12 + safeAreaTop, 82};
  return {244, 272, 16, 12 + safeAreaTop, 92};
}

// The search for R is case-sensitive, so labels must come in the upper case of kAxisLabels. "RX"
// with 1.5708 gives "1.571 rad", "X" with 0.25 gives "0.250 m".
QString poseSliderValueText(const QString& label, double value) {
  return platform::toFixed(value, 3) + (label.contains(QLatin1Char('R')) ? QStringLiteral(" rad") : QStringLiteral(" m"));
}

// Widens the range just enough to hold the value, so a target beyond the usual bounds can still be
// shown: -0.5, 0.5 and 0.62 give {-0.5, 0.62}. A value that is not finite leaves the bounds alone,
// since an infinity would otherwise become a limit.
std::pair<double, double> poseSliderRange(double lower, double upper, double value) {
  if (!std::isfinite(value)) return {lower, upper};
  return {std::min(lower, value), std::max(upper, value)};
}

// ---- Life cycle ------------------------------------------------------------------------------

PoseControlScreen::PoseControlScreen(QWidget* parent) : PoseControlScreen(platform::rootContainer(), parent) {}

PoseControlScreen::PoseControlScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container), state_(new core::PoseControlScreenState(container, this)) {
  setObjectName(QStringLiteral("screen.pose"));
  // onNotice is a plain function and not a signal connection, so Qt does not drop it when the page
  // goes; the guarded pointer lets a late notice end quietly.
  QPointer<PoseControlScreen> self(this);
  state_->onNotice = [self](const PoseControlScreenState::Notice& notice) {
    if (!self) return;
    // A notice without a family is a plain toast. One with a family goes through the diagnostic
    // snack bar, which also receives the builder that carries the tone and the stillTrue check.
    if (notice.family.isEmpty()) {
      showLumaverilToast(self, notice.message, notice.tone);
      return;
    }
    LumaverilToastOptions options;
    options.tone = notice.tone;
    options.stillTrue = notice.stillTrue;
    showDiagnosticSnackBar(self, notice.family, notice.message, lumaverilToastNoticeBuilder(self, notice.message, options));
  };
  connect(state_, &PoseControlScreenState::changed, this, [this] { refresh(); });
  connect(state_, &PoseControlScreenState::executorChanged, this, [this] { syncTrajectoryControls(); });
  // The order matters: refresh() dereferences widgets that buildWorkspace() creates, and start()
  // comes last so that a change it reports meets a complete page.
  buildWorkspace();
  layoutWorkspace();
  refresh();
  state_->setAttached(true);
  state_->start();
}

PoseControlScreen::~PoseControlScreen() {
  // The state object was given this page as its parent, so it still exists here; QObject deletes
  // children only after this body has run.
  state_->setAttached(false);
  state_->dispose();
}

core::Arm3DView* PoseControlScreen::view() const { return view_; }
core::TrajectoryEditor* PoseControlScreen::editor() const { return editor_; }
core::TrajectoryControls* PoseControlScreen::trajectoryControls() const { return controls_; }

InteractiveWorkspaceMetrics PoseControlScreen::workspaceMetrics() const {
  return poseWorkspaceMetrics(QSizeF(size()), safeAreaInsets().top());
}

// ---- Building --------------------------------------------------------------------------------

QWidget* PoseControlScreen::_buildLeftPanel() {
  auto* left = transparentPoseColumn();
  auto* column = new QVBoxLayout(left);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("当前末端位姿")));
  auto* grid = new QHBoxLayout();
  grid->setSpacing(14);
  // Suffixes of the readouts' object names, in the order of kAxisLabels.
  static const char* const kKeys[] = {"x", "y", "z", "rx", "ry", "rz"};
  for (int side = 0; side < 2; ++side) {
    auto* rows = new QVBoxLayout();
    rows->setSpacing(6);
    // Side 0 covers axes 0 to 2 and side 1 axes 3 to 5, so lengths stand in the left column and
    // angles in the right.
    for (int i = side * 3; i < side * 3 + 3; ++i) {
      auto* row = new QVBoxLayout();
      row->setSpacing(1);
      row->addWidget(new LumaverilLabel(QString::fromLatin1(kAxisLabels[i]), lumaverilFont(11.5, lumaverilEmphasisWeight()),
                                        LumaverilLabel::muted()));
      // Starts empty; refresh() fills in the number and unit.
      readouts_[i] = new LumaverilLabel(QString(), lumaverilMonoStyle(lvTokens(this).textPrimary, 13.5).font,
                                        LumaverilLabel::primary());
      readouts_[i]->setObjectName(QStringLiteral("pose.current.") + QString::fromLatin1(kKeys[i]));
      row->addWidget(readouts_[i]);
      rows->addLayout(row);
    }
    grid->addLayout(rows, 1);
  }
  column->addLayout(grid);
  column->addSpacing(2);
  // The button's callback holds a guarded pointer, so a press that arrives after the state is gone
  // does nothing.
  QPointer<PoseControlScreenState> state(state_);
  auto* sync = new InteractiveActionButton(QStringLiteral("pose.sync-target"), [state] {
    if (state) state->_syncSlidersToPose();
  });
  sync->present(QStringLiteral("同步到目标"), InteractiveActionButton::Look::outlined, ShellGlyph::refresh);
  syncButton_ = sync;
  column->addWidget(sync);
  return left;
}

QWidget* PoseControlScreen::_buildSlider(int axis) {
  const QString label = QString::fromLatin1(kAxisLabels[axis]);
  auto* box = transparentPoseColumn();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* head = new QHBoxLayout();
  head->setSpacing(7);
  head->addWidget(new AxisDot(QColor::fromRgba(kAxisColors[axis])), 0, Qt::AlignVCenter);
  head->addWidget(new LumaverilLabel(label, lumaverilFont(12.5, lumaverilEmphasisWeight()), LumaverilLabel::secondary()));
  head->addStretch(1);
  sliderValues_[axis] = new LumaverilLabel(QString(), lumaverilMonoStyle(lvTokens(this).textPrimary, 12.5).font,
                                           LumaverilLabel::primary());
  sliderValues_[axis]->setObjectName(QStringLiteral("pose.axis.") + label.toLower() + QStringLiteral(".value"));
  head->addWidget(sliderValues_[axis]);
  column->addLayout(head);
  // refresh() starts from the same bounds when it computes the range, so a change here has to be
  // made there too. A target already outside them gets its wider range at the first refresh().
  const double bound = axis < 3 ? 0.5 : std::numbers::pi;
  QPointer<PoseControlScreenState> state(state_);
  core::JointValueSlider::Callbacks callbacks;
  callbacks.onDragStart = [state, axis] {
    if (state) state->_onSliderDragStart(axis);
  };
  callbacks.onChanged = [state, axis](double value) {
    if (state) state->_onSliderChanged(axis, value);
  };
  // The end of a drag starts a coroutine; it is detached because the slider's callback cannot wait
  // for it.
  callbacks.onDragEnd = [state] {
    if (state) platform::detach(state->_onSliderDragEnd(), QStringLiteral("pose page drag end"));
  };
  sliders_[axis] = new core::JointValueSlider(QStringLiteral("pose.axis.") + label.toLower(), -bound, bound,
                                              state_->targets()[axis], std::move(callbacks));
  sliders_[axis]->setLabel(label);
  column->addWidget(sliders_[axis]);
  return box;
}

QWidget* PoseControlScreen::_buildTargetCard() {
  auto* card = new PoseCard(QStringLiteral("pose.target-card"));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(10, 12, 10, 12);
  column->setSpacing(9);
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("目标位姿控制"), nullptr, true));
  QPointer<PoseControlScreenState> state(state_);
  // Segment 0 is absolute and 1 relative, both in the callback and in refresh(). The initial 0 is
  // only a start value that refresh() replaces with the state's mode.
  modeControl_ = new LumaverilSegmentedControl(
      QStringLiteral("pose.mode"),
      {{QString::fromLatin1(core::kPoseModeAbsolute), QStringLiteral("绝对位姿")},
       {QString::fromLatin1(core::kPoseModeRelative), QStringLiteral("相对偏移")}},
      0, [state](int index) {
        if (state) state->_handlePoseModeChanged(QString::fromLatin1(index == 0 ? core::kPoseModeAbsolute : core::kPoseModeRelative));
      });
  column->addWidget(modeControl_);
  planningControl_ = new LumaverilSegmentedControl(
      QStringLiteral("pose.planning"),
      {{QString::fromLatin1(core::kPlanningJoint), QStringLiteral("JOINT")},
       {QString::fromLatin1(core::kPlanningCartesian), QStringLiteral("CARTESIAN")}},
      0, [state](int index) {
        if (state) state->_setPlanningMode(QString::fromLatin1(index == 0 ? core::kPlanningJoint : core::kPlanningCartesian));
      });
  column->addWidget(planningControl_);
  column->addSpacing(2);
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("位置控制 (m)")));
  for (int axis = 0; axis < 3; ++axis) column->addWidget(_buildSlider(axis));
  column->addSpacing(2);
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("姿态控制 (rad)")));
  for (int axis = 3; axis < 6; ++axis) column->addWidget(_buildSlider(axis));
  column->addSpacing(2);
  trajectorySwitch_ = new DeviceConfigSwitchRow(QStringLiteral("path.enabled"), QStringLiteral("轨迹模式"), QString(),
                                                false, [state](bool on) {
                                                  if (state) state->_setTrajectoryModeEnabled(on);
                                                });
  column->addWidget(trajectorySwitch_);
  auto* trajectory = transparentPoseColumn();
  // Kept as a member because syncTrajectoryControls() later adds the playback bar below the
  // editor, once there is an executor.
  trajectoryColumn_ = new QVBoxLayout(trajectory);
  trajectoryColumn_->setContentsMargins(0, 0, 0, 0);
  trajectoryColumn_->setSpacing(8);
  // The first callback takes a generated trajectory and starts a coroutine, which is detached; the
  // second takes a preview and is an ordinary call.
  editor_ = new core::TrajectoryEditor(
      core::TrajectoryEditorMode::circle,
      [state](const core::Trajectory& t) {
        if (state) platform::detach(state->_onTrajectoryGenerated(t), QStringLiteral("pose page trajectory"));
      },
      [state](const core::Trajectory& t) {
        if (state) state->_onTrajectoryPreview(t);
      });
  // Stays hidden until refresh() finds trajectory mode switched on.
  editor_->setVisible(false);
  trajectoryColumn_->addWidget(editor_);
  column->addWidget(trajectory);
  return card;
}

QWidget* PoseControlScreen::_buildSpeedCard() {
  auto* card = new PoseCard(QStringLiteral("pose.speed-card"));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(10, 12, 10, 12);
  column->setSpacing(9);
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("当前速度模式"), nullptr, true));
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  for (int i = 0; i < 3; ++i) {
    // The pills take no callback: they only display the mode that refresh() reads. Index 2,
    // "sport", is the one drawn in the accent colour.
    speedPills_[i] = new SpeedPill(QStringLiteral("pose.speed.") + QString::fromLatin1(kSpeedModes[i]),
                                   QString::fromUtf8(kSpeedLabels[i]), i == 2);
    row->addWidget(speedPills_[i], 1);
  }
  column->addLayout(row);
  return card;
}

void PoseControlScreen::buildWorkspace() {
  LumaverilGlassSurface::Options leftOptions;
  leftOptions.padding = QMargins(16, 14, 16, 16);
  leftOptions.sceneObstacle = true;
  auto* leftPanel = new LumaverilGlassSurface(_buildLeftPanel(), leftOptions);
  leftPanel->setObjectName(QStringLiteral("pose.left-panel"));

  auto* right = transparentPoseColumn();
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(12);
  rightColumn->addWidget(_buildTargetCard());
  rightColumn->addWidget(_buildSpeedCard());
  // Takes up spare height, so the two cards stay at the top of a tall panel.
  rightColumn->addStretch(1);
  auto* scroll = transparentScroll(QStringLiteral("pose.right-scroll"), right);
  // QScrollArea turns background filling on for the widget it is given, so this has to come after
  // the column is wrapped or the glass behind it would be covered.
  right->setAutoFillBackground(false);
  LumaverilGlassSurface::Options rightOptions;
  rightOptions.padding = QMargins(10, 10, 10, 10);
  rightOptions.sceneObstacle = true;
  auto* rightPanel = new LumaverilGlassSurface(scroll, rightOptions);
  rightPanel->setObjectName(QStringLiteral("pose.right-panel"));

  const InteractiveWorkspaceMetrics m = workspaceMetrics();
  ArmControlWorkspace::Options options;
  QPointer<PoseControlScreen> self(this);
  options.sceneBuilder = [self](const QMarginsF& insets) -> QWidget* {
    if (!self) return nullptr;
    // Stored before viewParams() is called, because that reads sceneInsets_ for the new view.
    self->sceneInsets_ = insets;
    auto* view = new core::Arm3DView(self->viewParams());
    view->setObjectName(QStringLiteral("pose.scene"));
    self->view_ = view;
    return view;
  };
  options.leftPanel = leftPanel;
  options.rightPanel = rightPanel;
  options.stretchRightPanel = true;
  options.setMetrics(m);
  auto* workspace = new ArmControlWorkspace(std::move(options), this);
  workspace->setObjectName(QStringLiteral("pose.workspace"));
  connect(workspace, &ArmControlWorkspace::sceneInsetsChanged, this, [this](const QMarginsF& insets) {
    sceneInsets_ = insets;
    // The view may not have been built yet, in which case only the stored insets change. Equal
    // insets are skipped to spare the view a needless parameter update.
    if (view_ && view_->params().overlayInsets != insets) view_->setParams(viewParams());
  });
  workspace_ = workspace;
  workspace_->show();
}

// Fills the whole parameter set each time, so that an update of the insets hands the view the same
// gizmo, trajectory and stage settings it was built with.
core::Arm3DViewParams PoseControlScreen::viewParams() const {
  core::Arm3DViewParams params;
  params.showGizmo = false;
  params.showTrajectory = false;
  params.overlayInsets = sceneInsets_;
  params.composeStage = true;
  params.container = &container_;
  return params;
}

// ---- Layout ----------------------------------------------------------------------------------

void PoseControlScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  layoutWorkspace();
}

// A new safe area moves the top inset without a resize event, so the metrics are computed again
// here.
void PoseControlScreen::safeAreaChanged() { layoutWorkspace(); }

void PoseControlScreen::layoutWorkspace() {
  // A resize or safe area change can come before buildWorkspace() has set the workspace.
  if (!workspace_) return;
  const InteractiveWorkspaceMetrics m = workspaceMetrics();
  // Metrics go first, so that a resize caused by setGeometry() already finds the new ones.
  workspace_->setMetrics(m);
  workspace_->setGeometry(rect());
}

// ---- What the page shows ---------------------------------------------------------------------

void PoseControlScreen::syncTrajectoryControls() {
  core::AdaptiveTrajectoryExecutor* executor = state_->trajectoryExecutor();
  // The same executor keeps its bar, and with it the bar's current state. With neither a bar nor
  // an executor the code runs on, but the delete does nothing and the next check returns.
  if (controls_ && controls_->executor() == executor) return;
  // Deleted at once and not later, so controls_ reads as null from here on and refresh() skips the
  // bar if no new executor follows.
  delete controls_.data();
  if (executor == nullptr) return;
  QPointer<PoseControlScreenState> state(state_);
  controls_ = new core::TrajectoryControls(executor, [] {}, {});
  // The new bar has no play callback yet. Forgetting what the old bar offered makes the next
  // refresh() see a difference, even if the answer is the same, and set the callback on this one.
  replayOffered_.reset();
  trajectoryColumn_->addWidget(controls_);
  // Gives the new bar its visibility and its play callback.
  refresh();
}

void PoseControlScreen::refresh() {
  // Everything is read before a widget is touched.
  const PoseControlScreenState& s = *state_;
  const std::optional<core::Pose> pose = s.shownPose();
  const bool hasBoundPose = s.boundPose().has_value();
  const bool enabled = s.slidersEnabled();
  const PoseControlScreenState::Targets targets = s.targets();
  // Comes from the provider and not from the state object. The pills are updated nowhere else, so
  // a new speed mode shows at the next refresh().
  const QString speedMode = container_.read(core::speedModeProvider);

  // Left panel.
  const std::optional<core::EulerZYX> euler = pose ? std::optional(pose->eulerZYX()) : std::nullopt;
  // Without a pose the six entries are empty and the readouts show "--" with the unit still behind
  // it.
  const std::array<std::optional<double>, 6> values = {
      pose ? std::optional(pose->x) : std::nullopt,   pose ? std::optional(pose->y) : std::nullopt,
      pose ? std::optional(pose->z) : std::nullopt,   euler ? std::optional(euler->rx) : std::nullopt,
      euler ? std::optional(euler->ry) : std::nullopt, euler ? std::optional(euler->rz) : std::nullopt};
  for (int i = 0; i < 6; ++i) {
    // Lengths get three decimals and angles two: 0.25 reads "0.250 m" on X and "0.25 rad" on RX.
    const QString number = values[i] ? platform::toFixed(*values[i], i < 3 ? 3 : 2) : QStringLiteral("--");
    setLabelText(readouts_[i], number + (i < 3 ? QStringLiteral(" m") : QStringLiteral(" rad")));
  }
  // Needs a bound pose, which is asked for separately from the pose shown, so the readouts having
  // numbers does not by itself enable the button.
  syncButton_->setEnabled(hasBoundPose);

  // The target card.
  modeControl_->setCurrent(s.poseMode() == QLatin1String(core::kPoseModeRelative) ? 1 : 0);
  planningControl_->setCurrent(s.planningMode() == QLatin1String(core::kPlanningCartesian) ? 1 : 0);
  for (int axis = 0; axis < 6; ++axis) {
    const double bound = axis < 3 ? 0.5 : std::numbers::pi;
    const double value = targets[axis];
    // A target that is not finite is drawn at the lower bound, for example -0.5 for X. This is for
    // display; the target in the state is not written here.
    const double shown = std::isfinite(value) ? value : -bound;
    // Computed from the default bounds each time, so a widened range shrinks again: a target of
    // 0.62 gives -0.5 to 0.62, and a later 0.3 brings back -0.5 to 0.5.
    const auto [lower, upper] = poseSliderRange(-bound, bound, shown);
    core::JointValueSlider* slider = sliders_[axis];
    // The range is set before the value, so the value lies inside it when setValue() is called.
    if (slider->minimum() != lower || slider->maximum() != upper) slider->setRange(lower, upper);
    slider->setValue(shown);
    slider->setEnabled(enabled);
    setLabelText(sliderValues_[axis], poseSliderValueText(QString::fromLatin1(kAxisLabels[axis]), shown));
  }
  trajectorySwitch_->setOn(s.trajectoryModeEnabled());
  editor_->setVisible(s.trajectoryModeEnabled());
  if (controls_) {
    // The bar follows its own condition, not the trajectory switch that shows the editor.
    controls_->setVisible(s.trajectoryControlsShown());
    QPointer<PoseControlScreenState> state(state_);
    // replayOffered_ remembers which play callback the bar has, so it is set only when the answer
    // changes or the bar is new. The initialiser in the else-if below stores the new answer before
    // the branch is chosen, so offering and withdrawing are both recorded.
    const bool replay = s.canReplay();
    if (replayOffered_ == replay) {
      // The bar already offers what it should.
    } else if (replayOffered_ = replay; replay) {
      controls_->setOnPlay([state] {
        // Checked again at the press, since the last trajectory may have gone since the callback
        // was set. A replay takes the same path as a newly generated trajectory.
        if (state && state->lastTrajectory()) {
          platform::detach(state->_onTrajectoryGenerated(*state->lastTrajectory()), QStringLiteral("pose page replay"));
        }
      });
    } else {
      // An empty callback takes back the replay offered earlier.
      controls_->setOnPlay({});
    }
  }

  // The speed card.
  for (int i = 0; i < 3; ++i) {
    // The cast holds because _buildSpeedCard() fills the three entries with SpeedPill objects;
    // another widget type there would break it.
    static_cast<SpeedPill*>(speedPills_[i])->setSelected(speedMode == QLatin1String(kSpeedModes[i]));
  }
}
