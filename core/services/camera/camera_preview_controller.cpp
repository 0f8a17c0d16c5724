/*
 * Keeps the end camera's preview runtime of the selected arm running while someone looks at it,
 * and turns its frames into a state that views can draw. Changes of arm, page visibility and
 * overlay end in reevaluateActivity(), which starts, resumes or pauses the preview; start and stop
 * commands pass one after another through controlQueue_. Coroutines hold the controller weakly
 * across their waits and compare generation_ afterwards, so work begun for an earlier arm cannot
 * write into the current state. The frame bytes then go through CameraPreviewFrameDecode, and the
 * presentation provider joins the decoded picture with the controller's state.
 */
#include "core/services/camera/camera_preview_controller.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/services/controller_work_registry.h"
#include "core/services/vision/camera_preview_service.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/serial_chain.h"
#include "platform/text/text_form.h"


namespace core {

bool CameraPreviewViewState::canPreview() const {
  return ip && serial && cameraId && cameraMode != CameraConnectionMode::disconnected;
}

// An empty field in `changes` means "keep", so an optional of the state can be emptied only
// through its clear flag. The flags are applied last and win over a value given in the same call.
CameraPreviewViewState CameraPreviewViewState::copyWith(const Changes& changes) const {
  CameraPreviewViewState next = *this;
  if (changes.frameBytes) next.frameBytes = changes.frameBytes;
  if (changes.statusMessage) next.statusMessage = *changes.statusMessage;
  if (changes.requestInFlight) next.requestInFlight = *changes.requestInFlight;
  if (changes.starting) next.starting = *changes.starting;
  if (changes.lastFrameReceivedAt) next.lastFrameReceivedAt = changes.lastFrameReceivedAt;
  if (changes.estimatedFps) next.estimatedFps = changes.estimatedFps;
  if (changes.paused) next.paused = *changes.paused;
  if (changes.clearFrame) next.frameBytes.reset();
  if (changes.clearLastFrameReceivedAt) next.lastFrameReceivedAt.reset();
  if (changes.clearEstimatedFps) next.estimatedFps.reset();
  return next;
}

// Without an arm the ids stay empty, which makes canPreview() false. A mode text other than the
// two known ones, or none at all, leaves the mode at its default.
CameraPreviewViewState CameraPreviewViewState::initial(const std::optional<TextMap>& selectedRobot) {
  CameraPreviewViewState state;
  if (!selectedRobot) {
    state.statusMessage = QStringLiteral("请先连接机械臂后再查看末端画面");
    return state;
  }
  const std::optional<QString> mode = textMapValue(*selectedRobot, QStringLiteral("camera_connection_mode"));
  if (mode == QStringLiteral("connected")) {
    state.cameraMode = CameraConnectionMode::connected;
  } else if (mode == QStringLiteral("disconnected")) {
    state.cameraMode = CameraConnectionMode::disconnected;
  }
  switch (state.cameraMode) {
    case CameraConnectionMode::disconnected:
      state.statusMessage = QStringLiteral("当前设备配置为未连接末端相机");
      break;
    case CameraConnectionMode::connected: state.statusMessage = QStringLiteral("正在准备末端画面服务..."); break;
    case CameraConnectionMode::autoDetect:
      state.statusMessage = QStringLiteral("正在检测末端相机并准备画面服务...");
      break;
  }
  state.ip = textMapValue(*selectedRobot, QStringLiteral("ip"));
  state.serial = textMapValue(*selectedRobot, QStringLiteral("serial"));
  state.cameraId = textMapValue(*selectedRobot, QStringLiteral("camera_id"));
  return state;
}

namespace {

const QString kPausedText = QStringLiteral("末端画面已暂停，重新打开即可继续");

// Used for the startup grace, which must not move when the wall clock is set. Frame times use the
// wall clock instead.
qint64 monotonicNow() { return platform::clock().monotonicMicros(); }
qint64 micros(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

}  // namespace

CameraPreviewViewState CameraPreviewController::build(platform::Ref& ref) {
  service_ = ref.read(cameraPreviewServiceProvider);
  controlQueue_ = std::make_shared<platform::SerialChain>();
  workRegistry_ = ref.read(controllerWorkRegistryProvider);
  ref.onDispose([this] { dispose(); });
  ref.listen(selectedRobotProvider, [this](const std::optional<TextMap>& selected) { syncRobot(selected, false); });
  ref.listen(cameraPreviewOverlayProvider, [this](const CameraPreviewOverlayState& overlay) {
    overlayActive_ = overlay.enabled && overlay.cameraAvailable;
    reevaluateActivity();
  });
  const std::optional<TextMap> selected = ref.read(selectedRobotProvider);
  overlayActive_ = ref.read(cameraPreviewOverlayProvider).isShown();
  // The first evaluation on the next turn, with the arm selected then (a selection made in
  // between has been followed already and must not be undone by an older map).
  Weak weak = weak_from_this();
  platform::postToNextTurn([weak] {
    auto self = weak.lock();
    // Forced, because the state was already built from the selected map: an unforced call would
    // find nothing changed and return before the first reevaluateActivity().
    if (self && self->mounted()) self->syncRobot(self->ref().read(selectedRobotProvider), true);
  });
  return CameraPreviewViewState::initial(selected);
}

bool CameraPreviewController::mounted() const { return !disposed_ && ref().isCurrent(); }

// To be asked again after every wait: syncRobot(), recoverAfterCalibrationExit() and dispose()
// raise the number, which makes running coroutines outdated.
bool CameraPreviewController::current(int generation) const { return mounted() && generation == generation_; }

QString CameraPreviewController::openingText() const {
  return state().cameraMode == CameraConnectionMode::autoDetect ? QStringLiteral("正在打开末端画面并检测相机...")
                                                                : QStringLiteral("正在打开末端画面...");
}

void CameraPreviewController::update(const CameraPreviewViewState::Changes& changes) {
  setState(state().copyWith(changes));
}

// Cuts the first "Exception: " (11 characters) out of the text, so "Exception: timeout" is shown
// as "timeout". A text that is empty after trimming is replaced by a general message.
QString CameraPreviewController::_humanizeRuntimeError(const std::exception_ptr& error) {
  QString text = platform::errorText(error);
  const qsizetype at = text.indexOf(QLatin1String("Exception: "));
  if (at >= 0) text.remove(at, 11);
  text = text.trimmed();
  return text.isEmpty() ? QStringLiteral("准备末端画面失败，请稍后重试") : text;
}

void CameraPreviewController::setPageVisible(bool visible) {
  if (!mounted() || visible == pageVisible_) return;
  pageVisible_ = visible;
  reevaluateActivity();
}

// 1. Following the selected arm.
void CameraPreviewController::syncRobot(const std::optional<TextMap>& selected, bool force) {
  if (!mounted()) return;
  CameraPreviewViewState next = CameraPreviewViewState::initial(selected);
  const CameraPreviewViewState old = state();
  // Only the ids and the mode count. A change of other entries in the arm's map leaves a running
  // preview alone.
  if (!force && next.ip == old.ip && next.serial == old.serial && next.cameraId == old.cameraId &&
      next.cameraMode == old.cameraMode) {
    return;
  }
  // Worked out before forgetRuntime() clears runtimeStarted_; later there would be no sign that
  // the old arm still has a runtime to stop.
  const bool stopOld = runtimeStarted_ && old.ip && old.serial && old.cameraId;
  // Coroutines of the old generation leave without clearing their flags, so frameRequestInFlight_
  // and preparing_ are reset here. Left set, they would block every poll and start for the new
  // arm.
  ++generation_;
  previewTimer_.stop();
  frameRequestInFlight_ = false;
  preparing_ = false;
  forgetRuntime();
  runtimeIp_ = next.ip;
  runtimeSerial_ = next.serial;
  runtimeCameraId_ = next.cameraId;
  idleShutdownTimer_.stop();
  setState(next);
  // Put into the command chain before reevaluateActivity() can add the new arm's start, so the old
  // runtime is stopped first.
  if (stopOld) stopPreviewDetached(Ids{*old.cameraId, *old.ip, *old.serial});
  reevaluateActivity();
}

// What is known of the runtime, its frames and its rate.
void CameraPreviewController::forgetRuntime() {
  // Touches only the controller's own fields. The published frame, its time and its rate belong to
  // the state, and callers clear or replace them there.
  runtimeStarted_ = false;
  runtimeWork_.cancel();
  hasReceivedFrame_ = false;
  startupGraceUntil_.reset();
  fpsEstimate_.reset();
  lastFpsPublishedAt_.reset();
}

// 2. Acting on demand.
void CameraPreviewController::reevaluateActivity() {
  // A subclass that publishes states of its own (tests) has no service and starts nothing.
  if (!mounted() || !service_) return;
  const CameraPreviewViewState now = state();
  // Nothing is written to the status here, so the text from initial(), such as the one for a
  // disconnected camera, stays visible.
  if (!now.canPreview()) {
    idleShutdownTimer_.stop();
    stopPreviewLoop();
    return;
  }
  if (hasDemand()) {
    idleShutdownTimer_.stop();
    if (now.paused) update({.statusMessage = openingText(), .paused = false});
    // A viewer who comes back before the idle stop finds the runtime still up: only the polling
    // resumes and no start command is sent.
    if (runtimeStarted_) {
      ensurePreviewLoopRunning();
    } else {
      // May be reached repeatedly while a start is under way; preparing_ turns the further calls
      // away.
      platform::detach(preparePreviewAndStart(weak_from_this(), Ids{*now.cameraId, *now.ip, *now.serial}),
                       QStringLiteral("camera-preview.start"));
    }
    return;
  }
  stopPreviewLoop();
  // Read again because stopPreviewLoop() may have published a state. The check below avoids
  // publishing the pause a second time.
  const CameraPreviewViewState after = state();
  if (!after.paused || after.starting) update({.statusMessage = kPausedText, .starting = false, .paused = true});
  scheduleIdleShutdown();
}

// 3. The runtime stops 12 s after the last viewer left; a running timer is not restarted.
void CameraPreviewController::scheduleIdleShutdown() {
  const CameraPreviewViewState now = state();
  // Without a started runtime no timer is set. A start that is still under way when the last
  // viewer leaves therefore comes back here itself once the runtime is ready.
  if (!runtimeStarted_ || !now.ip || !now.serial || !now.cameraId || hasDemand() || idleShutdownTimer_.isActive()) {
    return;
  }
  const Ids ids{*now.cameraId, *now.ip, *now.serial};
  const int generation = generation_;
  Weak weak = weak_from_this();
  idleShutdownTimer_.start(kCameraPreviewIdleStop.get(), [weak, ids, generation] {
    platform::detach(idleShutdown(weak, ids, generation), QStringLiteral("camera-preview.idle-stop"));
  });
}

QCoro::Task<void> CameraPreviewController::idleShutdown(Weak weak, Ids ids, int generation) {
  std::shared_ptr<CameraPreviewController> self = weak.lock();
  // Checked again when the timer fires, since the runtime may be gone or a viewer may be back by
  // then.
  if (!self || !self->runtimeStarted_ || self->hasDemand()) co_return;
  std::shared_ptr<platform::SerialChain> chain = self->controlQueue_;
  std::shared_ptr<CameraPreviewService> service = self->service_;
  // Released before the wait, so that a slow command does not keep the controller alive.
  self.reset();
  co_await chain->run<void>([service, ids] { return stopPreviewImmediately(service, ids); });
  self = weak.lock();
  if (!self || !self->current(generation)) co_return;
  self->forgetRuntime();
  self->update({.statusMessage = kPausedText,
                .requestInFlight = false,
                .starting = false,
                .paused = true,
                .clearFrame = true,
                .clearLastFrameReceivedAt = true,
                .clearEstimatedFps = true});
  // A viewer may have returned during the stop, when runtimeStarted_ was still true and only the
  // polling was resumed. With the runtime forgotten, this call starts it anew.
  self->reevaluateActivity();
}

// 5. A stop command in the command chain; its failures are dropped.
void CameraPreviewController::stopPreviewDetached(Ids ids) {
  // The task holds the chain and the service but not the controller, so it can still run after
  // dispose().
  std::shared_ptr<platform::SerialChain> chain = controlQueue_;
  std::shared_ptr<CameraPreviewService> service = service_;
  platform::detach(
      [chain, service, ids]() -> QCoro::Task<void> {
        co_await chain->run<void>([service, ids] { return stopPreviewImmediately(service, ids); });
      },
      QStringLiteral("camera-preview.stop"));
}

void CameraPreviewController::noteRuntimeStarted(const Ids& ids) {
  const std::shared_ptr<ControllerWorkRegistry> registry = workRegistry_.lock();
  // The registered work also captures the chain, the service and the ids instead of the
  // controller. With the registry gone nothing is registered, and the runtime works as usual.
  if (!registry) return;
  // The stop joins the command chain, behind a start or stop still under way.
  runtimeWork_ = registry->add(ControllerWorkRegistry::Stage::cameraPreview, QStringLiteral("末端画面预览"),
                               [chain = controlQueue_, service = service_, ids]() -> QCoro::Task<void> {
                                 co_await chain->run<void>([service, ids] { return stopPreviewImmediately(service, ids); });
                               });
}

// Sends the stop without queuing it. Callers outside the chain wrap it in chain->run(); the start
// step, which already runs inside the chain, awaits it directly. Errors end here, so a failed stop
// never breaks the steps after it.
QCoro::Task<void> CameraPreviewController::stopPreviewImmediately(std::shared_ptr<CameraPreviewService> service,
                                                                  Ids ids) {
  try {
    co_await service->stopPreview(ids.cameraId, ids.ip, ids.serial);
  } catch (...) {
  }
}

// 6. Starting: the start command in the chain, the readiness wait, then the frame loop.
QCoro::Task<void> CameraPreviewController::preparePreviewAndStart(Weak weak, Ids ids) {
  std::shared_ptr<CameraPreviewController> self = weak.lock();
  if (!self || !self->mounted() || !self->service_ || self->preparing_ || !self->hasDemand()) co_return;
  // 6.1
  self->idleShutdownTimer_.stop();
  // Set before the first wait, which makes it the lock against a second start for the same
  // generation.
  self->preparing_ = true;
  const int generation = self->generation_;
  self->startupGraceUntil_.reset();
  self->update({.statusMessage = self->openingText(), .requestInFlight = false, .starting = true, .paused = false});
  std::shared_ptr<platform::SerialChain> chain = self->controlQueue_;
  std::shared_ptr<CameraPreviewService> service = self->service_;
  self.reset();

  // Tells two failures apart: when the start command itself failed there is nothing to stop, but
  // when the readiness wait failed a runtime is up and has to be stopped.
  bool startedHere = false;
  std::exception_ptr failure;
  try {
    // 6.2 The start, checked against the generation before and after the command; a runtime
    // started for an arm that is no longer current is stopped again in the same step.
    const bool success = co_await chain->run<bool>([weak, generation, service, ids]() -> QCoro::Task<bool> {
      {
        // The arm may have changed while this step waited its turn, and then no start is sent. The
        // inner scope releases the controller before the command is awaited.
        auto owner = weak.lock();
        if (!owner || !owner->current(generation)) co_return false;
      }
      const CameraPreviewRuntimeStatus status = co_await service->startPreview(ids.cameraId, ids.ip, ids.serial);
      // An acknowledgement with status "error" started nothing: a failed start in the words of
      // its reason, never a runtime to wait for.
      if (!status.ok) throw CameraPreviewException(CameraPreviewService::_humanizeControlReason(status.reason));
      auto owner = weak.lock();
      if (owner && owner->current(generation)) {
        // Recorded inside the chain step, right after the command succeeded, so that an arm change
        // or dispose() during the readiness wait knows there is a runtime to stop.
        owner->runtimeStarted_ = true;
        owner->noteRuntimeStarted(ids);
        co_return true;
      }
      owner.reset();
      // Awaited directly: queuing it and waiting for it here would make this step wait for its own
      // end.
      co_await stopPreviewImmediately(service, ids);
      co_return false;
    });
    startedHere = success;
    self = weak.lock();
    if (success && self && self->current(generation)) {
      self.reset();
      // 6.4
      co_await service->waitUntilPreviewReady(ids.cameraId, ids.ip);
      self = weak.lock();
      if (self && self->current(generation)) {
        // 6.5
        if (self->hasDemand()) {
          // The grace counts from readiness, not from the start command. Until it is set,
          // keepStartupState() treats the preview as still opening.
          self->startupGraceUntil_ = monotonicNow() + micros(kCameraPreviewStartupGrace.get());
          self->update({.statusMessage = self->openingText(), .starting = true, .paused = false});
          self->ensurePreviewLoopRunning();
        } else {
          // Viewers may have left before runtimeStarted_ was set, when no idle timer could be
          // started; without this the runtime would stay up with nobody watching.
          self->scheduleIdleShutdown();
        }
      }
    }
  } catch (...) {
    // Only stored here, because C++ does not allow co_await inside a catch handler and the cleanup
    // has to wait for the stop command.
    failure = std::current_exception();
  }
  if (failure) {
    self = weak.lock();
    if (self && self->current(generation) && startedHere) {
      self.reset();
      co_await chain->run<void>([service, ids] { return stopPreviewImmediately(service, ids); });
      self = weak.lock();
    }
    // Asked again after the stop, since the arm may have changed meanwhile; its state must not
    // show the old arm's error.
    if (self && self->current(generation)) {
      // With the flag down, the next reevaluateActivity() with demand, or refreshPreview(), tries
      // a full start again. Nothing here retries by itself.
      self->runtimeStarted_ = false;
      self->runtimeWork_.cancel();
      self->startupGraceUntil_.reset();
      self->update({.frameBytes = std::nullopt,
                    .statusMessage = _humanizeRuntimeError(failure),
                    .requestInFlight = false,
                    .starting = false,
                    .paused = false,
                    .clearFrame = true});
    }
  }
  // 6.6
  self = weak.lock();
  // Only for its own generation: syncRobot() has already reset the flag otherwise, and by now it
  // may belong to a newer start.
  if (self && self->current(generation)) self->preparing_ = false;
}

// 8. The frame loop.
void CameraPreviewController::startPreviewLoop() {
  previewTimer_.stop();
  Weak weak = weak_from_this();
  // The first poll is made at once, since the periodic timer first fires after a full interval.
  platform::detach(fetchPreviewFrame(weak), QStringLiteral("camera-preview.frame"));
  previewTimer_.startPeriodic(kCameraPreviewFrameInterval.get(), [weak] {
    platform::detach(fetchPreviewFrame(weak), QStringLiteral("camera-preview.frame"));
  });
}

void CameraPreviewController::ensurePreviewLoopRunning() {
  if (!previewTimer_.isActive()) startPreviewLoop();
}

void CameraPreviewController::stopPreviewLoop() {
  // Ends only the ticks. A poll already waiting for its answer runs on and clears
  // frameRequestInFlight_ itself, so restarting the loop cannot overlap it.
  previewTimer_.stop();
  if (mounted() && state().requestInFlight) update({.requestInFlight = false});
}

// 10. For 2 s after the runtime was ready, a missing frame still reads as opening.
bool CameraPreviewController::keepStartupState() {
  if (!state().starting) return false;
  // No deadline while starting means the runtime is not ready yet.
  if (!startupGraceUntil_) return true;
  if (monotonicNow() < *startupGraceUntil_) return true;
  // Once the deadline is dropped, the check above would answer true again as long as `starting` is
  // set. The caller therefore has to publish the false it gets here as `starting`, as both
  // branches of the poll do.
  startupGraceUntil_.reset();
  return false;
}

// 9. One poll; a tick that finds one running is skipped.
QCoro::Task<void> CameraPreviewController::fetchPreviewFrame(Weak weak) {
  std::shared_ptr<CameraPreviewController> self = weak.lock();
  if (!self || !self->mounted()) co_return;
  const CameraPreviewViewState before = self->state();
  if (!before.ip || !before.cameraId || self->frameRequestInFlight_ || !self->hasDemand()) co_return;
  const int generation = self->generation_;
  // This field is the lock between polls; the state's requestInFlight only shows it to watchers
  // and can be cleared earlier by stopPreviewLoop().
  self->frameRequestInFlight_ = true;
  self->update({.requestInFlight = true});
  std::shared_ptr<CameraPreviewService> service = self->service_;
  const QString cameraId = *before.cameraId;
  const QString ip = *before.ip;
  self.reset();

  std::optional<QByteArray> frame;
  bool failed = false;
  try {
    frame = co_await service->fetchPreviewFrameBytes(cameraId, ip);
  } catch (...) {
    failed = true;
  }
  self = weak.lock();
  // Leaves without touching the flags: they were reset with the generation and may now belong to a
  // newer poll.
  if (!self || !self->current(generation)) co_return;
  if (self->hasDemand()) {
    const bool autoDetect = self->state().cameraMode == CameraConnectionMode::autoDetect;
    // The service answered without a frame, so the old picture is removed. A failed request is
    // treated more gently below and keeps a picture already shown.
    if (!failed && !frame) {
      const bool keep = self->keepStartupState();
      self->update({.statusMessage = keep ? self->openingText()
                                          : autoDetect ? QStringLiteral("当前没有检测到可用末端相机")
                                                       : QStringLiteral("末端相机画面暂未就绪"),
                    .requestInFlight = false,
                    .starting = keep,
                    .paused = false,
                    .clearFrame = true});
    } else if (!failed) {
      const qint64 now = platform::clock().wallMicros();
      const CameraPreviewViewState state = self->state();
      if (state.lastFrameReceivedAt) {
        const qint64 elapsedMs = (now - *state.lastFrameReceivedAt) / 1000;
        // Two frames within one millisecond, or a wall clock set back, give zero or less; such a
        // pair is left out of the rate and cannot divide by zero.
        if (elapsedMs > 0) {
          const double instant = 1000.0 / static_cast<double>(elapsedMs);
          // Smooths the rate: with an estimate of 20 and a frame after 100 ms (10 per second) the
          // new estimate is 0.7 * 20 + 0.3 * 10 = 17. The first measured interval is taken as it
          // is.
          self->fpsEstimate_ = self->fpsEstimate_ ? 0.7 * *self->fpsEstimate_ + 0.3 * instant : instant;
        }
      }
      std::optional<double> published = state.estimatedFps;
      // The estimate follows each measured interval, but the published rate changes only after the
      // publish interval, or at once while none is shown. In between the old number is passed on.
      const bool due = !self->lastFpsPublishedAt_ || now - *self->lastFpsPublishedAt_ >= kCameraPreviewFpsPublishMicros ||
                       !state.estimatedFps;
      if (due && self->fpsEstimate_) {
        published = self->fpsEstimate_;
        self->lastFpsPublishedAt_ = now;
      }
      self->hasReceivedFrame_ = true;
      self->startupGraceUntil_.reset();
      self->update({.frameBytes = std::move(*frame),
                    .statusMessage = QStringLiteral("末端画面已连接"),
                    .requestInFlight = false,
                    .starting = false,
                    .lastFrameReceivedAt = now,
                    .estimatedFps = published,
                    .paused = false});
    } else if (self->hasReceivedFrame_ && self->state().frameBytes) {
      // The last picture and its status stay. lastFrameReceivedAt does not advance, so the
      // presentation reports the picture as frozen once it is more than two seconds old.
      self->update({.requestInFlight = false});
    } else {
      const bool keep = self->keepStartupState();
      self->update({.statusMessage = keep ? self->openingText()
                                          : autoDetect ? QStringLiteral("暂时还没有检测到末端画面，请稍后重试")
                                                       : QStringLiteral("暂时无法获取末端画面，请稍后重试"),
                    .requestInFlight = false,
                    .starting = keep,
                    .paused = false});
    }
  }
  // 9.6
  self->frameRequestInFlight_ = false;
  // Needed when the demand ended during the request: the result was dropped above and no branch
  // has cleared the flag.
  if (self->state().requestInFlight) self->update({.requestInFlight = false});
}

QCoro::Task<void> CameraPreviewController::refreshPreview() {
  // Keeps the controller alive until the awaited work is done. Both paths check the demand
  // themselves, so a refresh without a viewer neither polls nor starts.
  std::shared_ptr<CameraPreviewController> self = shared_from_this();
  const CameraPreviewViewState now = state();
  if (!now.canPreview()) co_return;
  if (runtimeStarted_) {
    co_await fetchPreviewFrame(weak_from_this());
  } else {
    co_await preparePreviewAndStart(weak_from_this(), Ids{*now.cameraId, *now.ip, *now.serial});
  }
}

// 11. The calibration gave the camera back: what was known of the runtime is forgotten.
QCoro::Task<void> CameraPreviewController::recoverAfterCalibrationExit() {
  if (!mounted()) co_return;
  const CameraPreviewViewState now = state();
  if (!now.canPreview()) co_return;
  const Ids ids{*now.cameraId, *now.ip, *now.serial};
  idleShutdownTimer_.stop();
  // Outdates running starts and polls, whose flags are then reset here as in syncRobot(). Unlike
  // there, no stop command is sent for the runtime that is forgotten.
  ++generation_;
  stopPreviewLoop();
  preparing_ = false;
  frameRequestInFlight_ = false;
  forgetRuntime();
  const bool demand = hasDemand();
  update({.statusMessage = demand ? openingText() : kPausedText,
          .requestInFlight = false,
          .starting = demand,
          .paused = !demand,
          .clearFrame = true,
          .clearLastFrameReceivedAt = true,
          .clearEstimatedFps = true});
  // Without demand nothing starts now; runtimeStarted_ is false, so the next viewer triggers a
  // full start.
  if (demand) co_await preparePreviewAndStart(weak_from_this(), ids);
}

// 12. The scope ends: the runtime this controller started is stopped (not waited for).
void CameraPreviewController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  // The ids come from the runtime fields, which syncRobot() sets together with the state, so
  // disposal does not have to read the state.
  const bool due = runtimeStarted_ && runtimeIp_ && runtimeSerial_ && runtimeCameraId_;
  previewTimer_.stop();
  idleShutdownTimer_.stop();
  // Handed to the chain before the service is disposed. The task holds its own reference to the
  // service.
  if (due) stopPreviewDetached(Ids{*runtimeCameraId_, *runtimeIp_, *runtimeSerial_});
  if (service_) service_->dispose();
}

const platform::NotifierProvider<CameraPreviewController> cameraPreviewControllerProvider;

}  // namespace core

