/*
 * Runs one hand-eye calibration visit: initialize() starts the runtime, enters zero gravity and
 * loads the device's data, then the operator's steps, a heartbeat and WebSocket events move the
 * phase, and shutdown() winds it all down. The page can vanish during a wait, so the coroutines
 * copy what they need first and afterwards reach the controller through a weak reference and a
 * liveness test. Visits to one endpoint are serialized by a process-wide map of pending shutdowns.
 * The arm binding is shared with the service's callbacks, and shutdown and owner release each
 * happen once, whoever asks first.
 */
#include "core/services/vision/hand_eye_calibration_controller.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/error_kind_text.h"
#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/operator_error_text.h"
#include "core/services/vision/camera_preview_service.h"
#include "core/services/vision/hand_eye_actuators.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/timer.h"
#include "platform/async/when_all.h"
#include "platform/text/json.h"

#include <QObject>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <map>

namespace core {

namespace {

const QString kZeroGravitySuffix = QStringLiteral("（已进入零重力模式）");
const QString kNotYet = QStringLiteral("暂时还不能开始标定");
const QString kChannelNotReady = QStringLiteral("画面和提示信息暂未就绪");
// Between a step's lead-in and the reason, in the log's line.
const QString kLeadInEnd = QStringLiteral("：");
const QString kLogCategory = QStringLiteral("hand_eye_calibration");

// The process's counter of owner tags.
int nextOwnerNumber() {
  // Gives each controller in the process its own tag, so releasing one visit's ownership cannot
  // release that of a later visit.
  static int counter = 1;
  return counter++;
}

// Endpoint key -> the shutdown of the controller that is shutting that endpoint down.
std::map<QString, std::shared_ptr<platform::SharedResult<void>>>& pendingShutdowns() {
  // Outlives the controllers on purpose: the visit that has to wait is a different object from the
  // one shutting down. shutdown() adds the entry and its detached coroutine removes it.
  static std::map<QString, std::shared_ptr<platform::SharedResult<void>>> pending;
  return pending;
}

// Releases `owner` on the coordinator once; every later call waits for that one release.
QCoro::Task<void> releaseOwnerOnce(std::shared_ptr<platform::SharedAttempt<void>> once,
                                   std::shared_ptr<const HandEyeArmBinding> arm, QString owner) {
  // The callback works on copies because it can run after the controller has gone. With no
  // coordinator left there is no ownership to give back, and the attempt simply ends.
  co_await once->run([arm, owner]() -> QCoro::Task<void> {
    if (const std::shared_ptr<ArmCommandCoordinator> held = arm->coordinator.lock()) co_await held->releaseOwner(owner);
  });
}

// The runtime's start. A controller's control port closes a connection whose WebSocket upgrade
// has not reached it within its handshake time-out (10 s for the simulated one), which happens
// when this loop was held up that long between the connection and the upgrade (a loaded
// machine): a link closed that way while it opened is opened again after the readiness poll's
// pause, for up to the readiness wait's time from the first such close, while the visit still
// `wanted` it. Any other failure ends the start at once, and the last closed link ends it then.
QCoro::Task<CalibrationRuntimeStatus> startRuntimeWithinReadiness(std::shared_ptr<HandEyeCalibrationService> service,
                                                                  QString ip, QString serial,
                                                                  std::function<bool()> wanted) {
  const auto micros = [](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  // Stays empty until the first closed link, so the time spent on the first attempt does not use
  // up the retry time.
  std::optional<qint64> deadline;
  while (true) {
    // Carries the failure out of the handler, where co_await is not allowed, to the pause below.
    std::exception_ptr closed;
    try {
      co_return co_await service->startRuntime(ip, serial);
    } catch (const WebSocketException& error) {
      // Only a link closed by the other side is tried again; a refusal, a time-out or a rejected
      // command leaves at once.
      if (error.networkFailure() != NetworkFailure::remoteClosed) throw;
      closed = std::current_exception();
    }
    const qint64 now = platform::clock().monotonicMicros();
    if (!deadline) deadline = now + micros(kVisionReadyTimeout.get());
    const std::chrono::milliseconds pause = kVisionReadyPollInterval.get();
    // Gives up when the pause would end at or after the deadline, so no attempt begins that late.
    // With 12 s, pauses of 800 ms and closes that come at once, the retries start 0.8, 1.6 and so
    // on up to 11.2 s after the first close, 14 in all.
    if (now + micros(pause) >= *deadline || !wanted()) std::rethrow_exception(closed);
    co_await platform::sleepFor(pause);
    // Asked again because the visit may have ended during the pause; another attempt would then
    // start a runtime that the page no longer wants.
    if (!wanted()) std::rethrow_exception(closed);
  }
}

}  // namespace

// ---- Target and view state ------------------------------------------------------------------

CalibrationTarget CalibrationTarget::forVisit(QString ip, QString serial, int wsPort) {
  // A fresh token on each call tells two visits to the same arm apart even when address, serial
  // and port are equal.
  return CalibrationTarget{std::move(ip), std::move(serial), wsPort, std::make_shared<const CalibrationVisitToken>()};
}

// An unset member of the changes means "leave as it is", so an empty value cannot erase anything;
// erasing needs the clear flags. They are applied last and win over a value in the same change: an
// errorMessage given together with clearError leaves no error.
HandEyeCalibrationViewState HandEyeCalibrationViewState::copyWith(const Changes& c) const {
  HandEyeCalibrationViewState next = *this;
  if (c.phase) next.phase = *c.phase;
  if (c.runtimeStatus) next.runtimeStatus = c.runtimeStatus;
  if (c.cameras) next.cameras = *c.cameras;
  if (c.profiles) next.profiles = *c.profiles;
  if (c.boards) next.boards = *c.boards;
  if (c.selectedCameraId) next.selectedCameraId = c.selectedCameraId;
  if (c.selectedProfileId) next.selectedProfileId = c.selectedProfileId;
  if (c.selectedBoardId) next.selectedBoardId = c.selectedBoardId;
  if (c.session) next.session = c.session;
  if (c.metrics) next.metrics = c.metrics;
  if (c.samples) next.samples = *c.samples;
  if (c.result) next.result = c.result;
  if (c.feedbackMessage) next.feedbackMessage = c.feedbackMessage;
  if (c.errorMessage) next.errorMessage = c.errorMessage;
  if (c.clearSession) next.session.reset();
  if (c.clearMetrics) next.metrics.reset();
  if (c.clearResult) next.result.reset();
  if (c.clearError) next.errorMessage.reset();
  return next;
}

bool HandEyeCalibrationViewState::canRestartCalibration() const {
  // A result that is still held is enough in any phase, for example after a session error moved
  // the page to the error phase, but the runtime has to be ready because the restart closes its
  // session.
  return (phase == CalibrationUiPhase::resultReady || result.has_value()) && runtimeStatus && runtimeStatus->isReady();
}

std::vector<CalibrationProfile> HandEyeCalibrationViewState::visibleProfiles() const {
  // Without a chosen camera there is nothing to filter by, so the full list is offered.
  if (!selectedCameraId) return profiles;
  std::vector<CalibrationProfile> visible;
  for (const CalibrationProfile& profile : profiles) {
    if (profile.cameraId == *selectedCameraId) visible.push_back(profile);
  }
  return visible;
}

// ---- Rules ------------------------------------------------------------------------------------

std::optional<QString> HandEyeCalibrationController::_pickCameraId(const std::vector<CalibrationCameraInfo>& cameras,
                                                                   const std::optional<QString>& current) {
  // Keeps the present choice while the device still lists it and otherwise takes the first entry.
  // With cameras a and b, a current b stays, while a current c becomes a. An empty list gives no
  // choice at all.
  if (cameras.empty()) return std::nullopt;
  for (const CalibrationCameraInfo& camera : cameras) {
    if (current && camera.cameraId == *current) return current;
  }
  return cameras.front().cameraId;
}

std::optional<QString> HandEyeCalibrationController::_pickBoardId(const std::vector<CalibrationBoardPreset>& boards,
                                                                  const std::optional<QString>& current) {
  // Same rule as for the camera: keep a board that is still listed, else take the first.
  if (boards.empty()) return std::nullopt;
  for (const CalibrationBoardPreset& board : boards) {
    if (current && board.boardId == *current) return current;
  }
  return boards.front().boardId;
}

std::optional<QString> HandEyeCalibrationController::_pickProfileId(const std::vector<CalibrationProfile>& profiles,
                                                                    const std::optional<QString>& cameraId,
                                                                    const std::optional<QString>& current,
                                                                    const std::vector<CalibrationCameraInfo>& cameras) {
  // Only profiles of the given camera are candidates. Among them the current choice comes first,
  // then the camera's default, then the first one listed.
  if (profiles.empty() || !cameraId) return std::nullopt;
  // Holds pointers into `profiles`, which must not change while they are in use.
  std::vector<const CalibrationProfile*> matching;
  for (const CalibrationProfile& profile : profiles) {
    if (profile.cameraId == *cameraId) matching.push_back(&profile);
  }
  if (matching.empty()) return std::nullopt;
  const auto has = [&](const std::optional<QString>& id) {
    return id && std::any_of(matching.begin(), matching.end(), [&](const CalibrationProfile* p) { return p->profileId == *id; });
  };
  if (has(current)) return current;
  const auto camera = std::find_if(cameras.begin(), cameras.end(),
                                   [&](const CalibrationCameraInfo& c) { return c.cameraId == *cameraId; });
  // The default is checked against the candidates as well, so a default that names an unlisted
  // profile or one of another camera is passed over.
  if (camera != cameras.end() && has(camera->defaultProfileId)) return camera->defaultProfileId;
  return matching.front()->profileId;
}

CalibrationUiPhase HandEyeCalibrationController::_derivePhase(const std::optional<CalibrationSessionState>& session,
                                                              const std::optional<CalibrationResult>& result) {
  // The order matters when the runtime reports both: a result outranks an open session, so a
  // reload returns to the result and not to sampling.
  if (result) return CalibrationUiPhase::resultReady;
  if (session) return CalibrationUiPhase::sessionActive;
  return CalibrationUiPhase::runtimeReady;
}

QString HandEyeCalibrationController::_buildReadyMessage(const std::vector<CalibrationBoardPreset>& boards,
                                                         const std::vector<CalibrationCameraInfo>& cameras,
                                                         const std::vector<CalibrationProfile>& profiles) {
  // Only the first empty list is named, in the order camera, profile, board. With neither cameras
  // nor boards the operator reads about the camera first.
  if (cameras.empty()) return QStringLiteral("暂时没有可用相机，请检查后重试");
  if (profiles.empty()) return QStringLiteral("暂时没有可用的相机参数，请稍后重试");
  if (boards.empty()) return QStringLiteral("暂时没有可用的标定板设置，请稍后重试");
  return QStringLiteral("准备完成，可以开始设置标定");
}

std::vector<CalibrationSampleSummary> HandEyeCalibrationController::_upsertSample(
    const std::vector<CalibrationSampleSummary>& samples, const std::optional<CalibrationSampleSummary>& sample) {
  // Replaces a sample with the same id where it stands and puts a new one in front. From [s2, s1],
  // s3 gives [s3, s2, s1], while a changed s1 keeps its last place. Repeated events thus add no
  // duplicates.
  if (!sample) return samples;
  std::vector<CalibrationSampleSummary> next = samples;
  for (CalibrationSampleSummary& existing : next) {
    if (existing.sampleId == sample->sampleId) {
      existing = *sample;
      return next;
    }
  }
  next.insert(next.begin(), *sample);
  return next;
}

namespace {

// What a failure names: the control link's own failures the controller, anything else the
// calibration runtime that answered (or failed to).
ErrorSubject failureSubject(const std::exception_ptr& error) {
  // Rethrowing is the way to learn the type behind an exception_ptr. A null pointer skips the
  // throw and gets the calibration service as its subject.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const WebSocketException&) {
    return ErrorSubject::service(QStringLiteral("控制器"));
  } catch (const MessageTimeoutError&) {
    return ErrorSubject::service(QStringLiteral("控制器"));
  } catch (...) {
  }
  return ErrorSubject::service(QStringLiteral("标定服务"));
}

}  // namespace

QString HandEyeCalibrationController::_humanizeError(const std::exception_ptr& error) {
  // This client's failures carry its Chinese texts, which the operator's words keep as they are.
  return operatorErrorText(error, failureSubject(error));
}

// The log gets lead-in and reason in one line, while the page shows the lead-in as feedback
// already and needs only the reason. The lead-in is therefore cut from the front by its length:
// "开始标定失败：" has 7 characters, so the text from index 7 on is returned. When the log service has
// gone, the text is only built, not recorded.
QString HandEyeCalibrationController::_reportError(const QString& leadIn, const std::exception_ptr& error) const {
  const std::shared_ptr<AppLogService> log = log_.lock();
  if (!log) return _humanizeError(error);
  return reportOperatorError(*log, kLogCategory, leadIn, error, failureSubject(error))
      .mid(leadIn.size());
}

// Trimming and lower-casing make "ARM.local " and "arm.local" the same key, so both find the same
// pending shutdown. The serial plays no part: what must not overlap is the use of one endpoint.
QString HandEyeCalibrationController::_endpointKey(const QString& address) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(address.trimmed());
  url.setPort(controllerEndpoints().calibrationRuntimePort);
  return url.toString(QUrl::RemovePath).trimmed().toLower();
}

