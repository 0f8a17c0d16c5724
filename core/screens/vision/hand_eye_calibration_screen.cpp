/*
 * Runs one visit to the hand-eye calibration page, from reading the selected arm to shutting down
 * the visit's controller. Opening builds a target from the arm's ip, serial and port; without one
 * there is no controller and no picture loop. body() picks a body from the target and the camera
 * mode, and rebuild() replaces widgets only when that pick changes. The picture loop fetches
 * frames, submits them to a decoder and pushes the result into the viewport. The ways out share
 * exiting_ and exitShutdownDone_, and coroutines reach the page through a QPointer, because it may
 * be destroyed while they wait.
 */
#include "core/screens/vision/hand_eye_calibration_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/screens/vision/hand_eye_preview_viewport.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>

namespace core {

const platform::Provider<std::shared_ptr<HandEyeCalibrationService>> handEyeCalibrationPreviewServiceProvider{
    [](platform::Ref& ref) {
      auto service = std::make_shared<HandEyeCalibrationService>();
      // The callback holds its own shared_ptr, so the service still exists when the provider goes.
      // dispose() is asynchronous and nobody waits for it here, hence the detach.
      ref.onDispose([service] { platform::detach(service->dispose(), QStringLiteral("hand-eye preview service")); });
      return service;
    }};

namespace {

using Phase = CalibrationUiPhase;

// Absent text becomes an empty string, which toInt() rejects, so a missing port and an unreadable
// one both give nullopt: "9000" gives 9000, "90x" gives nothing. open() then makes no target.
std::optional<int> parsePort(const std::optional<QString>& text) {
  bool ok = false;
  const int port = text.value_or(QString()).toInt(&ok);
  return ok ? std::optional<int>(port) : std::nullopt;
}

}  // namespace

// ---- Texts ------------------------------------------------------------------------------------

QString HandEyeCalibrationScreen::_phaseLabel(Phase phase, const std::optional<CalibrationRuntimeStatus>& runtimeStatus) {
  switch (phase) {
    case Phase::idle: return QStringLiteral("待开始");
    case Phase::startingRuntime: return QStringLiteral("准备中");
    case Phase::runtimeUnavailable: return QStringLiteral("暂不可用");
    case Phase::runtimeReady: return QStringLiteral("可开始");
    case Phase::startingSession: return QStringLiteral("采样准备中");
    case Phase::sessionActive: return QStringLiteral("采样中");
    case Phase::solving: return QStringLiteral("计算中");
    case Phase::resultReady:
      // A result alone is not enough for the "result" label: if the runtime status is absent or
      // not ready, the text falls back to the one for runtimeReady.
      return runtimeStatus && runtimeStatus->isReady() ? QStringLiteral("结果已生成") : QStringLiteral("可开始");
    case Phase::applyInProgress: return QStringLiteral("保存中");
    case Phase::rollbackInProgress: return QStringLiteral("恢复中");
    case Phase::error: return QStringLiteral("出现异常");
  }
  return {};
}

// Work in progress takes the warning colour, failures the danger colour, and phases that wait for
// the user the success colour. Unlike the label, the colour of resultReady does not depend on the
// runtime status. A new phase needs a case in all three phase switches, or it falls through to the
// value after the switch.
QColor HandEyeCalibrationScreen::_phaseColor(Phase phase, const LumaverilThemeTokens& t) {
  switch (phase) {
    case Phase::idle: return t.textMuted;
    case Phase::startingRuntime:
    case Phase::startingSession:
    case Phase::solving:
    case Phase::applyInProgress:
    case Phase::rollbackInProgress: return t.warning;
    case Phase::runtimeUnavailable:
    case Phase::error: return t.danger;
    case Phase::runtimeReady:
    case Phase::sessionActive:
    case Phase::resultReady: return t.success;
  }
  return t.textMuted;
}

// refreshPicture() passes this text to the viewport, which draws it only while it has neither a
// picture nor a spinner.
QString HandEyeCalibrationScreen::_phaseHint(Phase phase) {
  switch (phase) {
    case Phase::idle: return QStringLiteral("准备完成后即可开始标定。");
    case Phase::startingRuntime: return QStringLiteral("正在准备标定环境…");
    case Phase::runtimeUnavailable: return QStringLiteral("暂无法开始标定，请确认设备连接后重试。");
    case Phase::runtimeReady: return QStringLiteral("已就绪，请选择相机与标定板。");
    case Phase::startingSession: return QStringLiteral("正在准备采样…");
    case Phase::sessionActive:
    case Phase::solving:
    case Phase::resultReady:
    case Phase::applyInProgress:
    case Phase::rollbackInProgress: return QStringLiteral("开始标定后在此显示预览与采样提示。");
    case Phase::error: return QStringLiteral("标定过程中出现异常，请刷新后重试。");
  }
  return {};
}

QString HandEyeCalibrationScreen::_formatBoardLabel(int index, const CalibrationBoardPreset& board) {
  // The index counts from 0 and the label from 1, so index 0 with 5 by 7 squares reads "标定板 1
  // (5x7)".
  return QStringLiteral("标定板 %1 (%2x%3)").arg(index + 1).arg(board.squaresX).arg(board.squaresY);
}

// A source that is not blank after trimming is the label. Otherwise the position decides: index 0
// is the recommended set and index 1 becomes "参数方案 2".
QString HandEyeCalibrationScreen::_formatProfileLabel(int index, const CalibrationProfile& profile) {
  const QString source = profile.source.value_or(QString()).trimmed();
  if (!source.isEmpty()) return source;
  return index == 0 ? QStringLiteral("推荐参数") : QStringLiteral("参数方案 %1").arg(index + 1);
}

QString HandEyeCalibrationScreen::_formatMatrix(const std::vector<std::vector<double>>& matrix) {
  QStringList rows;
  for (const std::vector<double>& row : matrix) {
    QStringList values;
    // Padding to 12 characters lines the columns up in a fixed-width font: "0.500000" gets four
    // leading spaces. rightJustified() does not cut, so a longer number stays whole and pushes its
    // row to the right.
    for (double value : row) values << platform::toFixed(value, 6).rightJustified(12, QLatin1Char(' '));
    rows << values.join(QLatin1Char(' '));
  }
  return rows.join(QLatin1Char('\n'));
}

std::array<double, 20> HandEyeCalibrationScreen::_brightnessColorMatrix(double b) {
  // Each colour row has b on its own channel and no offset, and the alpha row is the identity.
  // With b = 0.8 a red of 200 becomes 160.
  return {b, 0, 0, 0, 0, 0, b, 0, 0, 0, 0, 0, b, 0, 0, 0, 0, 0, 1, 0};
}

// ---- Opening ----------------------------------------------------------------------------------

HandEyeCalibrationScreen::HandEyeCalibrationScreen(QWidget* parent)
    : HandEyeCalibrationScreen(platform::rootContainer(), parent) {}

HandEyeCalibrationScreen::HandEyeCalibrationScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container), cameraMode_(CameraConnectionMode::autoDetect) {
  setObjectName(QStringLiteral("screen.hand-eye"));
  setAutoFillBackground(false);
  // The decoder goes with the page: a frame still on the worker then comes back to nobody.
  frameDecoder_ = std::make_unique<CameraFrameDecoder>([this](std::shared_ptr<const DecodedCameraFrame> frame) {
    latestImage_ = frame->image;
    latestScaled_ = frame->scaled;
    refreshPicture();
  });
  // The layout and the decoder must exist before open(): open() ends in rebuild(), which adds the
  // body to outer_, and the loop it starts submits frames to frameDecoder_.
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);
  open();
}

