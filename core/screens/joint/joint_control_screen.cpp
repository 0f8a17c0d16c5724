/*
 * Builds the joint page and keeps it in step with the arm. A rebuild reads the page state and the
 * providers into one JointPageModel, replaces the cards whose structure changed, refreshes the
 * cards in place and lays them out. Input goes the other way, from a card through the callbacks of
 * actions() into the page state, whose changed signal leads back to a rebuild. The 3D view reports
 * where the arm and the focused joint appear; these projections, the layout and the measured dock
 * areas place the HUD card and its leader marks. While a pointer holds the HUD card, its locked
 * rectangle is shared with the view and the positioner.
 */
#include "core/screens/joint/joint_control_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/joint/joint_control_panels.h"
#include "core/screens/joint/joint_focus_leader_painter.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/responsive_helper.h"
#include "core/utils/joint_feedback_display.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/device/custom_end_effector_card.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/arm_3d/joint_hud_positioner.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/onboarding/lumaveril_onboarding_anchor.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QTouchEvent>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <utility>

using core::JointPageModel;

namespace {

const QString kJointCommandNoticeFamily = QStringLiteral("motion.command-notice");
const QString kArmModelAsset = QStringLiteral("packages/kestrix_gui_core/assets/models/arm.glb");
// These four keys select a widget in _rectInLeader(); the view and leader keys also serve as those
// widgets' object names.
const QString kViewKey = QStringLiteral("joint.view");
const QString kMotionKey = QStringLiteral("joint.motion-profile");
const QString kHudKey = QStringLiteral("joint.hud");
const QString kLeaderKey = QStringLiteral("joint.leader");

}  // namespace

// ---- The 3D view's place ---------------------------------------------------------------------

// Fills the page under the panels: the live 3D arm view (a plain backdrop when the page is made
// without it), given what the page hands it at every rebuild.
class JointControlScreen::SceneViewSlot : public QWidget {
 public:
  // With `live` false, setInputs() returns at once, so view_ stays null and paintEvent() draws the
  // backdrop instead.
  SceneViewSlot(QWidget* parent, platform::ProviderContainer& container, bool live)
      : QWidget(parent), container_(container), live_(live) {
    setObjectName(kViewKey);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Made once, before the view, and handed over with every set of view parameters, so a changed
    // lock rectangle reaches the view without a new setParams().
    lockRect_ = new core::ArmSceneCompositionListenable({}, this);
    connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { update(); });
  }
  // Null in a page made without the live view, and until the first setInputs().
  core::Arm3DView* view() const { return view_; }

  // Rebuilds call this each time, with freshly made callbacks. Skipping them when insets and stage
  // are equal loses nothing, because they capture the same page and state as the ones the view
  // already has.
  void setInputs(const JointArmViewInputs& inputs) {
    if (!live_) return;
    // A new build of the view only when what it frames by changes; the callbacks stay the page's.
    if (view_ && inputs.overlayInsets == insets_ && inputs.composeStage == compose_) return;
    insets_ = inputs.overlayInsets;
    compose_ = inputs.composeStage;
    core::Arm3DViewParams params;
    params.overlayInsets = inputs.overlayInsets;
    params.composeStage = inputs.composeStage;
    params.onJointTap = [tap = inputs.onJointTap](int joint) {
      if (tap) tap(joint);
    };
    // The pointed-to projection is copied into an optional at once, so the page keeps a value of
    // its own and does not depend on how long the view's object lives. A null pointer becomes
    // nullopt: the projection is gone.
    params.onJointProjectionChanged = [changed = inputs.onJointProjectionChanged](const core::JointScreenProjection* p) {
      if (changed) changed(p != nullptr ? std::optional<core::JointScreenProjection>(*p) : std::nullopt);
    };
    params.onSceneProjectionChanged = [changed = inputs.onSceneProjectionChanged](const core::ArmSceneProjection* p) {
      if (changed) changed(p != nullptr ? std::optional<core::ArmSceneProjection>(*p) : std::nullopt);
    };
    params.compositionListenable = lockRect_;
    params.container = &container_;
    // The first call makes the view; later ones pass new parameters to the same widget, so opening
    // the all-axes panel does not replace the 3D view.
    if (view_ == nullptr) {
      view_ = new core::Arm3DView(std::move(params), this);
      layout()->addWidget(view_);
    } else {
      view_->setParams(std::move(params));
    }
  }
  // The HUD card's held rectangle, which the view reads when it frames the arm.
  void setLockRect(const std::optional<QRectF>& rect) {
    // An invalid QVariant stands for "no lock".
    lockRect_->setValue(rect ? QVariant(*rect) : QVariant());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // A live view fills the slot through the layout, so the backdrop is needed only without one.
    if (view_ != nullptr) return;
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    // The glow sits slightly above the middle and scales with the longer side: on a 1200 x 800
    // slot the centre is (600, 360) and the radius 840. Beyond the radius the gradient keeps its
    // last colour, the canvas.
    QRadialGradient glow(QPointF(width() * 0.5, height() * 0.45), std::max(width(), height()) * 0.7);
    glow.setColorAt(0, t.backdropCenter);
    glow.setColorAt(0.55, t.backdropMid);
    glow.setColorAt(1, t.canvas);
    p.fillRect(rect(), glow);
  }

 private:
  platform::ProviderContainer& container_;
  bool live_;
  QPointer<core::Arm3DView> view_;
  core::ArmSceneCompositionListenable* lockRect_;
  QMarginsF insets_;
  bool compose_ = false;
};

// ---- HUD card frame --------------------------------------------------------------------------