bool HandEyeCalibrationController::_shutdownPendingFor(const QString& endpointKey) {
  return pendingShutdowns().count(endpointKey) > 0;
}

// ---- Construction -----------------------------------------------------------------------------

HandEyeCalibrationController::HandEyeCalibrationController(CalibrationTarget target)
    : target_(std::move(target)), ownerTag_(kOwnerTagPrefix + QString::number(nextOwnerNumber())) {}

HandEyeCalibrationController::~HandEyeCalibrationController() {
  // Deleting the context object cuts its signal connections. It is put off because the last
  // reference to the controller may be dropped inside one of those very handlers.
  if (eventSubscription_ != nullptr) eventSubscription_->deleteLater();
}

HandEyeCalibrationViewState HandEyeCalibrationController::build(platform::Ref& ref) {
  workRegistry_ = ref.read(controllerWorkRegistryProvider);
  log_ = ref.read(appLogServiceProvider);
  // 1. The arm's coordinator, only when it serves the target's arm.
  const ArmCommandCoordinatorPtr coordinator = ref.read(activeArmCommandCoordinatorProvider);
  // Serial, address and port all have to match; otherwise zero gravity could be commanded on
  // whichever other arm is active.
  if (coordinator && coordinator->connection().serial == target_.serial && coordinator->connection().ip == target_.ip &&
      coordinator->connection().wsPort == target_.wsPort) {
    // Written into the shared binding, so the service's callbacks, the owner release and the
    // shutdown's ownership test follow when _adoptCurrentArmRuntime() changes it later.
    arm_->coordinator = coordinator;
    arm_->runtimeGeneration = coordinator->runtimeGeneration();
    hadCoordinator_ = true;
    // Every state frame writes the arm's status: a restart of its runtime is seen at the next one.
    ref.listen(armSessionStatusBySlotProvider, [this](const BySlot<ArmSessionStatus>&) { _checkArmRuntime(); });
  }
  // 2. A changed applied result is fetched again by the 3D view.
  const platform::Ref origin = ref;
  onActiveResultChanged_ = [origin] {
    // The steps call this after a wait, when the container may have closed already.
    if (origin.isContainerOpen()) origin.invalidate(activeHandEyeResultProvider);
  };
  // The service drives the arm under this controller's tag, for the remembered runtime only; the
  // release is the controller's one release.
  HandEyeCalibrationService::Options options;
  if (hadCoordinator_) {
    options = withCoordinatorActuators(std::move(options), arm_, ownerTag_);
  } else {
    // Without a matching coordinator the service still gets callbacks, which refuse instead of
    // being empty.
    const auto unavailable = [] { return HandEyeCalibrationException(QStringLiteral("机械臂控制会话未就绪")); };
    options.actuatorCommand = [unavailable](platform::ordered_json) -> QCoro::Task<ArmCommandResult> {
      throw unavailable();
      // Never reached, but a co_return makes the lambda a coroutine, so the failure arrives at the
      // caller's co_await like that of a real command.
      co_return ArmCommandResult{};
    };
    options.actuatorCancel = [unavailable](platform::ordered_json) -> QCoro::Task<void> {
      throw unavailable();
      co_return;
    };
  }
  // Set last on purpose: it replaces the release that withCoordinatorActuators() installed, so the
  // service's release and the one in dispose() share a single attempt.
  options.actuatorRelease = [once = releaseOwnerFuture_, arm = arm_, owner = ownerTag_] {
    return releaseOwnerOnce(once, arm, owner);
  };
  service_ = std::make_shared<HandEyeCalibrationService>(std::move(options));
  // 3. The member's disposal.
  ref.onDispose([this] { dispose(); });
  return HandEyeCalibrationViewState{};
}

