/*
 * Shows the active arm's pose and controls, and keeps the widgets in step with
 * InteractiveControlScreenState. A change of the command coordinator goes to syncBody(), which
 * swaps the workspace for the not-connected text or back; the state's changed signal goes to
 * refresh(), which reads the state and then rewrites the panels and the view's parameters. In the
 * other direction the buttons start the state's tasks, and the state reaches the 3D view through
 * two hooks that the scene builder installs. Reading the state can itself run the coordinator's
 * listener and delete the workspace, so refresh() and syncView() test their guarded pointers again
 * after reading.
 */
#include "core/screens/interactive/interactive_control_screen.h"

#include "core/screens/discovery/discovery_page_parts.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_control_workspace.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

const QString kCommandNoticeFamily = QStringLiteral("motion.command-notice");
// These strings are the mode argument, the diagnostics segment and the end of a mode button's key,
// so "interactive.mode." plus this value has to stay the key by which the button is found.
const QString kTranslate = QString::fromLatin1(core::kGizmoModeTranslate);
const QString kRotate = QString::fromLatin1(core::kGizmoModeRotate);

QWidget* transparentColumn(QWidget* parent = nullptr) {
  auto* column = new QWidget(parent);
  column->setProperty("lumaverilShadowPassThrough", true);
  return column;
}

// Feedback arrives many times a second: a paragraph is laid out again only when its text changed.
void setParagraphText(LumaverilParagraph* paragraph, const QString& text) {
  if (paragraph->text() != text) paragraph->setText(text);
}

}  // namespace

InteractiveControlScreen::InteractiveControlScreen(QWidget* parent)
    : InteractiveControlScreen(platform::rootContainer(), parent) {}

InteractiveControlScreen::InteractiveControlScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container), state_(new core::InteractiveControlScreenState(container, this)) {
  setObjectName(QStringLiteral("screen.interaction"));
  QPointer<InteractiveControlScreen> self(this);
  // This callback and the changed connection are in place before start() subscribes to anything,
  // so a notice or a change that comes out of start() is not lost.
  state_->onCommandNotice = [self](const QString& message, std::function<bool()> stillTrue) {
    if (!self) return;
    LumaverilToastOptions options;
    options.tone = LumaverilTone::danger;
    // A notice waiting behind others is not shown once what it says no longer holds.
    options.stillTrue = std::move(stillTrue);
    showDiagnosticSnackBar(self, kCommandNoticeFamily, message, lumaverilToastNoticeBuilder(self, message, options));
  };
  connect(state_, &core::InteractiveControlScreenState::changed, this, [this] { refresh(); });
  coordinatorWatch_ = container_.listen(core::activeArmCommandCoordinatorProvider,
                                        [this](const core::ArmCommandCoordinatorPtr&) { syncBody(); });
  // Builds the first body without waiting for a coordinator change. The state has captured no
  // session yet, so canControl() is false and this first refresh leaves the buttons disabled.
  syncBody();
  // Has to come before start(): the state's _syncActiveBinding() returns at once while it is not
  // attached, and start() subscribes to the providers that call it.
  state_->setAttached(true);
  state_->start();
}

InteractiveControlScreen::~InteractiveControlScreen() {
  // Cancelled first, because the listener holds a plain `this` and would otherwise rebuild the
  // body of a page that is being destroyed. The state is a child object and would be deleted only
  // by the QObject base destructor; disposing of it here ends its subscriptions while the page's
  // own members still exist.
  coordinatorWatch_.cancel();
  state_->setAttached(false);
  state_->dispose();
}

InteractiveWorkspaceMetrics InteractiveControlScreen::workspaceMetrics() const {
  return interactiveWorkspaceMetrics(QSizeF(size()), safeAreaInsets().top());
}

// ---- Body ------------------------------------------------------------------------------------

void InteractiveControlScreen::syncBody() {
  // The presence of a coordinator alone chooses the body. Each branch runs only when its body is
  // not up yet, so going from one coordinator straight to another keeps the workspace and only
  // lays it out and refreshes it again.
  const bool connected = container_.read(core::activeArmCommandCoordinatorProvider) != nullptr;
  if (connected && !workspace_) {
    // On the first pass there is no text to remove, and deleting a null pointer does nothing.
    // After a deletion the QPointer reads null, which is what the other branch tests when the
    // coordinator goes away.
    delete disconnected_.data();
    buildWorkspace();
    workspace_->show();
  } else if (!connected && !disconnected_) {
    // The plain widget pointers set by buildWorkspace() are meaningful only while workspace_ is
    // set. Nothing resets them here; refresh() tests workspace_ before it uses them.
    delete workspace_.data();
    // Both hooks belong to the view of the workspace just removed. While they are empty the state
    // skips the wait for the gizmo's stop and the switch of the view's mode; the next scene
    // builder sets them again.
    state_->stopGizmoMotion = nullptr;
    state_->switchViewMode = nullptr;
    auto* text = new LumaverilLabel(QStringLiteral("未连接机器人"), lumaverilFont(16, QFont::Medium),
                                    LumaverilLabel::secondary(), this);
    text->setObjectName(QStringLiteral("interactive.disconnected"));
    text->setAlignment(Qt::AlignCenter);
    disconnected_ = text;
    disconnected_->show();
  }
  // A body made just now has not been placed by a resize event of the page, so it is given its
  // geometry here.
  layoutWorkspace();
  refresh();
}