// Holds the HUD card. Every pointer that goes down anywhere on it (its controls included) locks
// the card's place until that pointer is up or cancelled. Touch points are read from the window's
// own input, before the widgets share it out, so that each is seen with its id while the card's
// controls still get the input they would otherwise get; the mouse is read there and on the card's
// widgets (input sent to a widget directly never passes the window).
class JointControlScreen::HudFrame : public QWidget {
 public:
  // The card goes into the layout before watchWidgets() runs, since that call finds the card and
  // its controls by walking the frame's children.
  HudFrame(JointControlScreen* page, core::JointPanel* card) : QWidget(page), page_(page), card_(card) {
    setObjectName(QStringLiteral("joint.hud.frame"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
    watchWindow();
    watchWidgets(this);
  }
  ~HudFrame() override {
    if (window_) window_->removeEventFilter(this);
  }
  core::JointPanel* card() const { return card_; }
  // The id a mouse pointer is held under (touch points keep their own ids, which are >= 0).
  static constexpr int kMousePointer = -1;

 protected:
  // The native window may not exist yet when the frame is built, or may be another one by the time
  // it is shown, so the watch is renewed here.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    watchWindow();
  }

  // Watches two kinds of object, the card's widgets and the native window, and consumes nothing:
  // the returns all go through the base filter, which lets the event pass on to its receiver.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) {
      // The card's own widgets: the mouse only.
      if (event->type() == QEvent::ChildAdded) {
        // Controls added to the card later are watched too, together with the children they have
        // at that moment.
        if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watchWidgets(child);
      } else if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
        // The receiver is one of the card's widgets, so a press counts as on the card without a
        // position test.
        onMouse(static_cast<QMouseEvent*>(event), true);
      }
      return QWidget::eventFilter(watched, event);
    }
    // A hidden frame still has its filter on the window; a press where it would lie must not lock
    // anything.
    if (!isVisible()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
        // The same click can arrive here and again at a card widget. Both use the id
        // kMousePointer, and the held ids form a set, so the second press adds nothing and the
        // second release finds nothing to remove.
        onMouse(static_cast<QMouseEvent*>(event), contains(static_cast<QMouseEvent*>(event)->scenePosition()));
        break;
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        for (const QEventPoint& point : static_cast<QTouchEvent*>(event)->points()) {
          // A press must lie on the card to lock it, but a release counts wherever the finger is,
          // because it may have slid off the card while dragging.
          if (point.state() == QEventPoint::Pressed && contains(point.scenePosition())) page_->_lockHud(point.id());
          if (point.state() == QEventPoint::Released) release(point.id());
        }
        break;
      case QEvent::TouchCancel: {
        // Works on a copy, since _unlockHud() erases from the page's set during the loop. A cancel
        // drops all held pointers, a held mouse button included.
        const std::set<int> pointers = page_->hudPointers();
        for (int id : pointers) page_->_unlockHud(id);
        break;
      }
      default: break;
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  // `onCard` matters for a press alone; a release ends the hold wherever the mouse is.
  void onMouse(const QMouseEvent* mouse, bool onCard) {
    // A mouse event made from a touch is seen as that touch.
    if (mouse->source() != Qt::MouseEventNotSynthesized) return;
    if (mouse->type() == QEvent::MouseButtonPress) {
      if (onCard) page_->_lockHud(kMousePointer);
    } else if (mouse->buttons() == Qt::NoButton) {
      // On a release, buttons() no longer contains the button let go. With left and right both
      // down, releasing right leaves left in the set, and the lock stays until left is up too.
      release(kMousePointer);
    }
  }
  // Calling this again for a widget that is already watched does no harm: Qt moves an installed
  // filter to the front instead of adding it twice.
  void watchWidgets(QWidget* widget) {
    widget->installEventFilter(this);
    for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
  }
  // Event positions are relative to the window, so the frame's corner is mapped to the window
  // before the test.
  bool contains(const QPointF& windowPoint) const {
    return QRectF(QPointF(mapTo(window(), QPoint(0, 0))), QSizeF(size())).contains(windowPoint);
  }
  // Pointers that went down elsewhere are not in the set. Without the test, their release would
  // reach _unlockHud(), which finds no pointer held and places the card again for nothing.
  void release(int id) {
    if (page_->hudPointers().count(id) > 0) page_->_unlockHud(id);
  }
  // Does nothing while there is no native window or when it is already the watched one; after a
  // change of window the filter moves from the old to the new.
  void watchWindow() {
    QWindow* handle = window()->windowHandle();
    if (handle == nullptr || handle == window_) return;
    if (window_) window_->removeEventFilter(this);
    window_ = handle;
    window_->installEventFilter(this);
  }

  JointControlScreen* page_;
  core::JointPanel* card_;
  // Becomes null by itself if the window is destroyed before the frame.
  QPointer<QWindow> window_;
};

// ---- Leader layer ----------------------------------------------------------------------------