namespace core {

// The pictures are compared by pointer, not pixel by pixel. The frame's bytes are compared by
// content and come last, so that any earlier difference spares that work.
bool CameraPreviewPresentation::operator==(const CameraPreviewPresentation& other) const {
  return cameraMode == other.cameraMode && canPreview == other.canPreview && estimatedFps == other.estimatedFps &&
         frameAgeSeconds == other.frameAgeSeconds && frameImage == other.frameImage && frameScaled == other.frameScaled &&
         framePending == other.framePending && isFrozen == other.isFrozen &&
         lastFrameReceivedAt == other.lastFrameReceivedAt && paused == other.paused && starting == other.starting &&
         statusMessage == other.statusMessage && frameBytes == other.frameBytes;
}

CameraPreviewPresentation cameraPreviewPresentationOf(const CameraPreviewViewState& state, qint64 nowMicros) {
  CameraPreviewPresentation p;
  p.cameraMode = state.cameraMode;
  p.canPreview = state.canPreview();
  p.estimatedFps = state.estimatedFps;
  p.frameBytes = state.frameBytes;
  p.lastFrameReceivedAt = state.lastFrameReceivedAt;
  if (state.lastFrameReceivedAt) {
    // An age of 2,500,000 microseconds gives 2 whole seconds and counts as frozen; exactly
    // 2,000,000 does not yet.
    const qint64 age = nowMicros - *state.lastFrameReceivedAt;
    p.frameAgeSeconds = age / 1'000'000;
    p.isFrozen = age > 2'000'000;
  }
  p.paused = state.paused;
  p.starting = state.starting;
  p.statusMessage = state.statusMessage;
  return p;
}

std::shared_ptr<const DecodedCameraFrame> CameraPreviewFrameDecode::build(platform::Ref& ref) {
  // Each result is this instance's state; a result of an instance no longer current is dropped
  // with it (the decoder goes with the instance).
  decoder_ = std::make_unique<CameraFrameDecoder>([this](std::shared_ptr<const DecodedCameraFrame> frame) {
    setState(std::move(frame));
  });
  ref.listen(cameraPreviewControllerProvider.select([](const CameraPreviewViewState& state) { return state.frameBytes; }),
             [this](const std::optional<QByteArray>& bytes) {
               if (bytes) {
                 decoder_->submit(*bytes);
               } else {
                 // clear() only drops frames still to come, so the picture already published has
                 // to be taken back separately.
                 decoder_->clear();
                 setState(nullptr);
               }
             });
  // The listener reports later changes only, so a frame that is already there is submitted by
  // hand. Until its result arrives the state is null.
  const std::optional<QByteArray> bytes = ref.read(cameraPreviewControllerProvider).frameBytes;
  if (bytes) decoder_->submit(*bytes);
  return nullptr;
}

void CameraPreviewFrameDecode::addArea(const std::shared_ptr<const CameraFrameArea>& area) { decoder_->addArea(area); }

const platform::NotifierProvider<CameraPreviewFrameDecode> cameraPreviewFrameProvider;

const platform::Provider<CameraPreviewPresentation> cameraPreviewPresentationProvider{[](platform::Ref& ref) {
  const std::shared_ptr<const DecodedCameraFrame> decoded = ref.watch(cameraPreviewFrameProvider);
  CameraPreviewPresentation p = ref.watch(cameraPreviewControllerProvider.select([](const CameraPreviewViewState& state) {
    // The age is worked out when this selector runs, so it is a snapshot and does not grow by
    // itself between evaluations.
    return cameraPreviewPresentationOf(state, platform::clock().wallMicros());
  }));
  if (p.frameBytes) {
    // Pending only while there is no result at all: during the decoding of a newer frame the
    // previous picture stays. A frame that cannot be decoded gives a result with a null image,
    // hence neither pending nor a picture.
    p.framePending = decoded == nullptr;
    if (decoded && !decoded->image.isNull()) {
      // These pointers share ownership of the whole decoded frame while pointing at one member, so
      // nothing is copied and the picture lives as long as a view holds it.
      p.frameImage = std::shared_ptr<const QImage>(decoded, &decoded->image);
      p.frameScaled = std::shared_ptr<const std::vector<QImage>>(decoded, &decoded->scaled);
    }
  }
  return p;
}};

}  // namespace core