std::shared_ptr<ArmCommandCoordinator> HandEyeCalibrationController::coordinator() const { return arm_->coordinator.lock(); }

// Turns false when the visit is left, when the controller is disposed and when the provider no
// longer regards this instance as current. Coroutines test it after a wait before they write
// state.
bool HandEyeCalibrationController::alive() const { return isActive_ && !disposed_ && ref().isCurrent(); }

void HandEyeCalibrationController::update(const HandEyeCalibrationViewState::Changes& changes) {
  // Does not ask isActive_, so handlePrimaryConnectionLost() can still publish its closing message
  // after it has ended the visit.
  if (disposed_ || !ref().isCurrent()) return;
  // The number lets _refreshResultFromRuntime() notice an error raised while it waited, even one
  // with the same text as before.
  if (changes.errorMessage && !changes.clearError) ++errorsRaised_;
  setState(state().copyWith(changes));
}

// The mode counts as on for as long as the service remembers the operation that started it.
bool HandEyeCalibrationController::zeroGravityOn() const { return service_ && service_->zeroGravityOperationId(); }

QString HandEyeCalibrationController::deviceKey() const { return _endpointKey(target_.ip); }

bool HandEyeCalibrationController::heartbeatRunning() const { return heartbeatTimer_.isActive(); }

// The controller once a return to the hold under way has ended (none when it is gone).
QCoro::Task<std::shared_ptr<HandEyeCalibrationController>> HandEyeCalibrationController::holdReturned(Weak weak) {
  std::shared_ptr<platform::SharedResult<void>> pending;
  // The strong reference ends with this statement. Held across the wait, it would keep the
  // controller alive only for waiting.
  if (const auto self = weak.lock()) pending = self->holdReturn_;
  // Waits for the end of the return, whether it succeeded or not; _returnToHold() completes the
  // result in both cases.
  if (pending && !pending->isCompleted()) co_await pending->wait();
  co_return weak.lock();
}

// ---- The arm's runtime ------------------------------------------------------------------------

void HandEyeCalibrationController::_checkArmRuntime() {
  // Before the runtime's start was issued there is no visit to interrupt, and without a remembered
  // generation there is nothing to compare. armRuntimeEnded_ lets one restart be reported once,
  // although this runs at every status frame.
  if (disposed_ || !isActive_ || armRuntimeEnded_ || !runtimeStartIssued_ || !arm_->runtimeGeneration) return;
  const std::shared_ptr<ArmCommandCoordinator> held = arm_->coordinator.lock();
  if (!held) return;
  // A restart shows in two ways: the same coordinator counts on, say from generation 3 to 4, or it
  // has been disposed and the arm has a new one.
  bool restarted = !held->disposed() && held->runtimeGeneration() != *arm_->runtimeGeneration;
  if (held->disposed()) {
    // Replaced by a coordinator of the arm's next runtime (a disconnect leaves the page at once).
    const ArmCommandCoordinatorPtr now = ref().read(activeArmCommandCoordinatorProvider);
    restarted = now && now != held && now->connection().serial == target_.serial;
  }
  if (!restarted) return;
  // initialize() and refresh() look at this after their loads and then leave the page as it is, so
  // loaded data does not cover the message written below.
  armRuntimeEnded_ = true;
  // The gravity compensation ended with the runtime: there is nothing of it left to cancel, and
  // no hold is sent to a runtime that the visit did not start on.
  const bool wasZeroGravity = zeroGravityOn();
  if (service_) service_->forgetZeroGravity();
  // Stops the heartbeat too; its failures would otherwise replace this explanation with the "no
  // response" text.
  _disposeLocalResources();
  const QString message =
      wasZeroGravity
          ? QStringLiteral("控制器运行时已重启，零重力模式已结束。请确认机械臂状态后点击「刷新」继续标定，或退出标定。")
          : QStringLiteral("控制器运行时已重启，标定已暂停。请确认机械臂状态后点击「刷新」继续标定，或退出标定。");
  if (const std::shared_ptr<AppLogService> log = log_.lock()) log->error(kLogCategory, message);
  update({.phase = CalibrationUiPhase::error,
          .feedbackMessage = wasZeroGravity ? QStringLiteral("零重力模式已结束") : QStringLiteral("标定已暂停"),
          .errorMessage = message});
}

bool HandEyeCalibrationController::_adoptCurrentArmRuntime() {
  std::shared_ptr<ArmCommandCoordinator> current = arm_->coordinator.lock();
  // The bound coordinator is preferred, and the active one is read only when that has gone or is
  // disposed.
  if (!current || current->disposed()) current = ref().read(activeArmCommandCoordinatorProvider);
  if (!current || current->disposed() || current->transportLost() || current->connection().serial != target_.serial ||
      current->connection().ip != target_.ip) {
    // Leaves the binding as it was, so the visit stays paused and the next refresh can try again.
    return false;
  }
  arm_->coordinator = current;
  // From here the service's commands and the shutdown's ownership test accept the new runtime and
  // refuse the old one.
  arm_->runtimeGeneration = current->runtimeGeneration();
  return true;
}

// ---- Loading ------------------------------------------------------------------------------------

struct HandEyeCalibrationController::Loaded {
  std::vector<CalibrationCameraInfo> cameras;
  std::vector<CalibrationProfile> profiles;
  std::vector<CalibrationBoardPreset> boards;
  std::optional<CalibrationSessionState> session;
  std::vector<CalibrationSampleSummary> samples;
  std::optional<CalibrationResult> result;
};

// The six reads side by side; a failure is raised once all six have ended.
QCoro::Task<HandEyeCalibrationController::Loaded> HandEyeCalibrationController::_loadAll() {
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const QString ip = target_.ip;
  // Shared with the reads, so each has somewhere to write for as long as it runs. They fill
  // different members, and the order in which they end does not matter.
  auto loaded = std::make_shared<Loaded>();
  std::vector<QCoro::Task<void>> reads;
  // The lambdas capture nothing and get their data as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would die with the temporary lambda at the end of this
  // statement, with the request still running.
  reads.push_back([](auto s, QString ip, auto out) -> QCoro::Task<void> { out->cameras = co_await s->fetchCameras(ip); }(service, ip, loaded));
  reads.push_back([](auto s, QString ip, auto out) -> QCoro::Task<void> { out->profiles = co_await s->fetchProfiles(ip); }(service, ip, loaded));
  reads.push_back([](auto s, QString ip, auto out) -> QCoro::Task<void> { out->boards = co_await s->fetchBoards(ip); }(service, ip, loaded));
  reads.push_back([](auto s, QString ip, auto out) -> QCoro::Task<void> { out->session = co_await s->fetchCurrentSession(ip); }(service, ip, loaded));
  reads.push_back([](auto s, QString ip, auto out) -> QCoro::Task<void> { out->samples = co_await s->fetchSamples(ip); }(service, ip, loaded));
  reads.push_back([](auto s, QString ip, auto out) -> QCoro::Task<void> { out->result = co_await s->fetchCurrentResult(ip); }(service, ip, loaded));
  co_await platform::whenAll(std::move(reads));
  Loaded copy = *loaded;
  co_return copy;
}