void HandEyeCalibrationScreen::open() {
  // 1.
  previewService_ = container_.read(handEyeCalibrationPreviewServiceProvider);
  // 2.
  const std::optional<TextMap> selected = container_.read(selectedRobotProvider);
  std::optional<QString> ip, serial;
  std::optional<int> port;
  if (selected) {
    // Kept even if no target results. An arm without an id is later matched by serial, ip and port
    // alone.
    armId_ = textMapValue(*selected, QStringLiteral("arm_id"));
    ip = textMapValue(*selected, QStringLiteral("ip"));
    serial = textMapValue(*selected, QStringLiteral("serial"));
    port = parsePort(textMapValue(*selected, QStringLiteral("ws_port")));
    // 3.
    const std::optional<QString> mode = textMapValue(*selected, QStringLiteral("camera_connection_mode"));
    // A missing or different text matches neither line and leaves the autoDetect set by the
    // constructor.
    if (mode == QStringLiteral("connected")) cameraMode_ = CameraConnectionMode::connected;
    if (mode == QStringLiteral("disconnected")) cameraMode_ = CameraConnectionMode::disconnected;
  }
  providers_ = new platform::ProviderListener(this);
  // 4.
  if (ip && serial && port) {
    // All three values are needed. If one is missing, target_ stays empty and body() gives the
    // disconnected body, even though an arm is selected.
    target_ = CalibrationTarget::forVisit(*ip, *serial, *port);
    // The page's listener keeps the visit's controller for the page's life.
    providers_->listen(container_, handEyeCalibrationControllerProvider(*target_), [this](const HandEyeCalibrationViewState&) {
      if (body() == Body::full) refreshFull();
    });
    controller_ = container_.notifier(handEyeCalibrationControllerProvider(*target_));
    // The first tick runs before rebuild() has created a viewport, so its refreshPicture() calls
    // return without drawing.
    if (cameraMode_ != CameraConnectionMode::disconnected) startPreviewLoop();
    // Only noted here; the first showEvent() starts the controller's initialize().
    initializeScheduled_ = true;
  }
  // The display name follows renames.
  providers_->listen(container_, robotAliasesProvider, [this](const RobotNameMap&) { rebuild(); });
  providers_->listen(container_, acknowledgedRobotNamesProvider, [this](const RobotNameMap&) { rebuild(); });
  // 5.
  robotSubscription_ = new platform::ProviderListener(this);
  robotSubscription_->listen(container_, selectedRobotProvider,
                             [this](const std::optional<TextMap>& next) { onSelectedRobotChanged(next); });
  rebuild();
}