class JointControlScreen::LeaderLayer : public QWidget {
 public:
  explicit LeaderLayer(QWidget* parent) : QWidget(parent) {
    setObjectName(kLeaderKey);
    // The layer is raised over the cards and spans the page; without this it would take the
    // presses meant for them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }
  // The full update also covers the old marks, so shown_ can be overwritten here without first
  // adding its area to a dirty region.
  void setPainter(std::unique_ptr<core::JointFocusLeaderPainter> painter) {
    painter_ = std::move(painter);
    update();  // a new painter always repaints
    shown_ = marksNow();
  }
  const core::JointFocusLeaderPainter* painter() const { return painter_.get(); }
  int draws() const { return draws_; }
  // The marks moved (or may have): repaints where they were and where they are now, not the
  // whole page (the layer lies over every card of the page).
  void refresh() {
    // Old and new place are joined because the old marks must be erased as well. If there were
    // none and are none now, the region is empty and nothing repaints.
    const QRect now = marksNow();
    const QRegion dirty = QRegion(shown_) + now;
    shown_ = now;
    if (!dirty.isEmpty()) update(dirty);
  }
  // The leader ends at `w`'s card: its moves and resizes move the marks.
  void follow(QWidget* w) {
    // Called for the same widgets at each rebuild, which is fine, since installing a filter again
    // does not make it run twice.
    if (w != nullptr) w->installEventFilter(this);
  }

 protected:
  // Qt stores the new geometry before it sends Move or Resize, so marksNow() already sees the
  // moved card although the filter runs before the card handles the event.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) refresh();
    return QWidget::eventFilter(watched, event);
  }
  void paintEvent(QPaintEvent* event) override {
    if (!painter_) return;
    // The layer spans the page, under the status bar and the panels: their repaints (a status
    // dot's halo step, a card's corner over a new picture) reach it, and most are nowhere near
    // the marks.
    const QRect drawn = marksNow();
    if (drawn.isEmpty() || !event->region().intersects(drawn)) return;
    // Counts the paints that touched the marks; the page passes the number on through
    // leaderDrawCount().
    ++draws_;
    QPainter p(this);
    painter_->paint(p, event->region());
  }

 private:
  // Gives an empty rectangle without a painter or a plan, which refresh() and paintEvent() take as
  // nothing to draw. toAlignedRect() rounds outwards, so a mark from x 10.4 to 20.2 gets the
  // pixels from 10 to 21 and its edge is not cut.
  QRect marksNow() const {
    const auto plan = painter_ ? painter_->plan() : std::nullopt;
    return plan ? core::JointFocusLeaderPainter::bounds(*plan, painter_->dark()).toAlignedRect() : QRect();
  }

  std::unique_ptr<core::JointFocusLeaderPainter> painter_;
  int draws_ = 0;
  QRect shown_;  // where the marks were at the last refresh
};

// ---- Page ------------------------------------------------------------------------------------

JointControlScreen::JointControlScreen(QWidget* parent) : JointControlScreen(platform::rootContainer(), parent) {}

// Order matters: the widgets and callbacks are made first, then the listeners, then the state is
// attached and started, and last comes the first rebuild. The mode card is built here once for the
// page's life; syncStructure() makes the others when they are needed.
JointControlScreen::JointControlScreen(platform::ProviderContainer& container, QWidget* parent, bool liveView)
    : ShellPage(parent), container_(container), state_(new core::JointControlScreenState(container, this)) {
  setObjectName(QStringLiteral("screen.joints"));
  view_ = new SceneViewSlot(this, container, liveView);
  notConnected_ = new LumaverilLabel(QStringLiteral("未连接机器人"), lumaverilFont(16, QFont::Medium),
                                     LumaverilLabel::secondary(), this);
  notConnected_->setObjectName(QStringLiteral("joint.not-connected"));
  notConnected_->setAlignment(Qt::AlignCenter);
  rightColumn_ = new QScrollArea(this);
  rightColumn_->setObjectName(QStringLiteral("joint.right-column"));
  rightColumn_->setFrameShape(QFrame::NoFrame);
  rightColumn_->setWidgetResizable(true);
  rightColumn_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rightColumn_->setAutoFillBackground(false);
  rightColumn_->viewport()->setAutoFillBackground(false);
  auto* column = new QWidget;
  column->setAutoFillBackground(false);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(12);
  // The callbacks capture state_, so it has to be set before this call; the initializer list does
  // that.
  modeCard_ = core::buildModeSafetyCard(actions());
  new LumaverilOnboardingAnchor(core::OnboardingTarget::modeAndSafety, modeCard_);
  columnLayout->addWidget(modeCard_);
  // The stretch keeps the cards at the top. syncStructure() inserts the motion card at index 1,
  // between the mode card and this stretch.
  columnLayout->addStretch(1);
  rightColumn_->setWidget(column);
  // QScrollArea::setWidget() turns the widget's background fill on, so it is switched off once
  // more; otherwise the column would cover the 3D view behind it.
  column->setAutoFillBackground(false);

  QPointer<JointControlScreen> self(this);
  state_->onCommandNotice = [self](const QString& message, std::function<bool()> stillTrue) {
    if (!self) return;
    LumaverilToastOptions options;
    options.tone = LumaverilTone::danger;
    // A notice waiting behind others is not shown once what it says no longer holds.
    options.stillTrue = std::move(stillTrue);
    showDiagnosticSnackBar(self, kJointCommandNoticeFamily, message, lumaverilToastNoticeBuilder(self, message, options));
  };
  connect(state_, &core::JointControlScreenState::changed, this, [this] { rebuild(); });
  // Followed targets change values but not structure, so this path skips the layout, the keys and
  // the view.
  connect(state_, &core::JointControlScreenState::targetsFollowed, this, [this] { refreshJointValues(); });
  providers_ = new platform::ProviderListener(this);
  // A generic lambda, since the providers carry different value types; the value is ignored
  // because rebuild() reads everything afresh.
  const auto redraw = [this](const auto&) { rebuild(); };
  providers_->listen(container_, core::activeArmCommandCoordinatorProvider, redraw);
  providers_->listen(container_, core::activeArmConnectionProvider, redraw);
  providers_->listen(container_, core::activeArmModelProvider, redraw);
  providers_->listen(container_, core::armControlModeProvider, redraw);
  providers_->listen(container_, core::activeSpeedModeProvider, redraw);
  // The custom end-effector card follows its motor without redrawing the page. It reads its
  // command's progress from the arm's latest state frame, so every frame (each writes its arm's
  // session status by slot) may change what it shows, also while the motor's own state repeats.
  providers_->listen(container_, core::activeEndEffectorStateProvider, [this](const auto&) { syncCustomCard(true); });
  providers_->listen(container_, core::armSessionStatusBySlotProvider, [this](const auto&) { syncCustomCard(true); });
  providers_->listen(container_, core::activeArmOperationalProvider, [this](const auto&) { syncCustomCard(true); });
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { rebuild(); });

  // Must come before the first rebuild: that one may create the 3D view, and isPageActive() drops
  // the view's reports as long as the state is not attached.
  state_->setAttached(true);
  state_->start();
  rebuild();
}