// ---- initialize / refresh ---------------------------------------------------------------------

QCoro::Task<void> HandEyeCalibrationController::initialize() {
  // A call during a running initialization returns at once and does not wait for it.
  if (isInitializing_ || !alive()) co_return;
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const CalibrationTarget target = target_;
  // Reaches the controller after a wait, or none when the bail-out test fails (the initializing
  // mark then goes too).
  const auto resume = [weak]() -> std::shared_ptr<HandEyeCalibrationController> {
    // The reference is not kept. It proves that the controller is there and current, which holds
    // until the next wait because this code runs on one event loop; each wait below is therefore
    // followed by another resume().
    std::shared_ptr<HandEyeCalibrationController> self = weak.lock();
    if (!self) return nullptr;
    if (!self->alive()) {
      self->isInitializing_ = false;
      return nullptr;
    }
    return self;
  };
  isInitializing_ = true;

  // 1. An earlier visit's shutdown of this endpoint ends first.
  const auto pending = pendingShutdowns().find(deviceKey());
  if (pending != pendingShutdowns().end()) {
    // Copied out of the map, because that shutdown erases its own entry when it ends and would
    // leave the iterator dangling.
    const std::shared_ptr<platform::SharedResult<void>> earlier = pending->second;
    try {
      // Without this wait the earlier visit's stop could reach the device after this visit's start
      // and end the runtime just started. Only its end matters, so a failure is ignored.
      co_await earlier->wait();
    } catch (...) {
    }
    if (!resume()) co_return;
  }

  // 2.
  update({.phase = CalibrationUiPhase::startingRuntime,
          .samples = std::vector<CalibrationSampleSummary>{},
          .feedbackMessage = QStringLiteral("正在准备标定环境..."),
          .clearSession = true,
          .clearMetrics = true,
          .clearResult = true,
          .clearError = true});

  // The clean-up after a failure has to wait for the arm, and co_await is not allowed in a
  // handler, so the error is carried past it.
  std::exception_ptr failure;
  bool enteredHere = false;
  try {
    // 3. The runtime's start, held for the shutdown.
    runtimeStart_.clear();
    // Set before the request goes out: a start without a reply may still have reached the device,
    // and shutdown() uses this mark to decide whether there is anything to stop.
    runtimeStartIssued_ = true;
    // The program's exit ends the visit if nothing else does first.
    if (!runtimeWork_) {
      // Entered once per controller; a repeated initialize() finds runtimeWork_ set and keeps the
      // existing entry.
      if (const std::shared_ptr<ControllerWorkRegistry> registry = workRegistry_.lock()) {
        runtimeWork_ = std::make_shared<RuntimeWork>();
        // Weak because the entry belongs to this object; a strong copy in the entry's callback
        // would close a reference cycle.
        const std::weak_ptr<RuntimeWork> work = runtimeWork_;
        runtimeWork_->entry = registry->add(
            ControllerWorkRegistry::Stage::calibration, QStringLiteral("手眼标定运行环境"),
            [weak, work]() -> QCoro::Task<void> {
              if (const std::shared_ptr<HandEyeCalibrationController> controller = weak.lock()) {
                co_await controller->shutdown();
              } else if (const std::shared_ptr<RuntimeWork> running = work.lock(); running && running->shutdown) {
                // The controller has gone; its shutdown runs on.
                co_await running->shutdown->wait();
              }
            });
      }
    }
    // Tried again while the page waits, when the controller closed the control link as it opened.
    const std::function<bool()> wanted = [weak] {
      // Holds the controller weakly, so the retries and the readiness poll learn of its end
      // without delaying it.
      const std::shared_ptr<HandEyeCalibrationController> self = weak.lock();
      return self != nullptr && self->alive();
    };
    // Goes through runtimeStart_ so that shutdown() can join this very start and wait for its end
    // before it closes and stops the runtime.
    const CalibrationRuntimeStatus started = co_await runtimeStart_.run(
        [service, target, wanted] { return startRuntimeWithinReadiness(service, target.ip, target.serial, wanted); });
    if (!resume()) co_return;
    update({.runtimeStatus = started});
    // 4.
    // Polls no longer once the page has gone.
    const CalibrationRuntimeStatus ready = co_await service->waitUntilRuntimeReady(target.ip, target.serial, wanted);
    if (!resume()) co_return;
    // 5. Zero gravity, unless it is on already (after a return to the hold has ended).
    if (!zeroGravityOn()) {
      // A return to the hold that is still under way could otherwise end the zero gravity entered
      // on the next line.
      if (!co_await holdReturned(weak) || !resume()) co_return;
      co_await service->enterZeroGravityMode();
      enteredHere = true;
      if (!resume()) co_return;
    }
    // 6.
    const Loaded loaded = co_await _loadAll();
    if (!resume()) co_return;
    // The arm's runtime restarted meanwhile: the page says so and waits for the operator.
    if (armRuntimeEnded_) {
      // The message about the restart is already on the page, so only the initializing mark is
      // taken back; left set, it would block the operator's later refresh.
      isInitializing_ = false;
      co_return;
    }
    // 7. Picks.
    const HandEyeCalibrationViewState now = state();
    // The camera comes first because the profile depends on it. The choices start from the state
    // as it is after the waits, so a selection made during loading is kept if the device lists it.
    const std::optional<QString> camera = _pickCameraId(loaded.cameras, now.selectedCameraId);
    const std::optional<QString> profile = _pickProfileId(loaded.profiles, camera, now.selectedProfileId, loaded.cameras);
    const std::optional<QString> board = _pickBoardId(loaded.boards, now.selectedBoardId);
    // 8, 9.
    HandEyeCalibrationViewState next = now.copyWith({.phase = _derivePhase(loaded.session, loaded.result),
                                                     .runtimeStatus = ready,
                                                     .cameras = loaded.cameras,
                                                     .profiles = loaded.profiles,
                                                     .boards = loaded.boards,
                                                     .selectedCameraId = camera,
                                                     .selectedProfileId = profile,
                                                     .selectedBoardId = board,
                                                     .samples = loaded.samples,
                                                     .feedbackMessage = _buildReadyMessage(loaded.boards, loaded.cameras,
                                                                                           loaded.profiles) +
                                                                        kZeroGravitySuffix,
                                                     .clearError = true});
    // Assigned directly, because copyWith() takes an empty value for "unchanged" and would keep a
    // session or result that the runtime no longer has.
    next.session = loaded.session;
    next.result = loaded.result;
    setState(next);
    // 10.
    _startHeartbeat();
    // With no session open, the channel is left to startSession().
    if (loaded.session) _connectEventStream();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // 11.
    if (!resume()) co_return;
    // The status is overwritten as well, because refresh() decides by its isReady() whether to run
    // the whole initialization again or only to reload.
    update({.phase = CalibrationUiPhase::runtimeUnavailable,
            .runtimeStatus = CalibrationRuntimeStatus{QStringLiteral("error"), false, QStringLiteral("runtime_unavailable"),
                                                      target.serial, std::nullopt},
            .feedbackMessage = kNotYet,
            .errorMessage = _reportError(kNotYet + kLeadInEnd, failure)});
    _disposeLocalResources();
    // The visit cannot go on: the arm goes back to the ordinary hold now, not at the shutdown.
    if (enteredHere || zeroGravityOn()) {
      // isInitializing_ is still set during this wait, so a second initialization cannot begin
      // while the arm is on its way back.
      co_await _returnToHold();
      // Asks only whether the object exists, not whether the visit is active: the mark below has
      // to be cleared in either case.
      if (weak.expired()) co_return;
    }
  }
  // 12.
  isInitializing_ = false;
}