HandEyeCalibrationScreen::~HandEyeCalibrationScreen() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (providers_ != nullptr) providers_->clear();
  // Deleted by hand because Qt would delete this child only in the base class destructor, when the
  // members its callback uses are already gone.
  delete robotSubscription_;
  robotSubscription_ = nullptr;
  previewTimer_.stop();
  // After a completed exit the controller is already shut down and this is skipped. A pop does not
  // set exitShutdownDone_, so a visit that ended that way calls shutdown() again here.
  if (controller_ && !exitShutdownDone_) platform::detach(controller_->shutdown(), QStringLiteral("hand-eye page"));
}

void HandEyeCalibrationScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  watchRoute();
  if (!initializeScheduled_) return;
  // Cleared before the timer is set, so hiding and showing the page again does not initialize the
  // controller twice.
  initializeScheduled_ = false;
  // After the first frame, while the page still exists.
  QPointer<HandEyeCalibrationScreen> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self && self->controller_) platform::detach(self->controller_->initialize(), QStringLiteral("hand-eye initialize"));
  });
}

// Called at every show until a navigator reports the page as active. From then on the comparison
// with watchedNavigator_ prevents a second connection to the same navigator.
void HandEyeCalibrationScreen::watchRoute() {
  PageNavigator* navigator = PageNavigator::of(this);
  if (navigator == nullptr || navigator == watchedNavigator_ || !navigator->isActive(this)) return;
  watchedNavigator_ = navigator;
  wasRoute_ = true;
  // Every pop is let go; once the route has gone, the visit ends unless the exit ended it.
  QPointer<HandEyeCalibrationScreen> self(this);
  connect(navigator, &PageNavigator::routesChanged, this, [self] {
    if (!self || !self->watchedNavigator_ || !self->wasRoute_ || self->watchedNavigator_->isActive(self)) return;
    // The signal also comes for changes to other routes, which the isActive() test lets pass.
    // Clearing wasRoute_ makes the end of the route count once, however many changes follow.
    self->wasRoute_ = false;
    self->previewTimer_.stop();
    if (self->controller_ && !self->exitShutdownDone_) {
      platform::detach(self->controller_->shutdown(), QStringLiteral("hand-eye page popped"));
    }
  });
}

// Decides whether a changed map or a late reply still belongs to this visit. Only serial, ip, port
// and, if known at opening, arm_id count; a new display name or camera mode in the map is no
// change of arm. An empty selection or an unreadable port does not match.
bool HandEyeCalibrationScreen::_matchesTarget(const std::optional<TextMap>& selected) const {
  if (!target_ || !selected) return false;
  if (textMapValue(*selected, QStringLiteral("serial")) != target_->serial) return false;
  if (textMapValue(*selected, QStringLiteral("ip")) != target_->ip) return false;
  if (parsePort(textMapValue(*selected, QStringLiteral("ws_port")).value_or(QString())) != target_->wsPort) return false;
  if (!armId_) return true;
  return textMapValue(*selected, QStringLiteral("arm_id")) == armId_;
}