JointControlScreen::~JointControlScreen() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (providers_ != nullptr) providers_->clear();
  // From here on rebuild(), refreshJointValues() and syncCustomCard() return at once, so signals
  // sent while the state is disposed change nothing.
  disposing_ = true;
  feedbackWatch_.cancel();
  state_->setAttached(false);
  state_->dispose();
  // The 3D view goes while the page is still whole: its disposal reports its projections gone to
  // the page's callbacks, which must not reach a page already destroyed down to its QWidget.
  delete std::exchange(view_, nullptr);
}

// Gate for what arrives late: projection reports and the queued dock measurement.
bool JointControlScreen::isPageActive() const { return !disposing_ && state_->attached(); }

// Empties the pointer even when the widget is already gone, so that the tests for a missing card
// in syncStructure() see null and build a new one.
template <typename T>
void JointControlScreen::retire(QPointer<T>& widget) {
  // Taken off the page now, deleted after the current event: a control of it may be the one
  // being pressed.
  if (widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
  }
  widget = nullptr;
}

// Callbacks that need members of the page hold a QPointer and do nothing once the page is gone;
// the others go straight to the state, which is created with the page as its parent.
core::JointPageActions JointControlScreen::actions() {
  core::JointPageActions a;
  QPointer<JointControlScreen> self(this);
  core::JointControlScreenState* s = state_;
  // Release or enable is decided from the state at the moment of the press, not from the model the
  // button was last drawn with.
  a.enableOrRelease = [s] {
    if (s->armActive()) {
      platform::detach(s->_disableArmControls(), QStringLiteral("joint page release"));
    } else {
      platform::detach(s->_enableArmHoldCurrent(), QStringLiteral("joint page enable"));
    }
  };
  a.normalMode = [s] { platform::detach(s->_enableArmHoldCurrent(), QStringLiteral("joint page normal")); };
  a.zeroGravity = [s] { platform::detach(s->_startGravityCompensation(), QStringLiteral("joint page zero gravity")); };
  a.togglePause = [s] { s->_setSendingEnabled(!s->sendingEnabled()); };
  // Passes the coordinator read at the last rebuild, so the move is meant for the arm the page is
  // showing even if the active arm has changed since.
  a.zeroPose = [self, s] {
    if (self) s->_sendZeroPose(self->shownCoordinator_);
  };
  a.initialPose = [self, s] {
    if (self) s->_sendInitialPose(self->shownCoordinator_);
  };
  // Writes the requested mode, while model() reads armControlModeProvider: the card shows the new
  // mode when that provider reports it, not on the press itself. The speed mode is split in the
  // same way.
  a.setControlMode = [self](core::ArmControlMode mode) {
    if (self) self->container_.notifier(core::requestedArmControlModeProvider).set(mode);
  };
  a.setSpeedMode = [self](const QString& mode) {
    if (self) self->container_.notifier(core::speedModeProvider).set(mode);
  };
  a.setAllAxesExpanded = [s](bool expanded) { s->_setAllAxesExpanded(expanded); };
  a.selectJoint = [s](std::optional<int> joint) { s->_selectJoint(joint); };
  // A drag that begins on the HUD card has its own handler, which leaves the focus where it is.
  a.jointDragStart = [s](int joint, bool fromHud) {
    if (fromHud) {
      s->_onJointHudDragStart(joint);
    } else {
      s->_onJointDragStart(joint);
    }
  };
  a.jointChanged = [s](int joint, double value) { s->_onJointSliderChanged(joint, value); };
  a.jointDragEnd = [s] { s->_onJointDragEnd(); };
  a.nudge = [s](int joint, double delta) { s->_nudgeJoint(joint, delta); };
  a.gripperChanged = [s](double opening) { s->_onGripperSliderChanged(opening); };
  a.screwdriverSpeedChanged = [s](double speed) { s->_setScrewdriverSpeed(speed); };
  a.screwdriverForward = [s] { platform::detach(s->_screwdriverForward(), QStringLiteral("joint page screwdriver")); };
  a.screwdriverReverse = [s] { platform::detach(s->_screwdriverReverse(), QStringLiteral("joint page screwdriver")); };
  a.screwdriverStop = [s] { platform::detach(s->_screwdriverStop(), QStringLiteral("joint page screwdriver")); };
  return a;
}