QCoro::Task<void> HandEyeCalibrationController::refresh() {
  if (!alive()) co_return;
  // After a restart of the arm's runtime the operator's refresh resumes the visit on the new one.
  if (armRuntimeEnded_) {
    // Has to come before any command, since the callbacks would still refuse the arm's new
    // generation.
    if (!_adoptCurrentArmRuntime()) {
      update({.errorMessage = QStringLiteral("机械臂控制会话未就绪，请确认机械臂已连接后重试")});
      co_return;
    }
    // Cleared only after the new runtime was adopted; from now on _checkArmRuntime() can report
    // the next restart.
    armRuntimeEnded_ = false;
  }
  // 1.
  if (!state().runtimeStatus || !state().runtimeStatus->isReady()) {
    co_await initialize();
    co_return;
  }
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const CalibrationTarget target = target_;
  // Unlike the helper in initialize(), it has no initializing mark to take back.
  const auto resume = [weak]() -> std::shared_ptr<HandEyeCalibrationController> {
    std::shared_ptr<HandEyeCalibrationController> self = weak.lock();
    return self && self->alive() ? self : nullptr;
  };
  // 2.
  update({.feedbackMessage = QStringLiteral("正在刷新标定状态..."), .clearError = true});
  std::exception_ptr failure;
  try {
    // 3.
    const CalibrationRuntimeStatus health = co_await service->fetchRuntimeHealth(target.ip, target.serial);
    if (!resume()) co_return;
    // A visit that had to leave zero gravity takes it up again on a ready runtime.
    bool entered = false;
    // Covers a visit whose arm went back to the hold after missed heartbeats or whose runtime
    // restarted. A runtime that is not ready is only displayed, and the arm is left alone.
    if (health.isReady() && !zeroGravityOn()) {
      if (!co_await holdReturned(weak) || !resume()) co_return;
      co_await service->enterZeroGravityMode();
      // The ready message gets the zero gravity suffix only if this refresh switched the mode on.
      entered = true;
      if (!resume()) co_return;
    }
    // 4.
    const Loaded loaded = co_await _loadAll();
    // After a restart during the load, the error already written stays and the loaded data is
    // dropped.
    if (!resume() || armRuntimeEnded_) co_return;
    // 5.
    const HandEyeCalibrationViewState now = state();
    const std::optional<QString> camera = _pickCameraId(loaded.cameras, now.selectedCameraId);
    const std::optional<QString> profile = _pickProfileId(loaded.profiles, camera, now.selectedProfileId, loaded.cameras);
    const std::optional<QString> board = _pickBoardId(loaded.boards, now.selectedBoardId);
    // 6.
    HandEyeCalibrationViewState next =
        now.copyWith({.phase = _derivePhase(loaded.session, loaded.result),
                      .runtimeStatus = health,
                      .cameras = loaded.cameras,
                      .profiles = loaded.profiles,
                      .boards = loaded.boards,
                      .selectedCameraId = camera,
                      .selectedProfileId = profile,
                      .selectedBoardId = board,
                      .samples = loaded.samples,
                      .feedbackMessage = _buildReadyMessage(loaded.boards, loaded.cameras, loaded.profiles) +
                                         (entered ? kZeroGravitySuffix : QString())});
    // Past copyWith() again, so that an ended session or a removed result disappears from the
    // page.
    next.session = loaded.session;
    next.result = loaded.result;
    setState(next);
    // 7. A heartbeat that a failure had stopped runs again for a ready runtime.
    if (health.isReady() && !heartbeatRunning()) _startHeartbeat();
    // Does nothing while a channel is open; after a dropped one, this call brings the events back.
    if (loaded.session) _connectEventStream();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // 8.
  if (!resume()) co_return;
  // runtimeStatus is left alone, so a runtime last seen as ready is reloaded at the next refresh
  // and not started again.
  update({.phase = CalibrationUiPhase::runtimeUnavailable,
          .feedbackMessage = kNotYet,
          .errorMessage = _reportError(kNotYet + kLeadInEnd, failure)});
  _disposeLocalResources();
}

// ---- Selections -------------------------------------------------------------------------------

void HandEyeCalibrationController::selectCamera(const QString& cameraId) {
  if (disposed_) return;
  const HandEyeCalibrationViewState now = state();
  // The current profile survives only if it belongs to the new camera; otherwise the camera's
  // default or its first profile takes over. Camera and profile go out in one state change.
  const std::optional<QString> profile = _pickProfileId(now.profiles, cameraId, now.selectedProfileId, now.cameras);
  update({.selectedCameraId = cameraId, .selectedProfileId = profile});
}

void HandEyeCalibrationController::selectProfile(const QString& profileId) { update({.selectedProfileId = profileId}); }

void HandEyeCalibrationController::selectBoard(const QString& boardId) { update({.selectedBoardId = boardId}); }

// ---- Heartbeat --------------------------------------------------------------------------------

void HandEyeCalibrationController::_startHeartbeat() {
  heartbeatTimer_.stop();
  heartbeatFailures_ = 0;
  // The ticks carry this number and their replies are compared with it. If a beat of generation 4
  // is answered after a stop has raised the counter to 5, the answer is ignored.
  const int generation = ++heartbeatGeneration_;
  const Weak weak = weak_from_this();
  heartbeatTimer_.startPeriodic(kHandEyeHeartbeatInterval.get(), [weak, generation] {
    // The timer callback holds the controller weakly, and a tick after the visit has ended sends
    // nothing.
    const auto self = weak.lock();
    if (!self || !self->alive()) return;
    const std::shared_ptr<HandEyeCalibrationService> service = self->service_;
    const QString ip = self->target_.ip;
    // Detached so that a slow reply does not delay the next tick. Beats may overlap, and their
    // results count in the order in which they end.
    platform::detach([weak, generation, service, ip]() -> QCoro::Task<void> {
      bool ok = true;
      try {
        co_await service->sendRuntimeHeartbeat(ip);
      } catch (...) {
        ok = false;
      }
      if (const auto self = weak.lock()) self->_onHeartbeatResult(generation, ok);
    }, QStringLiteral("hand-eye heartbeat"));
  });
}

void HandEyeCalibrationController::_onHeartbeatResult(int generation, bool ok) {
  // A reply of a heartbeat that was stopped or started anew in the meantime counts for nothing.
  if (generation != heartbeatGeneration_ || !alive()) return;
  if (ok) {
    heartbeatFailures_ = 0;
    return;
  }
  // Two failures in a row are needed, as a success sets the count back: failed, answered, failed
  // leaves it at 1 and goes on, while failed, failed stops here.
  if (++heartbeatFailures_ < 2) return;
  // Also raises the generation, so beats still on their way cannot report the same loss again.
  _disposeLocalResources();
  const QString message = QStringLiteral("标定服务没有响应，暂时无法继续标定，请稍后点击「刷新」重试");
  if (const std::shared_ptr<AppLogService> log = log_.lock()) log->error(kLogCategory, message);
  update({.phase = CalibrationUiPhase::runtimeUnavailable,
          .feedbackMessage = QStringLiteral("标定服务暂时没有响应"),
          .errorMessage = message});
  // The runtime is gone for this visit: the arm leaves zero gravity now.
  if (zeroGravityOn()) platform::detach(_returnToHold(), QStringLiteral("hand-eye return to hold"));
}

QCoro::Task<void> HandEyeCalibrationController::_returnToHold() {
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const auto done = std::make_shared<platform::SharedResult<void>>();
  // Published before the wait, so that initialize() and refresh() find it and hold back a new zero
  // gravity until this return has ended.
  holdReturn_ = done;
  std::exception_ptr failure;
  try {
    co_await service->returnToHold();
  } catch (...) {
    failure = std::current_exception();
  }
  // Completed after a failure as well, and before the controller is looked up: the waiting side
  // needs the end, not success, and would otherwise wait forever.
  done->complete();
  const auto self = weak.lock();
  // Asks only for disposal, not for an active visit, because the operator should learn that the
  // arm did not go back to the hold even when the visit is over.
  if (failure && self && !self->disposed_) self->update({.errorMessage = self->_reportError(QString(), failure)});
}

// ---- Event channel ----------------------------------------------------------------------------

void HandEyeCalibrationController::_connectEventStream() {
  // 1.
  if (eventSubscription_ != nullptr) return;
  const Weak weak = weak_from_this();
  std::shared_ptr<QWebSocket> channel;
  try {
    // 2.
    channel = service_->connectEventChannel(target_.ip);
  } catch (...) {
    // 6.
    if (alive()) update({.feedbackMessage = kChannelNotReady});
    // A channel that cannot be opened costs only the live hints, so the phase stays and the visit
    // goes on.
    return;
  }
  eventChannel_ = channel;
  // Receiver of all the channel's connections: deleting it cuts them together. Its address also
  // identifies this channel in the disconnect handler.
  eventSubscription_ = new QObject;
  QObject* context = eventSubscription_;
  // 3.
  QObject::connect(channel.get(), &QWebSocket::textMessageReceived, context, [weak](const QString& message) {
    const auto self = weak.lock();
    if (!self || !self->alive()) return;
    try {
      self->_handleRuntimeEvent(HandEyeCalibrationService::parseEventMessage(message));
    } catch (...) {
      // A message that cannot be read or applied is dropped.
    }
  });
  // A sample taken between the last listing and the channel's opening came with no event.
  QObject::connect(channel.get(), &QWebSocket::connected, context, [weak] {
    const auto self = weak.lock();
    if (self && self->alive()) platform::detach(self->_catchUpSamples(), QStringLiteral("hand-eye samples"));
  });
  // 4.
  QObject::connect(channel.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context, [weak](QAbstractSocket::SocketError) {
    const auto self = weak.lock();
    // Only the hint changes here; the members are cleared by the disconnect handler.
    if (self && self->alive()) self->update({.feedbackMessage = kChannelNotReady});
  });
  // 5. The end: a later call connects anew (no reconnection of its own).
  QObject::connect(channel.get(), &QWebSocket::disconnected, context, [weak, context] {
    const auto self = weak.lock();
    // A signal from a channel that was already let go must not clear the members of a newer one.
    // The old context still receives signals until its deferred deletion, which is why it is
    // compared here.
    if (!self || self->eventSubscription_ != context) return;
    // Makes room for the next _connectEventStream(), which returns early while this is set.
    self->eventSubscription_ = nullptr;
    context->deleteLater();
    const std::shared_ptr<QWebSocket> ended = std::move(self->eventChannel_);
    // Let go of the socket after its own signal has been handled.
    platform::postToNextTurn([ended] {});
  });
}

void HandEyeCalibrationController::_handleRuntimeEvent(const CalibrationRuntimeEvent& event) {
  if (disposed_ || !ref().isCurrent()) return;
  const HandEyeCalibrationViewState now = state();
  if (event.type == QLatin1String("preview_metrics")) {
    // An event without metrics passes two empty values, which change nothing, so the last metrics
    // and hint stay visible.
    update({.metrics = event.metrics, .feedbackMessage = event.metrics ? event.metrics->message : std::nullopt});
  } else if (event.type == QLatin1String("sample_accepted") || event.type == QLatin1String("sample_rejected")) {
    // An event without a sample leaves the list as it was and, by the next line, the feedback text
    // too.
    HandEyeCalibrationViewState::Changes changes = _samplesChange(now, _upsertSample(now.samples, event.sample));
    if (event.sample) changes.feedbackMessage = event.sample->accepted ? QStringLiteral("样本已采纳") : QStringLiteral("样本被拒绝");
    update(changes);
  } else if (event.type == QLatin1String("coverage_hint")) {
    update({.feedbackMessage = event.hint.value_or(QStringLiteral("请调整采样姿态"))});
  } else if (event.type == QLatin1String("result_ready")) {
    // The error count is taken now, at the event, so the fetch can tell whether an error came up
    // after it.
    platform::detach(_refreshResultFromRuntime(errorsRaised_), QStringLiteral("hand-eye result"));
  } else if (event.type == QLatin1String("session_error")) {
    const QString leadIn = QStringLiteral("标定过程中出现异常");
    QString reason = event.error.value_or(leadIn);
    // A bare code goes through the table; the code itself goes to the log only.
    if (event.errorIsCode) {
      // Relies on errorIsCode being set only together with an error text, which is read here
      // without a test.
      reason = HandEyeCalibrationService::_humanizeEventReason(*event.error);
      if (const std::shared_ptr<AppLogService> log = log_.lock()) {
        AppLogService::ErrorOptions entry;
        entry.details = {{QStringLiteral("reason"), platform::toJsonString(*event.error)}};
        log->error(kLogCategory, leadIn + kLeadInEnd + reason, entry);
      }
    }
    // The heartbeat and the channel keep running, so the runtime stays watched while the error is
    // on the page.
    update({.phase = CalibrationUiPhase::error, .feedbackMessage = leadIn, .errorMessage = reason});
  }
}

HandEyeCalibrationViewState::Changes HandEyeCalibrationController::_samplesChange(
    const HandEyeCalibrationViewState& now, std::vector<CalibrationSampleSummary> samples) const {
  HandEyeCalibrationViewState::Changes changes;
  if (now.session) {
    CalibrationSessionState session = *now.session;
    // Counted from the whole list and not stepped up per event, so a sample that is sent again or
    // changes its verdict is not counted twice. Five samples with three accepted give 3 and 2.
    session.acceptedSamples = std::count_if(samples.begin(), samples.end(), [](const auto& s) { return s.accepted; });
    session.rejectedSamples = static_cast<std::int64_t>(samples.size()) - session.acceptedSamples;
    changes.session = session;
  }
  // Moved only now, after the counts have read the list.
  changes.samples = std::move(samples);
  return changes;
}

QCoro::Task<void> HandEyeCalibrationController::_catchUpSamples() {
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const QString ip = target_.ip;
  std::vector<CalibrationSampleSummary> listed;
  try {
    listed = co_await service->fetchSamples(ip);
  } catch (...) {
    co_return;  // the list stays as it is; later events still arrive
  }
  const auto self = weak.lock();
  if (!self || !self->alive()) co_return;
  const HandEyeCalibrationViewState now = self->state();
  // During the request the operator may have begun to solve or have reset the calibration; the
  // listing then no longer belongs to what the page shows.
  if (now.phase != CalibrationUiPhase::sessionActive || !now.session) co_return;
  std::vector<CalibrationSampleSummary> samples = now.samples;
  bool added = false;
  for (const CalibrationSampleSummary& sample : listed) {
    const bool known = std::any_of(samples.begin(), samples.end(), [&](const auto& s) { return s.sampleId == sample.sampleId; });
    if (known) continue;  // what an event said about it is as new as the listing
    // New samples go to the front one by one, so a listing in the order s1, s2, s3 turns [s1] into
    // [s3, s2, s1].
    samples = _upsertSample(samples, sample);
    added = true;
  }
  // There has been no wait since `now` was read, so the change is built on the current state.
  if (added) self->update(self->_samplesChange(now, std::move(samples)));
}

QCoro::Task<void> HandEyeCalibrationController::_refreshResultFromRuntime(std::uint64_t errorsAtEvent) {
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const QString ip = target_.ip;
  std::optional<CalibrationResult> result;
  try {
    result = co_await service->fetchCurrentResult(ip);
  } catch (...) {
    // The page keeps its phase and shows no error; a refresh reads the result again.
    co_return;
  }
  const auto self = weak.lock();
  if (!self || !self->alive() || !result) co_return;
  // A failure raised after the event stays on the page with its phase and lead-in; the result
  // joins it.
  if (self->errorsRaised_ != errorsAtEvent) {
    // If the count was 2 at the event and is 3 now, an error came in between. Only the result is
    // added, and phase, feedback and error text stay.
    self->update({.result = result});
    co_return;
  }
  self->update({.phase = CalibrationUiPhase::resultReady,
                .result = result,
                .feedbackMessage = QStringLiteral("标定结果已生成"),
                .clearError = true});
}

// ---- The operator's steps ---------------------------------------------------------------------

QCoro::Task<void> HandEyeCalibrationController::startSession() {
  // This snapshot also supplies the picks sent to the device, so a selection changed during the
  // request does not mix into the session.
  const HandEyeCalibrationViewState now = state();
  // The update below changes the phase before the first wait, so a second press finds another
  // phase and ends here.
  if (!alive() || now.phase != CalibrationUiPhase::runtimeReady || !now.selectedCameraId || !now.selectedProfileId ||
      !now.selectedBoardId) {
    co_return;
  }
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const QString ip = target_.ip;
  // 1.
  update({.phase = CalibrationUiPhase::startingSession,
          .samples = std::vector<CalibrationSampleSummary>{},
          .feedbackMessage = QStringLiteral("正在准备采样..."),
          .clearSession = true,
          .clearMetrics = true,
          .clearResult = true,
          .clearError = true});
  std::exception_ptr failure;
  try {
    // 2.
    const CalibrationSessionState session =
        co_await service->startSession(ip, *now.selectedCameraId, *now.selectedProfileId, *now.selectedBoardId);
    // Tested after each wait, because the members used further down exist only while the
    // controller does.
    if (const auto self = weak.lock(); !self || !self->alive()) co_return;
    // 3.
    const std::vector<CalibrationSampleSummary> samples = co_await service->fetchSamples(ip);
    if (const auto self = weak.lock(); !self || !self->alive()) co_return;
    // 4.
    update({.phase = CalibrationUiPhase::sessionActive,
            .session = session,
            .samples = samples,
            .feedbackMessage = QStringLiteral("准备完成，请开始采样"),
            .clearError = true});
    // Opened after the session has been put into the state, since _catchUpSamples() discards its
    // listing without an active session.
    _connectEventStream();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // 5.
  const auto self = weak.lock();
  if (!self || !self->alive()) co_return;
  const QString leadIn = QStringLiteral("开始标定失败");
  // Back to the phase that startSession() asks for, so the operator can try again without a
  // refresh.
  update({.phase = CalibrationUiPhase::runtimeReady,
          .feedbackMessage = leadIn,
          .errorMessage = _reportError(leadIn + kLeadInEnd, failure)});
}

// Common course of solve, apply and rollback; the step supplies the phases, the texts and the
// call. It is taken by value because the callers pass a temporary, while the coroutine still needs
// the texts after its wait.
QCoro::Task<void> HandEyeCalibrationController::_runResultStep(ResultStep step) {
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const QString ip = target_.ip;
  update({.phase = step.running, .feedbackMessage = step.runningText, .clearError = true});
  std::exception_ptr failure;
  try {
    const CalibrationResult result = co_await step.call(*service, ip);
    const auto self = weak.lock();
    if (!self || !self->alive()) co_return;
    // Only apply and rollback set this. The call has succeeded by now, so the 3D view that fetches
    // again gets the changed result.
    if (step.changesAppliedResult && onActiveResultChanged_) onActiveResultChanged_();
    update({.phase = CalibrationUiPhase::resultReady, .result = result, .feedbackMessage = step.doneText, .clearError = true});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const auto self = weak.lock();
  if (!self || !self->alive()) co_return;
  // step.failed is a phase from which the same step may be tried again.
  update({.phase = step.failed,
          .feedbackMessage = step.failedText,
          .errorMessage = _reportError(step.failedText + kLeadInEnd, failure)});
}

QCoro::Task<void> HandEyeCalibrationController::solve() {
  const HandEyeCalibrationViewState now = state();
  // At least one accepted sample is required, and the count is the one that _samplesChange() keeps
  // up to date.
  if (!alive() || now.phase != CalibrationUiPhase::sessionActive || !now.session || now.session->acceptedSamples <= 0) co_return;
  // A failed calculation leads back to sampling, so the operator can take more samples and solve
  // again.
  co_await _runResultStep({CalibrationUiPhase::solving, QStringLiteral("正在计算标定结果..."), QStringLiteral("标定结果已生成"),
                           CalibrationUiPhase::sessionActive, QStringLiteral("标定计算失败"), false,
                           [](HandEyeCalibrationService& s, QString ip) { return s.solve(ip); }});
}

QCoro::Task<void> HandEyeCalibrationController::applyResult() {
  const HandEyeCalibrationViewState now = state();
  // Needs both the phase and a result, so it cannot start while another step is running.
  if (!alive() || now.phase != CalibrationUiPhase::resultReady || !now.result) co_return;
  co_await _runResultStep({CalibrationUiPhase::applyInProgress, QStringLiteral("正在保存标定结果..."),
                           QStringLiteral("新的标定结果已生效"), CalibrationUiPhase::resultReady,
                           QStringLiteral("保存标定结果失败"), true,
                           [](HandEyeCalibrationService& s, QString ip) { return s.applyResult(ip); }});
}

QCoro::Task<void> HandEyeCalibrationController::rollbackResult() {
  const HandEyeCalibrationViewState now = state();
  // Either the phase or a held result is enough here, unlike in applyResult().
  if (!alive() || (now.phase != CalibrationUiPhase::resultReady && !now.result)) co_return;
  co_await _runResultStep({CalibrationUiPhase::rollbackInProgress, QStringLiteral("正在恢复上一次标定结果..."),
                           QStringLiteral("已恢复到上一次标定结果"), CalibrationUiPhase::resultReady,
                           QStringLiteral("恢复上一次标定结果失败"), true,
                           [](HandEyeCalibrationService& s, QString ip) { return s.rollbackResult(ip); }});
}

QCoro::Task<void> HandEyeCalibrationController::restartCalibration() {
  if (!alive() || !state().canRestartCalibration()) co_return;
  const Weak weak = weak_from_this();
  const std::shared_ptr<HandEyeCalibrationService> service = service_;
  const QString ip = target_.ip;
  // The event channel goes; the heartbeat goes on.
  if (eventSubscription_ != nullptr) {
    // The channel goes before the session is closed, so late events of the old session do not
    // reach the page after the reset. Clearing the pointer also lets startSession() open a new
    // channel.
    eventSubscription_->deleteLater();
    eventSubscription_ = nullptr;
  }
  if (const std::shared_ptr<QWebSocket> channel = std::move(eventChannel_)) {
    channel->close();
    platform::postToNextTurn([channel] {});
  }
  try {
    // The page is reset even if this fails, so an unreachable runtime does not hold the operator
    // on the old result.
    co_await service->closeSession(ip);
  } catch (...) {
  }
  const auto self = weak.lock();
  if (!self || !self->alive()) co_return;
  // Camera, profile and board selections are not touched, so the next session can start with the
  // same setup.
  update({.phase = CalibrationUiPhase::runtimeReady,
          .samples = std::vector<CalibrationSampleSummary>{},
          .feedbackMessage = QStringLiteral("已重置当前标定流程，请重新开始采样"),
          .clearSession = true,
          .clearMetrics = true,
          .clearResult = true,
          .clearError = true});
}

// ---- Leaving ----------------------------------------------------------------------------------

void HandEyeCalibrationController::handlePrimaryConnectionLost() {
  // Set first, so that coroutines still waiting find alive() false when they resume and write
  // nothing over the message below.
  isActive_ = false;
  _disposeLocalResources();
  if (disposed_) return;
  update({.phase = CalibrationUiPhase::runtimeUnavailable,
          .feedbackMessage = QStringLiteral("设备连接已断开"),
          .errorMessage = QStringLiteral("设备连接已断开，标定已停止")});
}

// Ends only what runs on this side and sends no command to the arm or its runtime. Repeated calls
// are fine, since both members are empty after the first.
void HandEyeCalibrationController::_disposeLocalResources() {
  heartbeatTimer_.stop();
  // Invalidates replies still on their way; stopping the timer alone would let a late failure
  // count.
  ++heartbeatGeneration_;
  if (eventSubscription_ != nullptr) {
    // The pointer is cleared before the socket closes, so the disconnect handler sees that the
    // channel is no longer the current one and returns.
    eventSubscription_->deleteLater();
    eventSubscription_ = nullptr;
  }
  if (const std::shared_ptr<QWebSocket> channel = std::move(eventChannel_)) {
    channel->close();
    // This may run inside one of the socket's own signals, so the last reference is held until the
    // next turn of the loop.
    platform::postToNextTurn([channel] {});
  }
}

namespace {

// The shutdown's steps, every failure ignored; copies only, the controller may be gone.
QCoro::Task<void> shutdownOnArm(std::shared_ptr<HandEyeCalibrationService> service,
                                std::optional<QCoro::Task<CalibrationRuntimeStatus>> runtimeStart, QString address,
                                QString serial, std::function<bool()> ownsRuntime) {
  // 2.
  if (runtimeStart) {
    try {
      // A start still under way has to end first; a stop that overtook it would leave the runtime
      // running with nobody to end it.
      co_await std::move(*runtimeStart);
    } catch (...) {
    }
  }
  // 3. The runtime's session closes whoever holds the arm now.
  try {
    co_await service->closeSession(address);
  } catch (...) {
  }
  // 4. The arm-side step only for the arm session this visit started on.
  if (ownsRuntime()) {
    // Ownership is asked here, after the waits, and not when the shutdown began: the arm's runtime
    // may have restarted meanwhile, and a hold would then disturb a session that is not this
    // visit's.
    try {
      co_await service->enableHoldCurrent();
    } catch (...) {
    }
  }
  // 5. The runtime lets the camera go in every case.
  try {
    co_await service->stopRuntime(address, serial);
  } catch (...) {
  }
}

}  // namespace

// Not a coroutine itself, so everything down to the return has happened when the call returns. The
// pending entry is then already in the map for the next visit to find, and the caller may drop the
// controller without awaiting the task.
QCoro::Task<void> HandEyeCalibrationController::shutdown() {
  // 1.
  isActive_ = false;
  _disposeLocalResources();
  // 2. Nothing was started on the arm.
  if (!runtimeStartIssued_) {
    // An already completed result gives this and later callers the same answer without any request
    // to the arm.
    if (!shutdownFuture_) {
      shutdownFuture_ = std::make_shared<platform::SharedResult<void>>();
      shutdownFuture_->complete();
    }
    return shutdownFuture_->wait();
  }
  // 3.
  if (shutdownFuture_) return shutdownFuture_->wait();
  // 4.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = arm_->coordinator.lock();
  const QString address = coordinator ? coordinator->connection().ip : target_.ip;
  const QString key = _endpointKey(address);
  // 5.
  auto done = std::make_shared<platform::SharedResult<void>>();
  // Stored before the work is launched, so a further call joins this shutdown and does not begin a
  // second one.
  shutdownFuture_ = done;
  pendingShutdowns()[key] = done;
  // Lets the program's exit wait for this shutdown even when the controller no longer exists.
  if (runtimeWork_) runtimeWork_->shutdown = done;
  std::optional<QCoro::Task<CalibrationRuntimeStatus>> runtimeStart;
  // Joined here, while the controller and its runtimeStart_ still exist; the detached coroutine
  // then owns the wait.
  if (runtimeStart_.isHeld()) runtimeStart = runtimeStart_.join();
  const std::shared_ptr<const HandEyeArmBinding> arm = arm_;
  const bool hadCoordinator = hadCoordinator_;
  // The visit owns the runtime while it has no coordinator, or its coordinator still serves the
  // arm runtime it was made for (or that the operator resumed it on).
  std::function<bool()> owns = [arm, hadCoordinator] {
    // A visit without a coordinator has no arm generation to compare with, so the runtime counts
    // as its own.
    if (!hadCoordinator) return true;
    const auto held = arm->coordinator.lock();
    return held && !held->disposed() && arm->runtimeGeneration && held->runtimeGeneration() == *arm->runtimeGeneration;
  };
  platform::detach(
      [](std::shared_ptr<HandEyeCalibrationService> service, std::optional<QCoro::Task<CalibrationRuntimeStatus>> start,
         QString address, QString serial, std::function<bool()> owns, QString key,
         std::shared_ptr<platform::SharedResult<void>> done, std::shared_ptr<RuntimeWork> work) -> QCoro::Task<void> {
        // Works only on its parameters, which live in the coroutine's frame, because the
        // controller can be destroyed while these requests run.
        co_await shutdownOnArm(std::move(service), std::move(start), address, serial, std::move(owns));
        const auto entry = pendingShutdowns().find(key);
        // Removes only its own entry; a later shutdown of the same endpoint may have put another
        // one in its place.
        if (entry != pendingShutdowns().end() && entry->second == done) pendingShutdowns().erase(entry);
        if (work) work->entry.cancel();  // the runtime is stopped: nothing left for the exit
        // Comes last, so a visit that wakes here finds the runtime stopped and the map entry gone.
        done->complete();
      }(service_, std::move(runtimeStart), address, target_.serial, std::move(owns), key, done, runtimeWork_),
      QStringLiteral("hand-eye shutdown"));
  return done->wait();
}

QCoro::Task<void> HandEyeCalibrationController::_releaseOwner() {
  // Uses the same attempt as the service's release and dispose(), so the owner is released once
  // whichever comes first.
  return releaseOwnerOnce(releaseOwnerFuture_, arm_, ownerTag_);
}

void HandEyeCalibrationController::dispose() {
  if (disposed_) return;
  // 1.
  isActive_ = false;
  _disposeLocalResources();
  // 2. The final clean-up runs on without the controller.
  std::optional<QCoro::Task<void>> shutdownTask;
  // An untouched visit skips this. Otherwise shutdown() either starts the work or joins the one
  // under way.
  if (runtimeStartIssued_ || shutdownFuture_) shutdownTask = shutdown();
  // From here update() changes nothing, so coroutines that resume late cannot write to a discarded
  // state.
  disposed_ = true;
  // The clean-up lasts longer than the controller, so it gets its own references to the service,
  // the binding and the release attempt.
  platform::detach(
      [](std::optional<QCoro::Task<void>> shutdownTask, std::shared_ptr<HandEyeCalibrationService> service,
         std::shared_ptr<platform::SharedAttempt<void>> once, std::shared_ptr<const HandEyeArmBinding> arm,
         QString owner) -> QCoro::Task<void> {
        bool shutdownOk = true;
        if (shutdownTask) {
          try {
            co_await std::move(*shutdownTask);
          } catch (...) {
            shutdownOk = false;
          }
        }
        if (shutdownOk && service) {
          try {
            // Only after the shutdown has ended, since its close, hold and stop requests go
            // through this same service.
            co_await service->dispose();
          } catch (...) {
          }
        }
        // The last step, so the arm stays with this owner while the shutdown still commands it. If
        // the service has already released the owner, this joins that attempt.
        co_await releaseOwnerOnce(once, arm, owner);
      }(std::move(shutdownTask), service_, releaseOwnerFuture_, arm_, ownerTag_),
      QStringLiteral("hand-eye dispose"));
}

// Builds one controller per target and disposes it when the page lets go; the shutdown goes on
// from dispose() without the page having to wait.
const platform::NotifierProviderFamily<HandEyeCalibrationController, CalibrationTarget> handEyeCalibrationControllerProvider =
    platform::NotifierProviderFamily<HandEyeCalibrationController, CalibrationTarget>(
        [](const CalibrationTarget& target) { return std::make_shared<HandEyeCalibrationController>(target); })
        .autoDispose()
        .named("handEyeCalibrationControllerProvider");

}  // namespace core