// 2. The selected arm changed.
void HandEyeCalibrationScreen::onSelectedRobotChanged(const std::optional<TextMap>& selected) {
  if (_matchesTarget(selected)) return;
  if (!target_) return;
  // The loop stops and the controller learns of the loss before any navigation, since leaving the
  // route can itself start a shutdown through watchRoute().
  previewTimer_.stop();
  if (controller_) controller_->handlePrimaryConnectionLost();
  PageNavigator* navigator = PageNavigator::of(this);
  if (navigator != nullptr && navigator->canPop(this)) {
    // pop() takes the top route, so it is right only while this page is on top. With another route
    // above, removeRoute() takes out this page and leaves that one.
    if (navigator->isCurrent(this)) {
      navigator->pop();
    } else {
      navigator->removeRoute(this);
    }
    return;
  }
  // Reached only when the page cannot be popped. Without a target body() becomes disconnected, so
  // rebuild() replaces the full body. controller_ stays set, so the destructor still shuts it
  // down.
  target_.reset();
  rebuild();
}

// ---- The picture loop -------------------------------------------------------------------------

void HandEyeCalibrationScreen::startPreviewLoop() {
  previewTimer_.stop();
  // Asks for a frame at once instead of waiting out the first period.
  tickPreviewFrame();
  QPointer<HandEyeCalibrationScreen> self(this);
  previewTimer_.startPeriodic(kHandEyePreviewFrameInterval.get(), [self] {
    if (self) self->tickPreviewFrame();
  });
}

// Sends at most one request at a time; ticks that find one out are skipped, not queued. If a reply
// takes 100 ms, the ticks at 33, 66 and 99 ms return at once and the one at 132 ms sends the next
// request.
void HandEyeCalibrationScreen::tickPreviewFrame() {
  if (!target_ || cameraMode_ == CameraConnectionMode::disconnected || previewRequestInFlight_ || exiting_ ||
      exitShutdownDone_) {
    return;
  }
  // Set before the coroutine is called, because a QCoro task starts running at the call and could
  // clear the flag before detach() returns.
  previewRequestInFlight_ = true;
  const QPointer<HandEyeCalibrationScreen> self(this);
  const std::shared_ptr<HandEyeCalibrationService> service = previewService_;
  const QString ip = target_->ip;
  platform::ProviderContainer* container = &container_;
  // The values go in as parameters, not captures: parameters are copied into the coroutine's
  // frame, while captures would die with the temporary lambda at the first suspension.
  platform::detach(
      [](QPointer<HandEyeCalibrationScreen> self, std::shared_ptr<HandEyeCalibrationService> service, QString ip,
         platform::ProviderContainer* container) -> QCoro::Task<void> {
        std::optional<QByteArray> frame;
        bool failed = false;
        try {
          frame = co_await service->fetchPreviewFrameBytes(ip);
        } catch (...) {
          failed = true;
        }
        if (!self) co_return;
        // Cleared ahead of the early returns below. If one of them left it set, every later tick
        // would return and the picture would stand still.
        self->previewRequestInFlight_ = false;
        // A reply for an arm that is no longer selected is dropped.
        if (!self->_matchesTarget(container->read(selectedRobotProvider))) co_return;
        if (failed) {
          // The last picture stays; without one the placeholder shows the current phase.
          if (!self->latestFrame_) self->refreshPicture();
          co_return;
        }
        // The fetch worked but brought no picture. The last image stays, and the refresh lets the
        // viewport drop its spinner.
        if (!frame) {
          self->refreshPicture();
          co_return;
        }
        self->latestFrame_ = *frame;
        // Set on arrival, not after decoding, so the badge can turn live shortly before the new
        // image appears. The decoder's callback refreshes the picture again once the image is
        // ready.
        self->hasLiveFrame_ = true;
        self->frameDecoder_->submit(*frame);
        self->refreshPicture();
      }(self, service, ip, container),
      QStringLiteral("hand-eye preview frame"));
  // Shows the request that has just gone out: with no image yet, this is what turns the spinner
  // on.
  refreshPicture();
}