void InteractiveControlScreen::buildWorkspace() {
  // Left panel: the end effector's coordinates and the hint.
  auto* left = transparentColumn();
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(10);
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  dot_ = new LumaverilPulseDot(lvTokens(this).accent, 8, false);
  dot_->setObjectName(QStringLiteral("interactive.status-dot"));
  header->addWidget(dot_, 0, Qt::AlignVCenter);
  header->addWidget(new LumaverilSectionLabel(QStringLiteral("末端坐标")), 1);
  leftColumn->addLayout(header);
  static const char* const kAxes[] = {"X", "Y", "Z", "RX", "RY", "RZ"};
  static const char* const kKeys[] = {"x", "y", "z", "rx", "ry", "rz"};
  // Rows 0 to 2 are the positions and rows 3 to 5 the angles; refresh() writes values_[i] and
  // values_[3 + i] by that order.
  for (int i = 0; i < 6; ++i) {
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    auto* name = new LumaverilLabel(QString::fromLatin1(kAxes[i]), lumaverilFont(13, lumaverilEmphasisWeight()),
                                    LumaverilLabel::secondary());
    row->addWidget(name);
    row->addStretch(1);
    const LumaverilTextStyle mono = lumaverilMonoStyle(lvTokens(this).textPrimary, 15);
    values_[i] = new LumaverilLabel(QString(), mono.font, LumaverilLabel::primary());
    values_[i]->setObjectName(QStringLiteral("interactive.coord.") + QString::fromLatin1(kKeys[i]));
    values_[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(values_[i]);
    // Only positions have a separate unit label: gizmoMillimetresText() returns a bare number for
    // a known value, while gizmoDegreesText() puts the degree sign into its text.
    if (i < 3) {
      units_[i] = new LumaverilLabel(QStringLiteral("mm"), lumaverilFont(12), LumaverilLabel::muted());
      row->addWidget(units_[i]);
    }
    leftColumn->addLayout(row);
  }
  hint_ = new LumaverilParagraph(QString(), lumaverilFont(13), LumaverilLabel::secondary(), 1.4);
  hint_->setObjectName(QStringLiteral("interactive.hint"));
  leftColumn->addSpacing(4);
  leftColumn->addWidget(new LumaverilInsetBox(hint_));
  LumaverilGlassSurface::Options leftOptions;
  leftOptions.padding = QMargins(16, 14, 16, 16);
  leftOptions.sceneObstacle = true;
  leftOptions.overLivePicture = true;
  leftPanel_ = new LumaverilGlassSurface(left, leftOptions);
  leftPanel_->setObjectName(QStringLiteral("interactive.left-panel"));

  // Right panel, scrolling: enable / release, status, modes, initial pose.
  auto* right = transparentColumn();
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(12);
  // The label's colour callback reads this flag. It is reset for each new workspace so that the
  // colour agrees with the text the label starts with, even if the workspace before it was last
  // shown as enabled; refresh() then corrects both.
  shownEnabled_ = false;
  enabledText_ = new LumaverilLabel(QStringLiteral("未使能"), lumaverilFont(12, lumaverilEmphasisWeight()),
                                    [this](const LumaverilThemeTokens& t) {
                                      return shownEnabled_ ? t.success : t.textMuted;
                                    });
  enabledText_->setObjectName(QStringLiteral("interactive.enabled-state"));
  rightColumn->addWidget(new LumaverilSectionLabel(QStringLiteral("空间交互"), enabledText_));
  QPointer<core::InteractiveControlScreenState> state(state_);
  // One button serves both directions, and the choice is made at the press from armEnabled(), not
  // from the text shown. The callback cannot wait for a task, so the task is detached and reports
  // back through the state's changed signal.
  enableButton_ = new InteractiveActionButton(QStringLiteral("interactive-arm-enable-button"), [state] {
    if (!state) return;
    if (state->armEnabled()) {
      platform::detach(state->_releaseArmControl(), QStringLiteral("gizmo page release"));
    } else {
      platform::detach(state->_enableArmHoldCurrent(), QStringLiteral("gizmo page enable"));
    }
  });
  rightColumn->addWidget(enableButton_);
  statusLine_ = new LumaverilParagraph(QString(), lumaverilFont(12.5), LumaverilLabel::secondary(), 1.4);
  statusLine_->setObjectName(QStringLiteral("interactive.status"));
  rightColumn->addWidget(statusLine_);
  rightColumn->addSpacing(4);
  rightColumn->addWidget(new LumaverilSectionLabel(QStringLiteral("交互模式")));
  // The two mode buttons are one segmented choice ("interactive.mode.translate" / ".rotate").
  auto* modeGroup = new QWidget();
  modeGroup->setObjectName(QStringLiteral("interactive.mode"));
  setGuiDiagnosticsRole(modeGroup, GuiDiagnosticsRoles::segmentedButton);
  auto* modes = new QHBoxLayout(modeGroup);
  modes->setContentsMargins(0, 0, 0, 0);
  modes->setSpacing(8);
  translateButton_ = _buildModeButton(kTranslate, QStringLiteral("平移模式"));
  rotateButton_ = _buildModeButton(kRotate, QStringLiteral("旋转模式"));
  modes->addWidget(translateButton_, 1);
  modes->addWidget(rotateButton_, 1);
  rightColumn->addWidget(modeGroup);
  rightColumn->addSpacing(4);
  initialButton_ = new InteractiveActionButton(QStringLiteral("interactive.initial"), [state] {
    if (state) platform::detach(state->_returnToInitial(), QStringLiteral("gizmo page return"));
  });
  rightColumn->addWidget(initialButton_);
  missingInitialLine_ = new LumaverilParagraph(QStringLiteral("设备未提供初始姿态，请重新连接获取"), lumaverilFont(12),
                                               [](const LumaverilThemeTokens& t) { return t.warning; }, 1.4);
  missingInitialLine_->setObjectName(QStringLiteral("interactive.initial-missing"));
  rightColumn->addWidget(missingInitialLine_);
  rightColumn->addStretch(1);
  auto* scroll = transparentScroll(QStringLiteral("interactive.right-scroll"), right);
  right->setAutoFillBackground(false);  // the scroll area turned it on
  LumaverilGlassSurface::Options rightOptions;
  rightOptions.padding = QMargins(16, 14, 16, 14);
  rightOptions.sceneObstacle = true;
  rightOptions.overLivePicture = true;
  rightPanel_ = new LumaverilGlassSurface(scroll, rightOptions);
  rightPanel_->setObjectName(QStringLiteral("interactive.right-panel"));

  // The scene fills the workspace behind the panels.
  const InteractiveWorkspaceMetrics m = workspaceMetrics();
  ArmControlWorkspace::Options options;
  QPointer<InteractiveControlScreen> self(this);
  options.sceneBuilder = [self](const QMarginsF& insets) -> QWidget* {
    if (!self) return nullptr;
    // Stored before viewParams() reads them, so that the new view starts with its own insets and
    // not with those left by an earlier workspace.
    self->sceneInsets_ = insets;
    auto* view = new core::Arm3DView(self->viewParams());
    view->setObjectName(QStringLiteral("interactive.scene"));
    self->view_ = view;
    // The page's return waits for the gizmo's stop; its mode buttons switch the gizmo.
    QPointer<core::Arm3DView> shown(view);
    // Both hooks hold a guarded pointer to this one view. If the view has gone by the time one is
    // called, the stop finishes at once and the mode switch does nothing.
    self->state_->stopGizmoMotion = [shown]() -> QCoro::Task<void> {
      if (shown) co_await core::stopGizmoMotion(*shown);
    };
    self->state_->switchViewMode = [shown](const QString& mode) {
      if (shown) core::switchGizmoMode(*shown, mode);
    };
    return view;
  };
  options.leftPanel = leftPanel_;
  options.rightPanel = rightPanel_;
  options.stretchRightPanel = true;
  options.setMetrics(m);
  auto* workspace = new ArmControlWorkspace(std::move(options), this);
  workspace->setObjectName(QStringLiteral("interactive.workspace"));
  connect(workspace, &ArmControlWorkspace::sceneInsetsChanged, this, [this](const QMarginsF& insets) {
    // The insets have to be stored first: refresh() leads to syncView(), which compares
    // sceneInsets_ with what the view was last given.
    sceneInsets_ = insets;
    refresh();
  });
  // Assigned last, so a refresh() that arrives while the body is still being built returns at its
  // first test and does not touch widgets that are not there yet.
  workspace_ = workspace;
}

InteractiveActionButton* InteractiveControlScreen::_buildModeButton(const QString& mode, const QString& label) {
  QPointer<core::InteractiveControlScreenState> state(state_);
  auto* button = new InteractiveActionButton(QStringLiteral("interactive.mode.") + mode, [state, mode] {
    if (state) state->_selectGizmoMode(mode);
  });
  setGuiDiagnosticsSegment(button, mode);
  // This look lasts only until the refresh() at the end of syncBody(), which marks one of the two
  // mode buttons as selected.
  button->present(label, InteractiveActionButton::Look::outlined, std::nullopt);
  return button;
}

// ---- Layout ----------------------------------------------------------------------------------

void InteractiveControlScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  layoutWorkspace();
}