// Takes one snapshot for the whole rebuild, so that all cards refreshed from it agree with each
// other.
JointPageModel JointControlScreen::model() const {
  const platform::ProviderReader read = platform::ProviderReader::reading(container_);
  const core::DeviceConfig config = container_.read(core::deviceConfigProvider);
  JointPageModel m;
  const auto& targets = state_->targets();
  // The model has room for six targets and the copy has no limit of its own, so the state must not
  // hold more.
  std::copy(targets.begin(), targets.end(), m.targets.begin());
  // Without a bound session the joints keep their default values.
  if (state_->binding()) m.joints = state_->binding()->jointStates(read);
  m.gripperPercent = state_->gripperPercent();
  m.screwdriverMaxVelocity = config.screwdriverConfig.maxVelocity;
  // The stored speed stays as set even above the maximum: with 8.0 stored and a maximum of 6.0,
  // the slider value is 8.0 and the speed to send is 6.0.
  m.screwdriverSliderSpeed = state_->screwdriverSpeed();
  // What forward and reverse send: the set speed, never above the device's maximum.
  m.screwdriverSpeed = std::min(state_->screwdriverSpeed(), config.screwdriverConfig.maxVelocity);
  m.focus = state_->focusedJoint();
  m.zeroGravity = state_->inputMode() == QStringLiteral("zero_gravity");
  m.sendingEnabled = state_->sendingEnabled();
  m.armEnabled = state_->armEnabled();
  m.armActive = state_->armActive();
  m.transitionBusy = state_->transitionBusy();
  m.releasing = state_->releasing();
  m.stopDisablePending = state_->stopDisablePending();
  m.canEnable = state_->canEnable();
  m.canAct = state_->canAct();
  m.controlsUnlocked = state_->_controlsUnlocked();
  m.poseMoveRunning = state_->poseMoveRunning();
  m.initialAvailable = state_->_initPositionsRad().has_value();
  m.showAllAxes = state_->showAllAxes();
  m.customEndEffector = config.endEffectorType == core::EndEffectorType::custom4310 ||
                        config.endEffectorType == core::EndEffectorType::custom4340;
  m.gripperFitted = state_->gripperFitted();
  m.screwdriverFitted = state_->screwdriverFitted();
  m.armModelV3 = container_.read(core::activeArmModelProvider) == core::ArmModel::v3;
  m.controlMode = container_.read(core::armControlModeProvider);
  m.speedMode = container_.read(core::activeSpeedModeProvider);
  m.desktop = ResponsiveHelper(this).isDesktop();
  return m;
}

// The steps build on each other: the layout comes before syncStructure(), which reads its card gap
// and stepper position; the cards exist before they are refreshed; and geometry comes last, since
// it uses the refreshed size hints.
void JointControlScreen::rebuild() {
  if (disposing_) return;
  ++rebuildCount_;
  shownCoordinator_ = container_.read(core::activeArmCommandCoordinatorProvider);
  const bool connected = shownCoordinator_ != nullptr;
  notConnected_->setVisible(!connected);
  if (!connected) {
    // Nothing but the notice.
    feedbackWatch_.cancel();
    feedbackWatchKey_.clear();
    view_->hide();
    rightColumn_->hide();
    retire(sideBar_);
    retire(allAxes_);
    retire(screwdriverBar_);
    retire(positioner_);
    retire(leader_);
    retire(motionCard_);
    sideBarKey_.clear();
    allAxesKey_.clear();
    screwdriverKey_.clear();
    // The keys are emptied together with their cards. For the HUD card the key alone decides, so
    // an old one would match after a reconnect with the same focus and the card would stay away.
    hudKey_.clear();
    motionKey_.clear();
    // Without a coordinator this sizes the view's slot and the notice and then returns.
    layOutPanels();
    return;
  }
  view_->show();
  rightColumn_->show();
  // Computed anew at each rebuild, because the page size, the safe area or the theme may be what
  // triggered it.
  layout_ = core::JointWorkspaceLayout::compute(QSizeF(size()), safeAreaInsets().top(),
                                                lvTokens(this).brightness);
  const JointPageModel m = model();
  syncFeedbackWatch(m);
  syncStructure(m);
  // Covers cards that syncStructure() has just built as well, some of which were made from the
  // actions alone and get their first values here.
  for (const QPointer<core::JointPanel>& panel : {modeCard_, motionCard_, sideBar_, allAxes_, screwdriverBar_}) {
    if (panel) panel->refresh(m);
  }
  if (hud_) hud_->card()->refresh(m);
  syncCustomCard(m.customEndEffector);

  // What the 3D view is given.
  QPointer<JointControlScreen> self(this);
  core::JointControlScreenState* s = state_;
  viewInputs_.modelAsset = kArmModelAsset;
  viewInputs_.onJointTap = [s](std::optional<int> joint) { s->_selectJoint(joint); };
  viewInputs_.onJointProjectionChanged = [self](std::optional<core::JointScreenProjection> p) {
    if (self) self->_onJointProjectionChanged(p);
  };
  viewInputs_.onSceneProjectionChanged = [self](std::optional<core::ArmSceneProjection> p) {
    if (self) self->_onSceneProjectionChanged(p);
  };
  // Of these inputs, the insets and the stage flag are what the view slot compares. Both follow
  // from the layout and the all-axes choice, so a mere change of values leaves the view as it is.
  viewInputs_.overlayInsets = layout_.overlayInsets(m.showAllAxes);
  viewInputs_.composeStage = !m.showAllAxes;
  viewInputs_.lockRect = [self]() -> std::optional<QRectF> { return self ? self->hudLockRect_ : std::nullopt; };
  view_->setInputs(viewInputs_);

  // The focus marks: a new painter for every rebuild.
  if (leader_) {
    // The focus is set whenever leader_ exists: syncStructure() has just kept or made the layer
    // for a focus from 1 to 6 and removed it otherwise.
    const int joint = *m.focus;
    // The projection and both rectangles are read through callbacks when the marks are planned, so
    // later movement needs just a refresh() of the layer. The accent colour and the dark flag are
    // copied, and a theme change renews them through rebuild().
    leader_->setPainter(std::make_unique<core::JointFocusLeaderPainter>(
        [self]() -> std::optional<core::JointScreenProjection> {
          return self ? self->jointProjection_ : std::nullopt;
        },
        joint, [self] { return self ? self->_rectInLeader(kViewKey) : std::nullopt; },
        [self] { return self ? self->_rectInLeader(kHudKey) : std::nullopt; }, lvTokens(this).accent,
        lvTokens(this).isDark()));
  }
  layOutPanels();
}