// Only the picture: the frame, the placeholder and the badge.
void HandEyeCalibrationScreen::refreshPicture() {
  // The viewport exists only in the full body, and ticks, replies and decoded frames can arrive
  // without one.
  if (viewport_ == nullptr || !controller_) return;
  // rebuildBody() can replace the viewport, so the current one's area is passed at each refresh
  // and coming frames can be scaled to its size.
  frameDecoder_->addArea(viewport_->frameArea());
  viewport_->show(latestImage_, previewBrightness_, hasLiveFrame_, previewRequestInFlight_,
                  _phaseHint(controller_->state().phase), latestScaled_);
}

// ---- Exit -------------------------------------------------------------------------------------

QCoro::Task<void> HandEyeCalibrationScreen::_handleExitCalibration() {
  // 1.
  if (!controller_ || exiting_) co_return;
  // Copies for use after the awaits. The page can be destroyed while the dialog is open or the
  // shutdown runs, and from then on only these locals may be touched.
  const QPointer<HandEyeCalibrationScreen> self(this);
  const std::shared_ptr<HandEyeCalibrationController> controller = controller_;
  platform::ProviderContainer* container = &container_;
  // 2.
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(this, [](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("退出手眼标定");
    frame.tone = LumaverilTone::neutral;
    frame.maxWidth = 400;
    frame.body = lumaverilDialogMessage(QStringLiteral("退出将结束当前标定会话，确定退出？"));
    frame.key = QStringLiteral("handeye.exit-dialog");
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("handeye.exit-dialog.cancel");
    LumaverilDialogButton::PrimaryOptions confirm;
    confirm.key = QStringLiteral("handeye.exit-dialog.confirm");
    // Only the confirm button yields true. The test after the dialog compares with true, so
    // cancelling and closing without an answer both keep the session.
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
                     LumaverilDialogButton::primary(QStringLiteral("退出标定"), [&route] { route.close(true); }, confirm)};
    return new LumaverilDialogFrame(frame);
  });
  // 3.
  if (answer != true || !self) co_return;
  // From here ticks send no requests and a second call of this method returns at its first check.
  exiting_ = true;
  previewTimer_.stop();
  refreshFull();
  std::exception_ptr failure;
  try {
    // 4.
    co_await controller->shutdown();
    // Set before the page is popped, so that neither the route watcher nor the destructor repeats
    // the shutdown. If shutdown() throws, the flag stays false and they try again.
    if (self) self->exitShutdownDone_ = true;
    // 5.
    if (self && self->_matchesTarget(container->read(selectedRobotProvider))) {
      // Runs after the shutdown has finished, and only while the same arm is selected. A failure
      // here skips the pop, so the page stays and the toast below reports it.
      co_await container->notifier(cameraPreviewControllerProvider)->recoverAfterCalibrationExit();
      if (self) {
        self->exitShutdownDone_ = true;
        // 6. (The arm-change listener has handled a page whose arm changed.)
        if (PageNavigator* navigator = PageNavigator::of(self); navigator != nullptr && navigator->canPop(self)) {
          if (navigator->isCurrent(self)) {
            navigator->pop();
          } else {
            navigator->removeRoute(self);
          }
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // 7.
  if (failure && self) {
    const QString leadIn = QStringLiteral("退出标定失败：");
    showLumaverilToast(self, leadIn + controller->_reportError(leadIn, failure), LumaverilTone::danger);
  }
  // 8.
  if (self) {
    // Reset on success and failure alike, so a page that is still there does not stay in its
    // exiting state.
    self->exiting_ = false;
    self->refreshFull();
  }
}

// ---- Building ---------------------------------------------------------------------------------

HandEyeCalibrationScreen::Body HandEyeCalibrationScreen::body() const {
  // A missing target wins over the camera mode: with no arm and a disconnected camera, the body is
  // the one for no arm.
  if (!target_) return Body::disconnected;
  if (cameraMode_ == CameraConnectionMode::disconnected) return Body::cameraDisabled;
  return Body::full;
}

QString HandEyeCalibrationScreen::displayName() const {
  if (!target_) return {};
  // The names are read from the container at each call, not kept in the page, so there is no copy
  // that a rename could leave stale.
  const std::optional<TextMap> selected = container_.read(selectedRobotProvider);
  const std::optional<QString> remote =
      selected ? textMapValue(*selected, QStringLiteral("remote_display_name")) : std::optional<QString>();
  return resolveRobotDisplayName(container_.read(acknowledgedRobotNamesProvider), container_.read(robotAliasesProvider),
                                 remote, target_->serial);
}

void HandEyeCalibrationScreen::setPreviewBrightness(double brightness) {
  // Limits the value to 0.55 to 1.0: 0.3 becomes 0.55 and 1.4 becomes 1.0. Only the display
  // darkens; latestImage_ is not changed.
  previewBrightness_ = std::clamp(brightness, 0.55, 1.0);
  refreshFull();
}

// Keeps the existing controls as long as the kind of body is the same. At the first call
// shownBody_ is empty and differs from any body, so the widgets are built.
void HandEyeCalibrationScreen::rebuild() {
  if (shownBody_ != body()) {
    rebuildBody();
    return;
  }
  // This also runs for the two bodies without controls, for instance after a rename, so
  // refreshFull() has to accept null widget pointers.
  refreshFull();
}

void HandEyeCalibrationScreen::rebuildBody() {
  shownBody_ = body();
  if (bodyWidget_ != nullptr) {
    // The deletion waits for the event loop, since the call may come from a signal of a control
    // inside this body. Hiding it takes it off the screen and out of the layout's space at once.
    bodyWidget_->hide();
    bodyWidget_->deleteLater();
  }
  // These point into the old body. They are cleared before the new one is built because null is
  // how refreshPicture() and relayout() tell that a control does not exist. A new control of the
  // body must be added here.
  backButton_ = exitButton_ = nullptr;
  scroll_ = nullptr;
  workspaceRow_ = resultRow_ = nullptr;
  runtimeDynamic_ = workflowDynamic_ = metricsDynamic_ = samplesDynamic_ = resultDynamic_ = nullptr;
  viewport_ = nullptr;
  brightnessSlider_ = nullptr;
  brightnessValue_ = nullptr;
  brightnessReset_ = startButton_ = restartButton_ = solveButton_ = applyButton_ = rollbackButton_ = nullptr;
  cameraBox_ = profileBox_ = boardBox_ = nullptr;

  bodyWidget_ = new QWidget;
  auto* column = new QVBoxLayout(bodyWidget_);
  column->setContentsMargins(20, 14, 20, 0);
  column->setSpacing(12);
  const Body shown = *shownBody_;
  column->addWidget(buildHeader(shown == Body::full));
  switch (shown) {
    case Body::disconnected: column->addWidget(buildDisconnected(), 1); break;
    case Body::cameraDisabled: column->addWidget(buildCameraDisabled(), 1); break;
    case Body::full: column->addWidget(buildFull(), 1); break;
  }
  outer_->addWidget(bodyWidget_);
  if (shown == Body::full) {
    // Content first, then the row directions, which relayout() can set only once buildFull() has
    // created the scroll area and both rows.
    refreshFull();
    relayout();
  }
}


// Answers from the row's actual direction, not from the width, so relayout() remains the one place
// that applies the limits. Without a full body it is false.
bool HandEyeCalibrationScreen::workspaceSideBySide() const {
  return workspaceRow_ != nullptr && workspaceRow_->direction() == QBoxLayout::LeftToRight;
}
bool HandEyeCalibrationScreen::resultSideBySide() const {
  return resultRow_ != nullptr && resultRow_->direction() == QBoxLayout::LeftToRight;
}

void HandEyeCalibrationScreen::relayout() {
  if (scroll_ == nullptr) return;
  // Measures the visible width inside the scroll area, without margins or scroll bar. At 1100 the
  // workspace stands side by side (from 1040) while the results are stacked (below 1180).
  const int width = scroll_->viewport()->width();
  workspaceRow_->setDirection(width >= kWorkspaceSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  resultRow_->setDirection(width >= kResultSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void HandEyeCalibrationScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  relayout();
}

void HandEyeCalibrationScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const LumaverilThemeTokens& t = lvTokens(this);
  p.fillRect(rect(), t.canvas);
  // Painted over the canvas colour, which shows wherever the gradient is translucent.
  p.fillRect(rect(), LumaverilStudioBackdrop::gradient(QSizeF(size()), t));
}


}  // namespace core