void InteractiveControlScreen::safeAreaChanged() { layoutWorkspace(); }

void InteractiveControlScreen::layoutWorkspace() {
  const QRect area = rect();
  if (disconnected_) {
    // The text keeps within the safe area, whereas the workspace takes the whole page and learns
    // of the top inset through its metrics.
    disconnected_->setGeometry(area.marginsRemoved(safeAreaInsets()));
  }
  if (!workspace_) return;
  const InteractiveWorkspaceMetrics m = workspaceMetrics();
  // The metrics go in before the geometry, so that a layout caused by the new size already finds
  // them.
  workspace_->setMetrics(m);
  workspace_->setGeometry(area);
}

// ---- The 3D view -----------------------------------------------------------------------------

core::Arm3DView* InteractiveControlScreen::view() const { return view_; }

core::Arm3DViewParams InteractiveControlScreen::viewParams() const {
  core::Arm3DViewParams params;
  params.showGizmo = true;
  // The handles stay shown, but they may drive the arm only under a current session that this page
  // holds, with no command and no return under way.
  params.gizmoEnabled = state_->motionAllowed();
  params.overlayInsets = sceneInsets_;
  params.composeStage = true;
  params.container = &container_;
  // The state decides whether a refused target deserves a notice. The guarded pointer covers a
  // refusal that arrives after the state is gone.
  params.onGizmoTargetRefused = [state = QPointer<core::InteractiveControlScreenState>(state_)](
                                    const core::ArmCommandException& error) {
    if (state) state->_onGizmoTargetRefused(error);
  };
  return params;
}