// The short path for followed targets: it refreshes the cards that show joint values and leaves
// structure, layout and 3D view alone.
void JointControlScreen::refreshJointValues() {
  if (disposing_ || shownCoordinator_ == nullptr) return;
  const JointPageModel m = model();
  for (const QPointer<core::JointPanel>& panel : {sideBar_, allAxes_}) {
    if (panel) panel->refresh(m);
  }
  if (hud_) hud_->card()->refresh(m);
}

void JointControlScreen::syncFeedbackWatch(const JointPageModel& m) {
  // Records what the cards are about to show; the watch below compares incoming feedback with it.
  signature_ = core::jointFeedbackDisplaySignature(m.joints, m.showAllAxes, m.focus);
  const std::optional<core::ActiveControlSession>& binding = state_->binding();
  if (!binding) {
    feedbackWatch_.cancel();
    feedbackWatchKey_.clear();
    return;
  }
  // One watch per bound arm, display choice and focus.
  const QString key = binding->connection().armId + QLatin1Char('|') + core::name(binding->connection().slot) +
                      QLatin1Char('|') + QString::number(binding->runtimeGeneration()) + QLatin1Char('|') +
                      QString::number(m.showAllAxes) + QLatin1Char('|') +
                      (m.focus ? QString::number(*m.focus) : QStringLiteral("-")) + QLatin1Char('|') +
                      QString::number(reinterpret_cast<quintptr>(binding->coordinator().get()));
  // Without this return each rebuild would subscribe again. It also leaves the watch in place when
  // the rebuild was started by that watch's own callback.
  if (key == feedbackWatchKey_) return;
  feedbackWatchKey_ = key;
  QPointer<JointControlScreen> self(this);
  const bool all = m.showAllAxes;
  const std::optional<int> focus = m.focus;
  // Shared by the page and the listener's selector, so the memo lives as long as either still uses
  // it.
  feedbackSignatures_ = std::make_shared<core::JointFeedbackSignatureMemo>(all, focus);
  feedbackWatch_ = binding->listenJoints(
      container_, [memo = feedbackSignatures_](const core::JointStates& states) { return memo->signature(states); },
      [self](const QString& signature) {
        // Compared with what the last rebuild displayed, not with the previous feedback: joint
        // states that would look the same on the page cause no redraw.
        if (self && signature != self->signature_) self->rebuild();
      });
}

// Replacing a card ends a drag on it, so the keys hold only what decides a card's structure, while
// changing values go through refresh(). The screwdriver bar and the leader layer have a single
// form and are compared just by whether they are wanted.
void JointControlScreen::syncStructure(const JointPageModel& m) {
  const core::JointPageActions a = actions();
  // Used in the HUD key alone, so the HUD card is built anew when the theme changes between light
  // and dark.
  const QString dark = QString::number(lvTokens(this).isDark());
  // Motion profile: the offered control modes.
  const QString motionKey = QString::number(m.armModelV3);
  if (motionKey != motionKey_ || !motionCard_) {
    retire(motionCard_);
    motionCard_ = core::buildMotionProfileCard(m, a);
    auto* column = static_cast<QVBoxLayout*>(rightColumn_->widget()->layout());
    column->insertWidget(1, motionCard_);
    motionKey_ = motionKey;
  }
  // Set at each rebuild rather than with the card, because the gap comes from the layout and can
  // change with the page size.
  static_cast<QVBoxLayout*>(rightColumn_->widget()->layout())->setSpacing(static_cast<int>(layout_.cardGap));

  // Side bar, or the all-axes panel.
  const QString tools = QString::number(m.gripperFitted) + QString::number(m.screwdriverFitted);
  // Two digits, such as "10" for a gripper without a screwdriver, or empty in the all-axes view.
  // The two forms cannot be equal, so switching views changes the key.
  const QString sideKey = m.showAllAxes ? QString() : tools;
  if (sideKey != sideBarKey_ || (!m.showAllAxes && !sideBar_)) {
    retire(sideBar_);
    if (!m.showAllAxes) {
      sideBar_ = core::buildJointSideBar(m, a);
      sideBar_->setParent(this);
      // The side bar and the all-axes panel use the same onboarding target; the page shows one or
      // the other, not both.
      new LumaverilOnboardingAnchor(core::OnboardingTarget::joints, sideBar_);
      sideBar_->show();
    }
    sideBarKey_ = sideKey;
  }
  const std::optional<CustomEndEffectorCardBinding> custom =
      m.customEndEffector ? state_->customEndEffectorCard() : std::nullopt;
  // With a gripper alone, no custom tool and the desktop layout this gives "1001". A custom card
  // adds its own key, so a different binding rebuilds the whole panel.
  const QString allKey = m.showAllAxes ? tools + QString::number(m.customEndEffector) + QString::number(m.desktop) +
                                             (custom ? custom->key : QString())
                                       : QString();
  if (allKey != allAxesKey_ || (m.showAllAxes && !allAxes_)) {
    retire(allAxes_);
    if (m.showAllAxes) {
      CustomEndEffectorCard* card = custom ? new CustomEndEffectorCard(custom->inputs, custom->key) : nullptr;
      if (card != nullptr) card->setObjectName(custom->key);
      customCard_ = card;
      allAxes_ = core::buildAllAxesPanel(m, a, card);
      allAxes_->setParent(this);
      new LumaverilOnboardingAnchor(core::OnboardingTarget::joints, allAxes_);
      allAxes_->show();
    }
    allAxesKey_ = allKey;
  }

  // The compact screwdriver bar beside the side bar, unless the tool is focused.
  const bool barWanted = !m.showAllAxes && m.screwdriverFitted && m.focus != 0;
  if (barWanted != static_cast<bool>(screwdriverBar_)) {
    retire(screwdriverBar_);
    if (barWanted) {
      screwdriverBar_ = core::buildScrewdriverBar(a);
      screwdriverBar_->setParent(this);
      screwdriverBar_->show();
    }
  }

  // The HUD card and the leader layer.
  QString hudKey;
  // Focus 3 with a gripper alone, the stepper below the slider and a light theme gives "3|10|10".
  // The key stays empty without a focus or in the all-axes view, which removes the card.
  if (!m.showAllAxes && m.focus) {
    hudKey = QString::number(*m.focus) + QLatin1Char('|') + tools + QLatin1Char('|') +
             QString::number(layout_.stepperBelowSlider) + dark;
  }
  if (hudKey != hudKey_) {
    retire(positioner_);
    // The held pointers and the locked rectangle belonged to the old card. When such a pointer is
    // let go later, release() does not find its id and ignores it.
    hudPointers_.clear();
    hudLockRect_.reset();
    if (!hudKey.isEmpty()) {
      core::JointPanel* card = *m.focus == 0 ? core::buildToolHudCard(m, a)
                                             : core::buildJointHudCard(*m.focus, layout_.stepperBelowSlider, a);
      positioner_ = new JointHudPositioner(this);
      positioner_->setObjectName(QStringLiteral("joint.hud.positioner"));
      hud_ = new HudFrame(this, card);
      positioner_->setCard(hud_);
      positioner_->show();
    }
    hudKey_ = hudKey;
  }
  // The tool (0) gets a HUD card but no leader, since the marks point at one of the joints 1 to 6.
  const bool leaderWanted = !m.showAllAxes && m.focus && *m.focus >= 1 && *m.focus <= 6;
  if (leaderWanted != static_cast<bool>(leader_)) {
    retire(leader_);
    if (leaderWanted) {
      leader_ = new LeaderLayer(this);
      leader_->show();
    }
  }
  if (leader_ && hud_) {
    // The leader's end depends on the frame's place on the page and on the card's place and size
    // inside the frame, so both are followed.
    leader_->follow(hud_);
    leader_->follow(hud_->card());
  }
}

// Passes new inputs to the existing card only if the binding still has the card's key. With
// another key the card is left as it is, and the next rebuild replaces the panel because its key
// differs as well.
void JointControlScreen::syncCustomCard(bool wanted) {
  if (!wanted || !customCard_ || disposing_) return;
  const std::optional<CustomEndEffectorCardBinding> custom = state_->customEndEffectorCard();
  if (custom && custom->key == customCard_->key()) customCard_->setInputs(custom->inputs);
}

// A new size can change structure as well as geometry, for example the stepper's position or the
// panel's columns, so a full rebuild is needed.
void JointControlScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  rebuild();
}

void JointControlScreen::safeAreaChanged() { rebuild(); }

void JointControlScreen::layOutPanels() {
  const QRect page = rect();
  view_->setGeometry(page);
  // Keeps the 3D view behind the panels, which are made later and float over it.
  view_->lower();
  notConnected_->setGeometry(page);
  if (!shownCoordinator_) return;
  const core::JointWorkspaceLayout& l = layout_;
  const int margin = static_cast<int>(core::kJointPageMargin);
  const QRectF column = l.rightColumn();
  rightColumn_->setGeometry(column.toRect());
  if (sideBar_) {
    // The bar takes its natural height up to the layout's limit: a hint of 700 with a limit of 560
    // gives 560.
    const int height = std::min(sideBar_->sizeHint().height(), static_cast<int>(l.sideBarMaxHeight));
    sideBar_->setGeometry(margin, static_cast<int>(l.sideBarTop), static_cast<int>(l.sideBarWidth), height);
  }
  if (allAxes_) {
    // The height is kept from going negative on a very low page: height 300, bottom inset 100 and
    // top 240 would give -40, so 0 is used.
    allAxes_->setGeometry(margin, static_cast<int>(l.rightColumnTop), static_cast<int>(l.allAxesWidth()),
                          std::max(0, static_cast<int>(l.page.height() - l.bottomInset - l.rightColumnTop)));
  }
  if (screwdriverBar_) {
    screwdriverBar_->setGeometry(static_cast<int>(margin + l.sideBarWidth + 20), static_cast<int>(l.rightColumnTop), 280,
                                 screwdriverBar_->sizeHint().height());
  }
  if (leader_) {
    leader_->setGeometry(page);
    leader_->raise();
  }
  if (positioner_) {
    positioner_->setGeometry(page);
    // Raised after the leader, so the HUD card lies above the marks.
    positioner_->raise();
  }
  // Places the card at once with the dock areas known so far; the queued measurement corrects it
  // if the new layout has moved them.
  placeHud();
  scheduleDockMeasure();
}

// The positioner's last result, or nullopt while there is no HUD card.
std::optional<core::JointHudPlacement> JointControlScreen::hudPlacement() const {
  if (!positioner_) return std::nullopt;
  return positioner_->lastPlacement();
}

QWidget* JointControlScreen::hudCard() const { return hud_ ? hud_->card() : nullptr; }

const core::JointFocusLeaderPainter* JointControlScreen::leaderPainter() const {
  return leader_ ? leader_->painter() : nullptr;
}

int JointControlScreen::leaderDrawCount() const { return leader_ ? leader_->draws() : 0; }