void InteractiveControlScreen::syncView() {
  if (!view_) return;
  // Reading the state may settle the coordinator, whose listener can delete the view.
  const core::Arm3DViewParams wanted = viewParams();
  if (!view_) return;
  const core::Arm3DViewParams& shown = view_->params();
  // Only these two parameters can differ between calls of viewParams() on one page, so comparing
  // them is enough. Refreshes that change neither, such as those for a new pose, do not reach
  // setParams().
  if (shown.gizmoEnabled != wanted.gizmoEnabled || shown.overlayInsets != wanted.overlayInsets) view_->setParams(wanted);
}

// ---- What the page shows ---------------------------------------------------------------------

void InteractiveControlScreen::refresh() {
  // The changed signal also arrives while the not-connected text is up, when there are no panels
  // to write to.
  if (!workspace_) return;
  // Everything is read before a widget is touched: a read may settle a provider that changed in
  // the same wave (a disconnect removes the arm and its coordinator together), and the
  // coordinator's listener then replaces the workspace under this call.
  const core::InteractiveControlScreenState& s = *state_;
  const bool canControl = s.canControl();
  const bool enabled = s.armEnabled();
  const bool held = s.heldByPage();
  const bool allowed = s.motionAllowed();
  const bool complete = s.jointsComplete();
  const bool busy = s.busy();
  const bool returning = s.returningToInitial();
  const std::optional<core::Pose> pose = s.pose();
  const bool initialAvailable = s.initialPoseAvailable();
  if (!workspace_) return;
  syncView();
  const auto& t = lvTokens(this);

  // Left panel.
  dot_->setColor(allowed ? t.success : t.accent);
  dot_->setActive(allowed);
  const std::optional<core::EulerZYX> euler = pose ? std::optional(pose->eulerZYX()) : std::nullopt;
  // A missing pose turns into six empty values, which the text functions show as "-- mm" and "--
  // °". With a pose whose x is 0.25 the first row reads "250.0", followed by its unit label.
  const std::array<std::optional<double>, 3> positions = {pose ? std::optional(pose->x) : std::nullopt,
                                                           pose ? std::optional(pose->y) : std::nullopt,
                                                           pose ? std::optional(pose->z) : std::nullopt};
  const std::array<std::optional<double>, 3> angles = {euler ? std::optional(euler->rx) : std::nullopt,
                                                        euler ? std::optional(euler->ry) : std::nullopt,
                                                        euler ? std::optional(euler->rz) : std::nullopt};
  for (int i = 0; i < 3; ++i) {
    values_[i]->setText(core::gizmoMillimetresText(positions[i]));
    // The placeholder for a missing position already contains "mm", so the separate unit is hidden
    // to avoid showing it twice.
    units_[i]->setVisible(pose.has_value());
    values_[3 + i]->setText(core::gizmoDegreesText(angles[i]));
  }
  // motionAllowed() is false during a return, so without this case the hint would fall through to
  // the last one and ask for an arm to be enabled that is enabled already.
  if (returning) {
    setParagraphText(hint_, QStringLiteral("正在返回初始位"));
  } else if (allowed) {
    setParagraphText(hint_, s.gizmoMode() == kRotate ? QStringLiteral("拖动 3D 圆环旋转末端") : QStringLiteral("拖动 3D 箭头平移末端"));
  } else {
    setParagraphText(hint_, QStringLiteral("请先使能机械臂"));
  }

  // Right panel.
  if (shownEnabled_ != enabled) {
    shownEnabled_ = enabled;
    enabledText_->update();
  }
  enabledText_->setText(enabled ? QStringLiteral("已使能") : QStringLiteral("未使能"));
  // While a command runs the look still follows armEnabled(): releasing an enabled arm keeps the
  // danger look, enabling a disabled one the primary look.
  if (busy) {
    enableButton_->present(QStringLiteral("处理中"), enabled ? InteractiveActionButton::Look::danger
                                                            : InteractiveActionButton::Look::primary,
                           ShellGlyph::power, true);
  } else if (enabled) {
    enableButton_->present(QStringLiteral("释放"), InteractiveActionButton::Look::danger, ShellGlyph::power);
  } else {
    enableButton_->present(QStringLiteral("使能"), InteractiveActionButton::Look::primary, ShellGlyph::power);
  }
  // Enabling needs all six joints, releasing does not. With three joints reported and one of them
  // enabled, `complete` is false and `enabled` is true, so an arm that can be controlled can still
  // be released; with three joints reported and none enabled the button stays off.
  enableButton_->setEnabled(!busy && canControl && (enabled || complete));
  // Tested first because the arm is normally still enabled and held during a return, and the next
  // case would then invite the user to drag the gizmo.
  if (returning) {
    setParagraphText(statusLine_, QStringLiteral("正在返回初始位，可随时释放停止"));
  } else if (enabled && held) {
    setParagraphText(statusLine_, QStringLiteral("可拖动 3D 控制器进行运动"));
  } else if (enabled) {
    // The joints were enabled elsewhere (another page, or the arm came up so): the gizmo does not
    // drive an arm this page has not held, and shows no handles. The way to it is 释放, then 使能.
    setParagraphText(statusLine_, QStringLiteral("设备仍处于使能状态，点击释放后再使能"));
  } else if (complete) {
    setParagraphText(statusLine_, QStringLiteral("使能后才会开放运动操作"));
  } else {
    setParagraphText(statusLine_, QStringLiteral("正在等待 6 个关节状态"));
  }
  // Any mode other than rotate counts as translate here, so exactly one of the two buttons is
  // shown as selected.
  const bool rotate = s.gizmoMode() == kRotate;
  translateButton_->present(QStringLiteral("平移模式"),
                            rotate ? InteractiveActionButton::Look::outlined : InteractiveActionButton::Look::selected,
                            std::nullopt);
  rotateButton_->present(QStringLiteral("旋转模式"),
                         rotate ? InteractiveActionButton::Look::selected : InteractiveActionButton::Look::outlined,
                         std::nullopt);
  setGuiDiagnosticsSelected(translateButton_, !rotate);
  setGuiDiagnosticsSelected(rotateButton_, rotate);
  // The same condition is tested in _selectGizmoMode(), which drops a press that slips through
  // between a change of the state and this refresh.
  translateButton_->setEnabled(allowed);
  rotateButton_->setEnabled(allowed);
  initialButton_->present(returning ? QStringLiteral("返回中") : QStringLiteral("返回初始位"),
                          InteractiveActionButton::Look::outlined, ShellGlyph::refresh, returning);
  // `allowed` is already false while a command or a return runs, so a return cannot be started
  // twice from here. The warning line below depends only on the missing pose and is shown for a
  // disabled arm too.
  initialButton_->setEnabled(allowed && initialAvailable);
  missingInitialLine_->setVisible(!initialAvailable);
}