// Hands the positioner everything it decides from, so whoever changes the projection, the lock,
// the dock areas or the layout calls this afterwards. A nullopt projection clears the former one.
void JointControlScreen::placeHud() {
  if (!positioner_) return;
  const core::JointWorkspaceLayout& l = layout_;
  if (sceneProjection_) {
    positioner_->setSceneProjection(sceneProjection_->rects, sceneProjection_->moving);
  } else {
    positioner_->setSceneProjection(std::nullopt);
  }
  positioner_->setLockedRect(hudLockRect_);
  // Below the right column first, else below the side bar: the first that holds the card whole.
  std::vector<QRectF> dockSlots;
  if (hudDockArea_) dockSlots.push_back(*hudDockArea_);
  if (hudSideDockArea_) dockSlots.push_back(*hudSideDockArea_);
  // The list is empty until a measurement has found an area.
  positioner_->setDockRects(std::move(dockSlots));
  positioner_->setBounds(l.hudBounds());
  positioner_->setPreferredOffset(l.hudPreferredCorner());
  positioner_->setCardWidth(l.hudCardWidth);
  // The card may have moved, and the marks end at it.
  if (leader_) leader_->refresh();
}

// Several rebuilds in one turn of the event loop lead to a single measurement.
void JointControlScreen::scheduleDockMeasure() {
  if (dockMeasureQueued_) return;
  dockMeasureQueued_ = true;
  QPointer<JointControlScreen> self(this);
  // Once the frame is laid out.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    // Cleared first, so a rebuild during the measurement can queue another. measureDockArea()
    // itself ends in placeHud(), which queues nothing, so the two do not chase each other.
    self->dockMeasureQueued_ = false;
    self->measureDockArea();
  });
}

void JointControlScreen::measureDockArea() {
  if (!isPageActive()) return;
  // The free area starts under the motion card. While that card is hidden or has no size, the
  // former areas are kept.
  const std::optional<QRectF> card = _rectInLeader(kMotionKey);
  if (!card) return;
  // The shell's navigation dock floats over the page's bottom band (its safe inset): no slot
  // reaches into it.
  const double band = safeAreaInsets().bottom();
  const QRectF area = layout_.hudDockArea(card->bottom(), band);
  std::optional<QRectF> side;
  if (sideBar_ && sideBar_->isVisibleTo(this)) {
    // The side bar's bottom edge in page coordinates, after its height has been limited by
    // layOutPanels().
    side = layout_.hudSideDockArea(sideBar_->mapTo(this, QPoint(0, sideBar_->height())).y(), band);
  }
  // Rebuilds are frequent and mostly leave these areas unchanged, so the card is placed again only
  // when one differs.
  if (hudDockArea_ == area && hudSideDockArea_ == side) return;
  hudDockArea_ = area;
  hudSideDockArea_ = side;
  placeHud();
}

// Gives nullopt for an unknown key and for a widget that is missing, hidden or without size, so
// callers need one test for all of these.
std::optional<QRectF> JointControlScreen::_rectInLeader(const QString& key) const {
  const QWidget* target = nullptr;
  if (key == kViewKey) {
    target = view_;
  } else if (key == kMotionKey) {
    target = motionCard_;
  } else if (key == kHudKey) {
    target = hud_ ? hud_->card() : nullptr;
  } else if (key == kLeaderKey) {
    target = leader_;
  }
  if (target == nullptr || !target->isVisibleTo(this) || target->size().isEmpty()) return std::nullopt;
  // Without a leader layer the result is in page coordinates; that is the case for the tool's HUD
  // card, whose lock also uses this method.
  const QPointF offset = leader_ ? QPointF(leader_->pos()) : QPointF();
  const QPointF topLeft = QPointF(target->mapTo(this, QPoint(0, 0))) - offset;
  // Maps the far corner as well: a 240 x 160 card at (300, 200), with the leader at the page
  // origin, gives the corners (300, 200) and (540, 360).
  const QPointF bottomRight = QPointF(target->mapTo(this, QPoint(target->width(), target->height()))) - offset;
  return QRectF(topLeft, bottomRight);
}

// The view gets the rectangle at once, the positioner at the next placeHud(). A second pointer
// measures the card again.
void JointControlScreen::_lockHud(int pointerId) {
  hudPointers_.insert(pointerId);
  hudLockRect_ = _rectInLeader(kHudKey);
  view_->setLockRect(hudLockRect_);
}

void JointControlScreen::_unlockHud(int pointerId) {
  hudPointers_.erase(pointerId);
  // With fingers 0 and 1 on the card, lifting 0 leaves 1 in the set and the place stays locked.
  if (!hudPointers_.empty()) return;
  hudLockRect_.reset();
  view_->setLockRect(hudLockRect_);
  // Catches up with projections and layout changes that arrived while the card was held.
  placeHud();
}

// Concerns the arm as a whole and moves the card; placeHud() refreshes the marks too.
void JointControlScreen::_onSceneProjectionChanged(std::optional<core::ArmSceneProjection> projection) {
  if (!isPageActive()) return;
  sceneProjection_ = std::move(projection);
  placeHud();
}

// Concerns the joint the leader points at, so the marks are refreshed and the card stays where it
// is.
void JointControlScreen::_onJointProjectionChanged(std::optional<core::JointScreenProjection> projection) {
  if (!isPageActive()) return;
  jointProjection_ = std::move(projection);
  if (leader_) leader_->refresh();
}

QWidget* JointControlScreen::sceneView() const { return view_; }

// Null as long as the slot has not made its view, and for good in a page built without the live
// view.
core::Arm3DView* JointControlScreen::armView() const { return view_->view(); }
