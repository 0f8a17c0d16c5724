/*
 * Records the joint positions of an arm floating in gravity compensation and streams saved
 * recordings back to it frame by frame. A run captures the active arm session and takes a
 * generation number. After a wait, its coroutines compare both with the members, so a run that was
 * stopped or replaced in the meantime leaves the newer run's state alone. Stopping goes through
 * shared results, so a stop can wait for a start that is still unanswered, and several callers can
 * wait for one cancellation. Commands carry this page's owner string, and the owner is released
 * once the arm has settled. Work that must outlive the page is detached and holds the state only
 * through a QPointer.
 */
#include "core/screens/teaching/trajectory_teaching_screen_state.h"

#include "core/communication/bounded_file_io.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/unsaved_work_providers.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/operator_error_text.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/trajectory/joint_trajectory_export.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/run_in_background.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/providers/provider_reader.h"
#include "platform/providers/providers.h"
#include "platform/text/errors.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <utility>

namespace core {

using platform::ordered_json;

// Counts the states built in this process. The number goes into owner_, so a new page's commands
// have a different owner from those of an earlier page whose background disposal may still be
// cancelling or releasing.
std::int64_t TrajectoryTeachingScreenState::ownerSequence_ = 0;

namespace {

// The operation id of a result when it is a JSON map.
std::optional<ordered_json> teachingOperationMapOf(const ArmCommandResult& result) {
  // A missing id and an id that is not a JSON object both give nullopt. The callers treat that as
  // an accepted command with nothing to cancel, the "operation_id_unknown" case.
  if (result.operationId && result.operationId->is_object()) return *result.operationId;
  return std::nullopt;
}

// A command's result, shared by everyone who waits for it (the start that sent it and the stop
// that waits for it before cancelling what it started).
std::shared_ptr<TrajectoryTeachingScreenState::PendingResult> shareCommand(QCoro::Task<ArmCommandResult> task) {
  // The detached coroutine below holds its own reference, so the command runs on and its answer is
  // stored even when the coroutine that sent it has gone.
  auto pending = std::make_shared<TrajectoryTeachingScreenState::PendingResult>();
  // The task and the result are passed as parameters, not captured: the lambda object dies at the
  // end of this statement, while its parameters live in the coroutine frame until the command has
  // answered.
  platform::detach(
      [](QCoro::Task<ArmCommandResult> inner,
         std::shared_ptr<TrajectoryTeachingScreenState::PendingResult> out) -> QCoro::Task<void> {
        try {
          out->complete(co_await std::move(inner));
        } catch (...) {
          // The failure is kept for the waiters, so the start and a stop waiting for it both
          // receive the same ArmCommandException.
          out->fail(std::current_exception());
        }
      }(std::move(task), pending),
      QStringLiteral("teaching page command"));
  return pending;
}

}  // namespace

// ---- Pure helpers --------------------------------------------------------------------------------

QString formatTeachingDuration(std::chrono::milliseconds duration) {
  // Negative durations show as zero, and tenths are cut, not rounded. For example 83,450 ms gives
  // 1 minute, 23 seconds and 4 tenths, shown as "01:23.4". The minutes are taken modulo 60, so
  // 3,600,000 ms shows as "00:00.0".
  const qint64 ms = std::max<qint64>(0, duration.count());
  const qint64 minutes = (ms / 60000) % 60;
  const qint64 seconds = (ms / 1000) % 60;
  const qint64 tenths = (ms % 1000) / 100;
  return QStringLiteral("%1:%2.%3")
      .arg(minutes, 2, 10, QLatin1Char('0'))
      .arg(seconds, 2, 10, QLatin1Char('0'))
      .arg(tenths);
}

// Chooses the tone from words inside the message, so rewording a notice can change its colour. The
// failure words are tested first: a text with both "完成" and "失败" counts as danger.
TeachingNoticeTone teachingNoticeTone(const QString& message) {
  for (const char* word : {"失败", "异常", "错误"}) {
    if (message.contains(QString::fromUtf8(word))) return TeachingNoticeTone::danger;
  }
  for (const char* word : {"已保存", "成功", "完成"}) {
    if (message.contains(QString::fromUtf8(word))) return TeachingNoticeTone::success;
  }
  return TeachingNoticeTone::neutral;
}

// Gives 50 ms at full speed and more at lower speeds: 0.5 gives 100 ms, 0.75 gives 66.67 rounded
// to 67 ms. The result stays within 25 to 300 ms. A speed of zero makes the quotient infinite,
// which is caught before the cast and gives 300 ms.
std::chrono::milliseconds replayFrameInterval(double speed) {
  const double raw = std::round(50.0 / speed);
  const double clamped = std::isfinite(raw) ? std::min(300.0, std::max(25.0, raw)) : 300.0;
  return std::chrono::milliseconds(static_cast<qint64>(clamped));
}

// Works on its arguments alone, which lets _importTrajectory run it on a worker. A missing or null
// name falls back to the default, but a name of another type is refused with a FormatException, as
// is a document whose top level is not an object.
ImportedTrajectory parseImportedTrajectory(const QString& text, const QString& defaultName) {
  const ordered_json document = platform::decodeJson(text);
  if (!document.is_object()) throw platform::FormatException(QStringLiteral("轨迹文件顶层格式错误"));
  QString name = defaultName;
  if (const auto it = document.find("name"); it != document.end() && !it->is_null()) {
    if (!it->is_string()) throw platform::FormatException(QStringLiteral("轨迹名称格式错误"));
    name = QString::fromStdString(it->get<std::string>());
  }
  return ImportedTrajectory{name, parseJointTrajectoryDocument(document)};
}

// ---- Life ------------------------------------------------------------------------------------------

TrajectoryTeachingScreenState::TrajectoryTeachingScreenState(platform::ProviderContainer& container, QObject* parent)
    : QObject(parent),
      container_(container),
      owner_(QString::fromLatin1(kTrajectoryTeachingOwnerPrefix) + QString::number(ownerSequence_++)),
      unsavedWorkOwner_(nextUnsavedWorkOwner()) {}

// Tells the provider only when the answer changes, so it is cheap to call often. A disposed state
// counts as having nothing unsaved, which is why dispose() sets disposed_ before calling this: the
// mark would otherwise outlive the page.
void TrajectoryTeachingScreenState::_publishUnsavedWork() {
  const bool unsaved = !disposed_ && hasUnsavedRecording();
  if (unsaved == unsavedPublished_) return;
  unsavedPublished_ = unsaved;
  setUnsavedWork(container_, unsavedWorkOwner_, unsaved ? QStringLiteral("示教录制") : QString());
}

// An explicit dispose() may have come first; the disposed_ flag then makes this second call do
// nothing.
TrajectoryTeachingScreenState::~TrajectoryTeachingScreenState() { dispose(); }

platform::ProviderReader TrajectoryTeachingScreenState::reader() const {
  return platform::ProviderReader::reading(container_);
}

// Runs once, and not after disposal, so no listener is registered twice. Changes of the connection
// or the coordinator lead to _invalidateSupersededTasks, which may end a run; changes of the
// library or the communicator only rebuild the page.
void TrajectoryTeachingScreenState::start() {
  if (started_ || disposed_) return;
  started_ = true;
  const auto invalidate = [this](const auto&) { _invalidateSupersededTasks(); };
  subscriptions_.push_back(container_.listen(activeArmConnectionProvider, invalidate));
  subscriptions_.push_back(container_.listen(activeArmCommandCoordinatorProvider, invalidate));
  for (platform::Subscription& subscription : followActiveArmSession(
           container_,
           [this] {
             // A session that does not exist counts as held, so with neither a recording nor a
             // replay the answer is true. It turns false as soon as one of the existing sessions
             // has lost its coordinator.
             return (!teachingSession_ || teachingSession_->holdsCoordinator()) &&
                    (!replaySession_ || replaySession_->holdsCoordinator());
           },
           [this] { _invalidateSupersededTasks(); })) {
    subscriptions_.push_back(std::move(subscription));
  }
  subscriptions_.push_back(container_.listen(savedTrajectoriesProvider, [this](const auto&) { _rebuild(); }));
  subscriptions_.push_back(container_.listen(activeCommunicatorProvider, [this](const auto&) { _rebuild(); }));
}

void TrajectoryTeachingScreenState::setAttached(bool attached) { attached_ = attached; }

// The gate for commands, notices and ownership checks. Without an isRouteActive callback the route
// counts as active. Once this is false, waiting coroutines no longer own their run, whatever their
// generation.
bool TrajectoryTeachingScreenState::isActive() const {
  return attached_ && !disposed_ && (!isRouteActive || isRouteActive());
}

// Both starts ask this, which keeps a recording and a replay from running at the same time. The
// starting and stopping phases count too, so a new run cannot begin while the old one is still
// being cancelled.
bool TrajectoryTeachingScreenState::_anythingRuns() const {
  return recording_ || teachingStarting_ || teachingStopping_ || anyReplayPhase();
}

// The order matters: disposed_ goes first, so isActive() is already false for whatever the later
// steps trigger, and the subscriptions are cancelled before the selection is cleared, so no
// listener calls back into a page that is closing.
void TrajectoryTeachingScreenState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  _publishUnsavedWork();  // the recording goes with the page
  for (platform::Subscription& s : subscriptions_) s.cancel();
  subscriptions_.clear();
  // Raising both generations makes suspended starts, ticks and stops find on resuming that they no
  // longer own their run, so they leave the cleanup to the tasks detached below.
  ++replayGeneration_;
  ++teachingGeneration_;
  sampler_.stop();
  replayTimer_.stop();
  ++replayTimerId_;
  replayPoints_.reset();
  const std::shared_ptr<ArmTargetSession> target = std::exchange(replayTargetSession_, nullptr);
  if (onClearTrajectory) onClearTrajectory();
  container_.notifier(selectedTrajectoryProvider).set(nullptr);
  selectedIndex_.reset();
  // The sessions are taken out of the members before the background tasks begin. Each task
  // receives what it needs by value and can finish after the state has been destroyed.
  const Session teaching = std::exchange(teachingSession_, nullptr);
  const Session replay = std::exchange(replaySession_, nullptr);
  if (teaching && teaching->ownsCoordinatorRuntime() && !teaching->holdsCoordinator()) {
    // The link is gone: the zero gravity is ended once it is back, page or no page.
    platform::detach(_endGravityWhenLinkReturns(QPointer<TrajectoryTeachingScreenState>(), teaching, startRequest_,
                                                gravityOperationId_, owner_, teachingGeneration_),
                     QStringLiteral("teaching page disposal"));
  } else if (teaching) {
    // The QPointer is still set here even when the destructor calls, since QObject clears it only
    // in its own destructor. A QCoro task runs at once up to its first wait, so the stop gets to
    // copy what it needs while the members still exist.
    platform::detach(_stopGravityBeforeDisposal(QPointer<TrajectoryTeachingScreenState>(this), teaching, owner_),
                     QStringLiteral("teaching page disposal"));
  }
  if (replay) {
    platform::detach(_releaseReplayAfterDisposal(replay, target, owner_), QStringLiteral("teaching page replay disposal"));
  }
}

QCoro::Task<void> TrajectoryTeachingScreenState::_stopGravityBeforeDisposal(QPointer<TrajectoryTeachingScreenState> self,
                                                                            Session session, QString owner) {
  // The stop in progress (or a new one) still runs on the state while it exists; a state
  // destroyed meanwhile leaves the cancellation to its own attempt.
  try {
    if (self) {
      co_await self->_stopGravityOperation(session);
    }
  } catch (const ArmCommandException&) {
    co_return;  // the gravity operation may still run: the owner stays
  }
  // Reached only when the stop did not fail with a command error. Releasing earlier would give up
  // the owner under which the operation has to be cancelled.
  co_await session->coordinator()->releaseOwner(owner);
}

QCoro::Task<void> TrajectoryTeachingScreenState::_releaseReplayAfterDisposal(Session session,
                                                                             std::shared_ptr<ArmTargetSession> target,
                                                                             QString owner) {
  // Uses its arguments only, as the state may be gone. The stream is cancelled before the owner is
  // released; if the cancellation is refused, the release is skipped and the owner stays with the
  // motion that may still run.
  try {
    if (target) co_await target->cancel();
    co_await session->coordinator()->releaseOwner(owner);
  } catch (const ArmCommandException&) {
  }
}

void TrajectoryTeachingScreenState::_showShortSnackBar(const QString& message, int durationMs) {
  // An inactive page drops the message entirely: it goes neither into notices_ nor to the
  // callback. Whatever must be known regardless of the page has to be logged as well, as
  // _tellTeachingEnded does.
  if (!isActive()) return;
  notices_.push_back(Notice{message, durationMs});
  if (onNotice) onNotice(notices_.back());
}

void TrajectoryTeachingScreenState::_preflight(const OperationPreflightBlocker& blocker) {
  if (onPreflight) onPreflight(blocker);
}

// ---- Recording -----------------------------------------------------------------------------------

bool TrajectoryTeachingScreenState::_ownsTeaching(const Session& session, std::int64_t generation) const {
  // Sessions are compared by pointer, so a second capture of the same arm does not count as the
  // same run. isCurrent then asks the providers whether the arm is still the active one. The
  // generation alone can still match when only the arm has changed; callers use that difference to
  // decide whether they must retire the run.
  return isActive() && generation == teachingGeneration_ && session && session == teachingSession_ &&
         session->isCurrent(reader());
}

// Takes the session, asks the arm for gravity compensation and starts sampling only after the arm
// has accepted. Each wait may end in a destroyed page, a changed arm or a stop that took over, so
// ownership is checked again before the run goes on.
QCoro::Task<void> TrajectoryTeachingScreenState::_startTeaching() {
  if (!isActive() || _anythingRuns()) co_return;
  const std::optional<ActiveControlSession> captured = ActiveControlSession::capture(reader());
  if (!captured) {
    _preflight(OperationPreflightBlocker{QStringLiteral("暂时不能开始示教"),
                                         QStringLiteral("当前还没有连接机械臂，无法进入零重力录制。"),
                                         QStringLiteral("建议先连接设备，再开始轨迹示教。"),
                                         OperationPreflightAction::goConnectionPage});
    co_return;
  }
  const Session session = std::make_shared<const ActiveControlSession>(*captured);
  // Set before the first wait, so a stop pressed while the start is unanswered already has a
  // session to work on. The previous run's frames are dropped here as well, before it is known
  // whether this start succeeds.
  teachingSession_ = session;
  cancelAttempt_.reset();
  frames_.clear();
  recordingSaved_ = false;
  elapsed_ = std::chrono::milliseconds(0);
  const std::int64_t g = ++teachingGeneration_;
  teachingStarting_ = true;
  _rebuild();

  QPointer<TrajectoryTeachingScreenState> self(this);
  const std::shared_ptr<PendingResult> pending =
      shareCommand(session->coordinator()->send(ordered_json{{"type", "start_gravity_compensation"}}, owner_));
  // Kept so that _cancelAndConfirmGravityOperation can wait for this same answer and learn the
  // operation's id, when the stop comes before the start has returned.
  startRequest_ = pending;
  std::optional<ArmCommandException> failure;
  try {
    const ArmCommandResult result = co_await pending->wait();
    if (!self) co_return;
    const std::optional<ordered_json> id = teachingOperationMapOf(result);
    // An accepted start without a usable id is handled as a failure, because there would be
    // nothing to cancel later. The id is stored only while startRequest_ is still this request, so
    // a late answer cannot overwrite the bookkeeping of a newer run.
    if (!id) {
      failure = ArmCommandException(QStringLiteral("operation_id_unknown"));
    } else if (startRequest_ == pending) {
      gravityOperationId_ = *id;
    }
  } catch (const ArmCommandException& error) {
    failure = error;
  }
  if (!self) co_return;
  if (failure) {
    // Accepted without an operation to cancel: the arm would float with nobody able to end it,
    // so position hold takes over from the gravity compensation at once.
    if (failure->reason() == QStringLiteral("operation_id_unknown") && _ownsTeaching(session, g)) {
      co_await _restoreHoldCurrent(session);
      if (!self) co_return;
    }
    // If the run is still owned, it is undone here and the error shown. If only the generation
    // still matches, the arm has changed under the start and _retireTeaching ends what may have
    // begun on the old one.
    if (_ownsTeaching(session, g)) {
      teachingSession_.reset();
      startRequest_.reset();
      teachingStarting_ = false;
      _rebuild();
      _showShortSnackBar(describeArmCommandError(failure->reason()));
    } else if (isActive() && g == teachingGeneration_) {
      _retireTeaching(session);
    }
    // Otherwise a stop runs and waits for this start; it reports the failure once.
    co_return;
  }
  if (_ownsTeaching(session, g)) {
    // The clock starts after the arm's answer, so the time spent waiting for it is not counted in
    // elapsed_. The tick takes the session and the generation with it and can tell when its run is
    // over.
    startMicros_ = platform::clock().monotonicMicros();
    sampler_.startPeriodic(kTeachingSamplePeriod, [this, session, g] { _sampleTick(session, g); });
    teachingStarting_ = false;
    recording_ = true;
    _rebuild();
    _showShortSnackBar(QStringLiteral("已进入零重力模式，开始示教录制"));
  } else if (isActive() && g == teachingGeneration_) {
    _retireTeaching(session);
  }
}

// Each tick checks ownership before it reads the arm, so positions of a newly chosen arm cannot
// end up in the recording of the earlier one.
void TrajectoryTeachingScreenState::_sampleTick(const Session& session, std::int64_t generation) {
  if (!_ownsTeaching(session, generation)) {
    sampler_.stop();
    if (isActive() && generation == teachingGeneration_) _retireTeaching(session);
    return;
  }
  const JointStates states = session->jointStates(reader());
  // A frame is taken only when there are exactly six joint states; otherwise the tick adds
  // nothing, though the elapsed time moves on. Joints are numbered from 1 and stored from 0: joint
  // 1 goes to index 0, joint 6 to index 5.
  if (states.size() == 6) {
    std::vector<double> frame(6, 0.0);
    for (int joint = 1; joint <= 6; ++joint) {
      if (const auto it = states.find(joint); it != states.end()) frame[static_cast<std::size_t>(joint - 1)] = it->second.position;
    }
    frames_.push_back(std::move(frame));
  }
  if (!disposed_ && startMicros_) {
    elapsed_ = std::chrono::milliseconds((platform::clock().monotonicMicros() - *startMicros_) / 1000);
  }
  _rebuild();
  // The library takes at most this many frames: the recording ends here as the stop button ends it.
  if (frames_.size() >= static_cast<std::size_t>(kJointTrajectoryMaxFrames)) _stopRecordingBeforeLimit();
}

void TrajectoryTeachingScreenState::_stopRecordingBeforeLimit() {
  // Sampling stops before anything else, so no further tick can add a frame past the limit while
  // the stop is waiting for the arm.
  sampler_.stop();
  _showShortSnackBar(QStringLiteral("录制已达 200000 帧上限，示教自动结束"));
  platform::detach(_stopTeaching(), QStringLiteral("teaching page frame limit"));
}

// Ends a recording, or a start that is still unanswered: stop the gravity operation, restore
// position hold, then clear the run and offer the save dialog. The frames stay in frames_
// throughout, so a failing stop does not lose them.
QCoro::Task<void> TrajectoryTeachingScreenState::_stopTeaching() {
  if (!isActive() || teachingStopping_ || !teachingSession_) co_return;
  const Session session = teachingSession_;
  // The new generation takes the run away from a _startTeaching that is still waiting. That
  // coroutine then finds a different number and leaves the cleanup to this one.
  const std::int64_t g = ++teachingGeneration_;
  sampler_.stop();
  startMicros_.reset();
  teachingStopping_ = true;
  _rebuild();
  QPointer<TrajectoryTeachingScreenState> self(this);
  try {
    const StopResult result = co_await _stopGravityOperation(session);
    if (!self) co_return;
    // The arm may have changed during the wait. With the generation still ours, nobody else is
    // cleaning up, so the run is handed to _retireTeaching; with a newer generation, another task
    // has it already.
    if (!_ownsTeaching(session, g)) {
      if (isActive() && g == teachingGeneration_) _retireTeaching(session);
      co_return;
    }
    startRequest_.reset();
    QString notice;
    // When the operation ended in an error, no hold command is sent: the owner is released and the
    // notice asks for the fault to be checked first. An empty result, meaning there was no
    // operation to confirm, takes the other branch and restores the hold.
    if (result && result->hasOperationError()) {
      co_await session->coordinator()->releaseOwner(owner_);
      if (!self) co_return;
      const QString reason = result->reason ? describeArmCommandError(*result->reason) : QStringLiteral("控制器操作异常");
      notice = QStringLiteral("示教已结束，机械臂已停止。") + reason + QStringLiteral("，请检查故障后再使能");
    } else {
      const bool ok = co_await _restoreHoldCurrent(session);
      if (!self) co_return;
      notice = ok ? QStringLiteral("示教结束，已退出零重力模式") : QStringLiteral("示教已结束，机械臂已停止，当前位置保持恢复失败");
    }
    if (!_ownsTeaching(session, g)) {
      if (isActive() && g == teachingGeneration_) _retireTeaching(session);
      co_return;
    }
    // The run is fully cleared before the dialog callback, so whatever the callback starts finds
    // the page idle and not in its stopping phase.
    teachingSession_.reset();
    teachingStarting_ = false;
    teachingStopping_ = false;
    recording_ = false;
    _rebuild();
    _showShortSnackBar(notice);
    if (!frames_.empty()) {
      if (onSaveDialog) onSaveDialog();
    } else {
      _showShortSnackBar(QStringLiteral("本次示教未记录到任何轨迹点"));
    }
  } catch (const ArmCommandException& error) {
    if (!self) co_return;
    if (!_ownsTeaching(session, g)) {
      // The link went under the stop: the arm's zero gravity is ended once it is back.
      if (isActive() && g == teachingGeneration_ && session->ownsCoordinatorRuntime() && !session->holdsCoordinator()) {
        _retireTeaching(session);
      }
      co_return;
    }
    // Compares pointers, so only the failure of this run's own start counts. The first test
    // matters: without it, two empty pointers would compare equal and look like a failed start.
    const bool startFailed = startRequest_ && failedStart_ == startRequest_;
    const bool nothingToCancel = error.reason() == QStringLiteral("operation_id_unknown") && !gravityOperationId_;
    if (startFailed || nothingToCancel) {
      // The start itself failed while this stop waited for it (nothing runs on the arm), or it
      // was accepted without an operation to cancel (position hold ends the gravity compensation
      // instead): the run ends here instead of repeating the error at every press.
      teachingSession_.reset();
      teachingStarting_ = false;
      recording_ = false;
      startRequest_.reset();
      failedStart_.reset();
      gravityOperationId_.reset();
      cancelAttempt_.reset();
      if (nothingToCancel) {
        platform::detach(_restoreHoldCurrent(session), QStringLiteral("teaching page hold"));
      } else {
        platform::detach(session->coordinator()->releaseOwner(owner_), QStringLiteral("teaching page release"));
      }
    }
    // After another kind of failure the session, the operation id and the recording flag stay as
    // they were. Ending only the stopping phase lets the operator press stop again, and that press
    // makes a new attempt.
    teachingStopping_ = false;
    _rebuild();
    _showShortSnackBar(describeArmCommandError(error.reason()));
  }
}

QCoro::Task<TrajectoryTeachingScreenState::StopResult> TrajectoryTeachingScreenState::_stopGravityOperation(
    Session session) {
  // A stop from the button, from a retirement and from the disposal can meet here. The later ones
  // wait for the running attempt, so the arm does not get a second cancellation for the same
  // operation.
  if (stopInProgress_) co_return co_await stopInProgress_->wait();
  auto attempt = std::make_shared<platform::SharedResult<StopResult>>();
  stopInProgress_ = attempt;
  QPointer<TrajectoryTeachingScreenState> self(this);
  platform::detach(
      [](QPointer<TrajectoryTeachingScreenState> self, Session session,
         std::shared_ptr<platform::SharedResult<StopResult>> attempt) -> QCoro::Task<void> {
        try {
          StopResult result = self ? co_await self->_cancelAndConfirmGravityOperation(session) : std::nullopt;
          // The member is cleared before the result is published. A waiter that resumes and asks
          // for another stop would otherwise find the finished attempt and get its old answer
          // again.
          if (self && self->stopInProgress_ == attempt) self->stopInProgress_.reset();
          attempt->complete(result);
        } catch (...) {
          if (self && self->stopInProgress_ == attempt) self->stopInProgress_.reset();
          attempt->fail(std::current_exception());
        }
      }(self, session, attempt),
      QStringLiteral("teaching page gravity stop"));
  // Waits on the local pointer, because the member is cleared when the attempt ends and the state
  // itself may be gone by then.
  co_return co_await attempt->wait();
}

// Waits for the start's answer, cancels the operation it names, then waits until the arm confirms
// the stop. An empty result means there was nothing to confirm; a stop that could not be carried
// out comes back as an exception.
QCoro::Task<TrajectoryTeachingScreenState::StopResult> TrajectoryTeachingScreenState::_cancelAndConfirmGravityOperation(
    Session session) {
  // Everything the steps need is copied first: the page's disposal runs this to its end after
  // the state is gone, and only the bookkeeping is skipped then.
  QPointer<TrajectoryTeachingScreenState> self(this);
  const std::shared_ptr<PendingResult> start = startRequest_;
  const QString owner = owner_;
  std::optional<ordered_json> operationId = gravityOperationId_;
  std::shared_ptr<PendingResult> cancel = cancelAttempt_;
  if (start) {
    std::optional<ArmCommandResult> started;
    try {
      started = co_await start->wait();
    } catch (const ArmCommandException&) {
      // Remembers which start failed. _stopTeaching compares it with startRequest_ to tell a run
      // that never began on the arm from a cancellation that failed and can be tried again.
      if (self) failedStart_ = start;
      throw;
    }
    // The start's own coroutine may have stored the id during the wait, so the member is read
    // again. If it has not, the id is taken from the shared result, and the outcome does not
    // depend on which waiter resumed first.
    if (self) operationId = gravityOperationId_;
    if (!operationId) {
      operationId = teachingOperationMapOf(*started);
      if (operationId && self) gravityOperationId_ = operationId;
    }
    if (self) cancel = cancelAttempt_;
  }
  // Once the runtime is no longer the one this session was captured on, its operation has ended
  // with it, and a cancellation would carry an id the new runtime does not know.
  if (!session->ownsCoordinatorRuntime()) co_return std::nullopt;
  // A start that was answered without an id is an error, as gravity compensation may be running
  // with nothing to cancel. With no start at all there is simply nothing to stop.
  if (!operationId) {
    if (start) throw ArmCommandException(QStringLiteral("operation_id_unknown"));
    co_return std::nullopt;
  }
  // The cancellation is shared like the start: an attempt that finds one already sent waits for
  // its answer and sends no second one. The failure branch below clears it, so the next attempt
  // sends a fresh one.
  if (!cancel) {
    cancel = shareCommand(session->coordinator()->cancelOperation(*operationId, owner));
    if (self) cancelAttempt_ = cancel;
  }
  try {
    co_await cancel->wait();
  } catch (...) {
    if (self && cancelAttempt_ == cancel) cancelAttempt_.reset();
    throw;
  }
  if (!session->ownsCoordinatorRuntime()) co_return std::nullopt;
  const ArmOperationStopResult stopped = co_await session->coordinator()->waitForOperationStopped(*operationId, owner);
  // Clears the bookkeeping only if the id is still the one just stopped; an operation stored in
  // the meantime keeps its own id and can still be cancelled.
  if (self && gravityOperationId_ == operationId) {
    gravityOperationId_.reset();
    cancelAttempt_.reset();
  }
  co_return stopped;
}

// Sends the position hold and then releases the owner, whether or not the hold was accepted. It
// returns true only when the hold went through and the same arm is still active, so false also
// covers a page that was left during the command. An inactive page sends no hold but still
// releases.
QCoro::Task<bool> TrajectoryTeachingScreenState::_restoreHoldCurrent(Session session) {
  QPointer<TrajectoryTeachingScreenState> self(this);
  const QString owner = owner_;
  bool ok = false;
  try {
    if (isActive() && session->isCurrent(reader())) {
      co_await session->coordinator()->send(ordered_json{{"type", "enable_hold"}}, owner);
      ok = self && isActive() && session->isCurrent(reader());
    }
  } catch (const ArmCommandException& error) {
    ok = false;
    if (self && isActive() && session->isCurrent(reader())) _showShortSnackBar(describeArmCommandError(error.reason()));
  } catch (...) {
    // The release is detached because C++ does not allow co_await inside a catch handler. The
    // exception goes on to the caller unchanged.
    platform::detach(session->coordinator()->releaseOwner(owner), QStringLiteral("teaching page release"));
    throw;
  }
  co_await session->coordinator()->releaseOwner(owner);
  co_return ok;
}

void TrajectoryTeachingScreenState::_tellTeachingEnded(const QString& message) {
  // The log is written first and does not depend on the page being active, while the notice is
  // dropped on an inactive page. The replay's endings come through here too.
  if (const std::shared_ptr<AppLogService> log = container_.read(appLogServiceProvider)) {
    log->warning(QStringLiteral("teaching"), message);
  }
  _showShortSnackBar(message, kTeachingArmEndNoticeMs);
}

// Ends a recording whose arm is no longer the active one. The frames are kept; only the run is
// taken apart. Calling it twice for the same session is harmless, as the first call clears
// teachingSession_ and the second one returns at the check.
void TrajectoryTeachingScreenState::_retireTeaching(Session session) {
  if (!isActive() || !session || session != teachingSession_) return;
  // Read before the flags are cleared below; it decides whether the save dialog is offered at the
  // end.
  const bool wasRecording = recording_;
  const std::int64_t g = ++teachingGeneration_;
  teachingSession_.reset();
  sampler_.stop();
  startMicros_.reset();
  recording_ = false;
  teachingStarting_ = false;
  // Stays true until the background task has finished with the old arm, so _anythingRuns refuses a
  // new recording or replay until then.
  teachingStopping_ = true;
  // Why the recording ended: the arm's runtime restarted (its zero gravity ended with it), the
  // arm's link went (the arm stays in zero gravity until the link is back), or another arm became
  // the active one (its zero gravity is ended now).
  const bool restarted = !session->ownsCoordinatorRuntime();
  // A restarted runtime is ruled out first, since its session no longer holds anything either.
  // When neither applies, another arm was chosen and the old one can still be reached, so its
  // operation is stopped at once by the task at the end.
  const bool linkLost = !restarted && !session->holdsCoordinator();
  zeroGravityLeftOn_ = linkLost;
  _rebuild();
  if (restarted) {
    _tellTeachingEnded(QStringLiteral("控制器运行时已重启，示教录制已结束，零重力模式已随之结束。请确认机械臂状态后重新开始。"));
  } else if (linkLost) {
    _tellTeachingEnded(QStringLiteral("与机械臂的连接已断开，示教录制已结束。机械臂仍处于零重力模式，连接恢复后将自动退出零重力模式。"));
  }
  // What was recorded up to the arm's end of the recording is the operator's to keep (another arm
  // chosen by the operator ends it without asking).
  if (wasRecording && (restarted || linkLost) && !frames_.empty() && onSaveDialog) onSaveDialog();
  if (linkLost) {
    platform::detach(_endGravityWhenLinkReturns(QPointer<TrajectoryTeachingScreenState>(this), session, startRequest_,
                                                gravityOperationId_, owner_, g),
                     QStringLiteral("teaching page zero gravity after the link"));
    return;
  }
  platform::detach(
      [](QPointer<TrajectoryTeachingScreenState> self, Session session, std::int64_t g,
         QString owner) -> QCoro::Task<void> {
        if (self && session->ownsCoordinatorRuntime()) {
          try {
            co_await self->_stopGravityOperation(session);
          } catch (const ArmCommandException&) {
          }
        }
        co_await session->coordinator()->releaseOwner(owner);
        // The owner has been released by now, even after a refused stop. The members are cleared
        // only for the same generation, so the bookkeeping of a later run is left untouched.
        if (self && self->isActive() && g == self->teachingGeneration_) {
          self->startRequest_.reset();
          self->gravityOperationId_.reset();
          self->cancelAttempt_.reset();
          self->teachingStopping_ = false;
          self->_rebuild();
        }
      }(QPointer<TrajectoryTeachingScreenState>(this), session, g, owner_),
      QStringLiteral("teaching page retirement"));
}

// Works from its arguments so that it can outlive the page; after a disposal self is empty from
// the start. It waits for the link, ends the operation, releases the owner, and only then touches
// the state if that still exists.
QCoro::Task<void> TrajectoryTeachingScreenState::_endGravityWhenLinkReturns(QPointer<TrajectoryTeachingScreenState> self,
                                                                            Session session,
                                                                            std::shared_ptr<PendingResult> start,
                                                                            std::optional<ordered_json> operationId,
                                                                            QString owner, std::int64_t generation) {
  const std::shared_ptr<ArmCommandCoordinator> coordinator = session->coordinator();
  // The start's operation, when it had not answered when the link went (none when it failed).
  if (!operationId && start) {
    try {
      operationId = teachingOperationMapOf(co_await start->wait());
    } catch (const ArmCommandException&) {
    }
  }
  enum class End { ended, restarted, gone, failed };
  End end = End::gone;
  QString reason;
  while (true) {
    // False means this session will not be held again. A disposed coordinator on an unchanged
    // runtime leaves the arm's mode unknown and is reported as gone; otherwise the runtime was
    // replaced, which ended the zero gravity.
    if (!co_await waitUntilSessionHeldAgain(*session)) {
      end = coordinator->disposed() && session->ownsCoordinatorRuntime() ? End::gone : End::restarted;
      break;
    }
    try {
      // The order is cancel, wait for the confirmed stop, then hold. After the page's disposal,
      // with a known operation, only the first two steps run.
      if (operationId) {
        co_await coordinator->cancelOperation(*operationId, owner);
        co_await coordinator->waitForOperationStopped(*operationId, owner);
      }
      // The page's own end of a recording: position hold takes over (without a known operation
      // it is what ends the gravity compensation).
      if (!operationId || (self && self->isActive())) {
        co_await coordinator->send(ordered_json{{"type", "enable_hold"}}, owner);
      }
      end = End::ended;
      break;
    } catch (const ArmCommandException& error) {
      // The link went again before the end was confirmed: once more when it is back.
      if (!coordinator->disposed() && session->ownsCoordinatorRuntime() && !session->holdsCoordinator()) continue;
      reason = describeArmCommandError(error.reason());
      end = End::failed;
      break;
    }
  }
  // Done for all four endings and before self is looked at, so the owner does not stay taken when
  // the page has been closed.
  co_await coordinator->releaseOwner(owner);
  if (!self) co_return;
  // The flag describes the arm and not the run, so it is cleared whatever the generation. The
  // bookkeeping below belongs to a run and is cleared only if no newer one has begun.
  self->zeroGravityLeftOn_ = false;
  if (generation == self->teachingGeneration_) {
    self->startRequest_.reset();
    self->gravityOperationId_.reset();
    self->cancelAttempt_.reset();
    self->teachingStopping_ = false;
  }
  self->_rebuild();
  switch (end) {
    case End::ended: self->_tellTeachingEnded(QStringLiteral("连接已恢复，机械臂已退出零重力模式")); break;
    case End::restarted:
      self->_tellTeachingEnded(QStringLiteral("控制器运行时已重启，零重力模式已随之结束。请确认机械臂状态。"));
      break;
    case End::gone:
      self->_tellTeachingEnded(QStringLiteral("机械臂已断开，无法确认是否已退出零重力模式，请在现场确认机械臂状态。"));
      break;
    case End::failed:
      self->_tellTeachingEnded(QStringLiteral("连接恢复后退出零重力模式失败：") + reason +
                               QStringLiteral("机械臂可能仍处于零重力模式，请在现场确认。"));
      break;
  }
}

// The last step of a replay that should end in position hold. The caller has already raised the
// generation and passes the new value. The message appears only when the hold succeeded, because
// _restoreHoldCurrent reports a refused hold itself.
QCoro::Task<void> TrajectoryTeachingScreenState::_finishReplayStop(Session session, std::int64_t generation,
                                                                  QString message, bool showFeedback) {
  QPointer<TrajectoryTeachingScreenState> self(this);
  const bool ok = co_await _restoreHoldCurrent(session);
  if (!self) co_return;
  if (isActive() && session == replaySession_ && generation == replayGeneration_) {
    replaySession_.reset();
    replayStopping_ = false;
    _rebuild();
    if (showFeedback && ok) _showShortSnackBar(message);
  }
}

// ---- Library ---------------------------------------------------------------------------------------

void TrajectoryTeachingScreenState::selectTrajectory(int index) {
  const std::vector<JointTrajectoryEntry> library = container_.read(savedTrajectoriesProvider);
  // An index outside the library is ignored and the old selection stays. A valid one is stored
  // here and its points are published, so the two selections change together.
  if (index < 0 || index >= static_cast<int>(library.size())) return;
  selectedIndex_ = index;
  container_.notifier(selectedTrajectoryProvider).set(library[static_cast<std::size_t>(index)].points);
  _rebuild();
}

void TrajectoryTeachingScreenState::_deleteTrajectory(int index) {
  container_.notifier(savedTrajectoriesProvider)->removeTrajectory(index);
  // The selection follows its entry when the list closes up. With entry 3 selected, deleting 1
  // moves it to 2, deleting 3 clears it together with the published points, and deleting 4 leaves
  // it alone.
  if (selectedIndex_ == index) {
    selectedIndex_.reset();
    container_.notifier(selectedTrajectoryProvider).set(nullptr);
  } else if (selectedIndex_ && *selectedIndex_ > index) {
    selectedIndex_ = *selectedIndex_ - 1;
  }
  _rebuild();
  _showShortSnackBar(QStringLiteral("轨迹已删除"));
}

QString TrajectoryTeachingScreenState::defaultSaveName() const {
  // Built from the number of entries: with three saved trajectories it proposes "轨迹 4". Existing
  // names are not looked at.
  return QStringLiteral("轨迹 ") + QString::number(container_.read(savedTrajectoriesProvider).size() + 1);
}

std::optional<QString> TrajectoryTeachingScreenState::saveRecording(const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  try {
    container_.notifier(savedTrajectoriesProvider)->addTrajectory(trimmed, frames_);
  } catch (const platform::FormatException& error) {
    return QStringLiteral("无法保存：") + platform::errorText(error);
  }
  // Set only after the library has accepted the frames. A refusal returns its reason as text and
  // the recording still counts as unsaved.
  recordingSaved_ = true;
  _rebuild();
  _showShortSnackBar(QStringLiteral("轨迹已保存：") + trimmed);
  return std::nullopt;
}

QCoro::Task<void> TrajectoryTeachingScreenState::_exportSelectedTrajectory() {
  const std::vector<JointTrajectoryEntry> library = container_.read(savedTrajectoriesProvider);
  if (!selectedIndex_ || *selectedIndex_ < 0 || *selectedIndex_ >= static_cast<int>(library.size())) {
    _showShortSnackBar(QStringLiteral("请先选择一条要导出的轨迹"));
    co_return;
  }
  // Copied before the wait, so deleting or reselecting entries during the export does not change
  // what is written.
  const JointTrajectoryEntry entry = library[static_cast<std::size_t>(*selectedIndex_)];
  const QString folder = container_.read(documentsFolderProvider);
  QPointer<TrajectoryTeachingScreenState> self(this);
  try {
    const QString path = co_await exportJointTrajectory(folder, entry);
    if (!self) co_return;
    _showShortSnackBar(QStringLiteral("轨迹已导出到:\n") + path, 5000);
  } catch (...) {
    if (!self) co_return;
    _showShortSnackBar(reportOperatorError(container_, QStringLiteral("teaching"), QStringLiteral("导出失败: "),
                                           std::current_exception()),
                       3000);
  }
}

QCoro::Task<void> TrajectoryTeachingScreenState::_importTrajectory() {
  QPointer<TrajectoryTeachingScreenState> self(this);
  const std::shared_ptr<platform::OpenFileDialog> dialog = container_.read(openFileDialogProvider);
  // The dialog stays open for as long as the operator likes, so the page may be gone or inactive
  // when it returns; the answer is then dropped without a notice.
  const std::optional<QString> file = co_await dialog->openFile(
      dialogParent ? dialogParent() : nullptr, platform::OpenFileRequest{QStringLiteral("导入轨迹"), {QStringLiteral("json")}});
  if (!self || !isActive()) co_return;
  if (!file) {
    _showShortSnackBar(QStringLiteral("未选择文件"));
    co_return;
  }
  const QString defaultName =
      QStringLiteral("导入轨迹 ") +
      QDateTime::fromMSecsSinceEpoch(platform::clock().wallMillis()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).left(19);
  try {
    // Reading, decoding and checking up to 10 MiB of frames would stall the page: all of it runs
    // on a worker (the same bounded read as readStringWithLimit), and the library takes the
    // checked frames as they are.
    const ImportedTrajectory imported = co_await platform::runInBackground([path = *file, defaultName] {
      QString text;
      try {
        // The read stops at the size limit. Its own exception is turned into a FormatException, so
        // a file that is too large is reported in the same way as a malformed one.
        text = readFileStringWithLimit(path, kTrajectoryImportMaxBytes);
      } catch (const FileSizeLimitException&) {
        throw platform::FormatException(QStringLiteral("轨迹文件不能超过 10 MiB"));
      }
      return parseImportedTrajectory(text, defaultName);
    });
    // Checked again after the worker: a page left in the meantime adds nothing to the library.
    if (!self || !isActive()) co_return;
    container_.notifier(savedTrajectoriesProvider)->addTrajectory(imported.name, imported.frames);
    _showShortSnackBar(QStringLiteral("成功导入轨迹：") + imported.name.trimmed() + QStringLiteral(" (") +
                       QString::number(imported.frames->size()) + QStringLiteral(" 帧)"));
  } catch (...) {
    if (!self) co_return;
    _showShortSnackBar(reportOperatorError(container_, QStringLiteral("teaching"), QStringLiteral("导入失败："),
                                           std::current_exception(), ErrorSubject::file(*file)),
                       3000);
  }
}

// ---- Replay ------------------------------------------------------------------------------------------

bool TrajectoryTeachingScreenState::_ownsReplay(const Session& session, std::int64_t generation) const {
  return isActive() && generation == replayGeneration_ && session && session == replaySession_ &&
         session->isCurrent(reader());
}

void TrajectoryTeachingScreenState::setReplaySpeed(double speed) {
  // Refused during a replay: the frame interval and the speed scale sent to the arm are both taken
  // from this value when the replay starts and have to agree. Values are limited to 0.5 to 1.0, so
  // 1.4 becomes 1.0.
  if (anyReplayPhase()) return;
  replaySpeed_ = std::clamp(speed, 0.5, 1.0);
  _rebuild();
}

void TrajectoryTeachingScreenState::setLoopReplay(bool loop) {
  if (anyReplayPhase()) return;
  loopReplay_ = loop;
  _rebuild();
}

// Called on provider changes, and it may find that nothing has really changed: a session equal to
// the newly captured one goes on. When no session can be captured, nothing is ended here; the
// ticks still make their own ownership checks.
void TrajectoryTeachingScreenState::_invalidateSupersededTasks() {
  if (!isActive() || (!teachingSession_ && !replaySession_)) return;
  const std::optional<ActiveControlSession> current = ActiveControlSession::capture(reader());
  if (!current) return;
  if (teachingSession_ && !teachingSession_->sameSession(current)) _retireTeaching(teachingSession_);
  if (replaySession_ && !replaySession_->sameSession(current)) {
    // A restarted runtime says so here: the tick that would see it comes after this stop.
    _tellReplayEndedByArm(replaySession_);
    platform::detach(_stopReplay(false, false), QStringLiteral("teaching page replay superseded"));
  }
}

// Returns true when the arm ended the replay, even if that has been said before, so callers can
// use it to choose their branch. replayEndTold_ limits the notice to one per replay. The error is
// looked at as well, since a refusal can reveal a restart before the session knows of it.
bool TrajectoryTeachingScreenState::_tellReplayEndedByArm(const Session& session, const ArmCommandException* error) {
  if (!session) return false;
  QString message;
  if (!session->ownsCoordinatorRuntime() || (error != nullptr && isArmRuntimeRestart(*error))) {
    message = QStringLiteral("控制器运行时已重启，重播已结束。请确认机械臂状态后重新开始。");
  } else if (!session->holdsCoordinator()) {
    message = QStringLiteral("与机械臂的连接已断开，重播已结束；机械臂可能仍在运动，请在现场确认。");
  } else {
    return false;
  }
  if (session == replaySession_ && !replayEndTold_) {
    replayEndTold_ = true;
    _tellTeachingEnded(message);
  }
  return true;
}

// Brings the arm to the first frame with a single move, then hands over to _beginReplayLoop for
// the stream. A failed move has three outcomes: the arm ended the replay, the replay is still ours
// and reports the error, or the arm was replaced.
QCoro::Task<void> TrajectoryTeachingScreenState::_startReplay() {
  if (!isActive() || _anythingRuns()) co_return;
  const std::vector<JointTrajectoryEntry> library = container_.read(savedTrajectoriesProvider);
  const bool selected = selectedIndex_ && *selectedIndex_ >= 0 && *selectedIndex_ < static_cast<int>(library.size());
  const std::optional<ActiveControlSession> captured = ActiveControlSession::capture(reader());
  if (!selected) {
    _preflight(OperationPreflightBlocker{QStringLiteral("暂时不能开始重播"), QStringLiteral("请先选择一条轨迹，再开始重播。"),
                                         QStringLiteral("可以先录制一条轨迹，或从文件中导入轨迹。"), std::nullopt});
    co_return;
  }
  if (!captured) {
    _preflight(OperationPreflightBlocker{QStringLiteral("暂时不能开始重播"),
                                         QStringLiteral("当前还没有连接机械臂，无法发送轨迹重播指令。"),
                                         QStringLiteral("建议先连接设备，再开始重播。"),
                                         OperationPreflightAction::goConnectionPage});
    co_return;
  }
  // A shared pointer to the frames: deleting the library entry during the replay does not take the
  // points away.
  const JointFramesPtr frames = library[static_cast<std::size_t>(*selectedIndex_)].points;
  if (!frames || frames->empty()) co_return;
  const Session session = std::make_shared<const ActiveControlSession>(*captured);
  replaySession_ = session;
  replayEndTold_ = false;
  replayPoints_ = frames;
  const std::int64_t g = ++replayGeneration_;
  replayStarting_ = true;
  replaying_ = false;
  _rebuild();
  QPointer<TrajectoryTeachingScreenState> self(this);
  ordered_json q = ordered_json::array();
  for (double value : frames->front()) q.push_back(value);
  const ordered_json command{{"type", "move_once"},
                             {"target", {{"type", "JOINT"}, {"q_rad", q}}},
                             {"requirements", {{"path", "JOINT"}, {"speed_scale", replaySpeed_}}}};
  try {
    co_await session->coordinator()->send(command, owner_);
  } catch (const ArmCommandException& error) {
    if (!self) co_return;
    const bool current = isActive() && g == replayGeneration_;
    if (current && _tellReplayEndedByArm(session, &error)) {
      platform::detach(_stopReplay(false, false), QStringLiteral("teaching page replay ended by the arm"));
    } else if (_ownsReplay(session, g)) {
      replayStarting_ = false;
      // A refused move may still have an operation running under this owner. The session is then
      // kept so that _stopReplay can cancel it; otherwise the replay is cleared at once.
      replaying_ = session->coordinator()->hasActiveOperation(owner_);
      if (!replaying_) {
        replayPoints_.reset();
        replaySession_.reset();
      }
      _rebuild();
      replayEndTold_ = true;
      _showShortSnackBar(describeArmCommandError(error.reason()));
    } else if (current) {
      platform::detach(_stopReplay(false, false), QStringLiteral("teaching page replay superseded"));
    }
    co_return;
  }
  if (!self) co_return;
  if (_ownsReplay(session, g)) {
    _beginReplayLoop(session);
  } else if (isActive() && g == replayGeneration_) {
    platform::detach(_stopReplay(false, false), QStringLiteral("teaching page replay superseded"));
  }
}

void TrajectoryTeachingScreenState::_beginReplayLoop(const Session& session) {
  if (!isActive() || !session->isCurrent(reader()) || !replayPoints_) return;
  if (replayPoints_->size() <= 1) {
    // The arm stands on the only frame: this is an arrival, not a cancelled way to the start.
    replayStarting_ = false;
    platform::detach(_stopReplay(true, true, QStringLiteral("已到达轨迹起点")), QStringLiteral("teaching page replay end"));
    return;
  }
  // Frame 0 was reached by the move to the start, so the stream begins with frame 1. The fresh
  // generation separates the stream from that first move.
  replayNext_ = 1;
  const std::int64_t g = ++replayGeneration_;
  replayInterval_ = replayFrameInterval(replaySpeed_);
  if (!disposed_) {
    replayStarting_ = false;
    replaying_ = true;
  }
  // The number changes whenever the timer is started or stopped. A tick with an older number is
  // recognised and cannot stop the timer that has replaced its own.
  const std::uint64_t timerId = ++replayTimerId_;
  replayTimer_.startPeriodic(replayInterval_, [this, session, g, timerId] { _replayTick(session, g, timerId); });
  _rebuild();
  _showShortSnackBar(QStringLiteral("开始重播轨迹"));
}

void TrajectoryTeachingScreenState::_replayTick(const Session& session, std::int64_t generation, std::uint64_t timerId) {
  const bool current = timerId == replayTimerId_;
  if (!_ownsReplay(session, generation)) {
    if (current) replayTimer_.stop();
    if (isActive() && generation == replayGeneration_) {
      // A replay that its arm's runtime or link ended says why; one the page replaced does not.
      _tellReplayEndedByArm(session);
      platform::detach(_stopReplay(false, false), QStringLiteral("teaching page replay superseded"));
    }
    return;
  }
  if (!replaying_ || !replayPoints_ || !current) {
    if (current) replayTimer_.stop();
    return;
  }
  // One frame is on its way at a time. A tick that comes before the last frame was taken is
  // dropped, so a slow link stretches the replay and skips no points.
  if (replayTickInFlight_) return;
  int index = replayNext_;
  // Past the end, a single replay only waits: the coroutine that sent the last frame finishes it.
  // A loop goes back to the first frame, so four frames run 1, 2, 3, 0, 1 and so on.
  if (index >= static_cast<int>(replayPoints_->size())) {
    if (!loopReplay_) return;
    replayNext_ = 0;
    index = 0;
  }
  replayTickInFlight_ = true;
  platform::detach(_sendReplayFrame(session, generation, index), QStringLiteral("teaching page replay frame"));
}

QCoro::Task<void> TrajectoryTeachingScreenState::_sendReplayFrame(Session session, std::int64_t generation, int index) {
  QPointer<TrajectoryTeachingScreenState> self(this);
  // Created with the first frame and reused for the following ones. The local copies of the target
  // and the points below keep both alive if a stop clears the members during the wait.
  if (!replayTargetSession_) {
    replayTargetSession_ = ArmTargetSession::create(session->coordinator(), owner_,
                                                    ordered_json{{"path", "JOINT"}, {"speed_scale", replaySpeed_}});
  }
  const std::shared_ptr<ArmTargetSession> target = replayTargetSession_;
  const std::shared_ptr<const JointFrames> points = replayPoints_;
  ordered_json q = ordered_json::array();
  for (double value : (*points)[static_cast<std::size_t>(index)]) q.push_back(value);
  try {
    co_await target->update(ordered_json{{"type", "JOINT"}, {"q_rad", q}});
    if (!self) co_return;
    if (_ownsReplay(session, generation) && replaying_) {
      // The position moves on only after the arm has taken the frame and only if the replay is
      // still ours. With four frames, sending index 3 makes this 4, which without looping means
      // waiting for the arrival and then completing.
      ++replayNext_;
      if (!loopReplay_ && replayNext_ >= static_cast<int>(points->size())) {
        co_await target->waitUntilComplete();
        if (!self) co_return;
        if (!disposed_ && generation == replayGeneration_ && replaying_ && target == replayTargetSession_) {
          co_await _completeReplay(target, generation);
          if (!self) co_return;
        }
      }
    }
  } catch (const ArmCommandException& error) {
    if (!self) co_return;
    // A restarted runtime may refuse a frame under its new id before its first state frame has
    // told the coordinator: the refusal names it.
    if (isActive() && generation == replayGeneration_ && _tellReplayEndedByArm(session, &error)) {
      platform::detach(_stopReplay(false, false), QStringLiteral("teaching page replay ended by the arm"));
    } else if (_ownsReplay(session, generation)) {
      replayEndTold_ = true;
      _showShortSnackBar(describeArmCommandError(error.reason()));
      // The hold needs the arm's state: after its frames stopped it could not even be sent.
      const bool hold = error.reason() != QLatin1String("motion_state_unconfirmed");
      platform::detach(_stopReplay(false, hold), QStringLiteral("teaching page replay refused"));
    }
  }
  // A stop or a completion has already cleared the flag and raised the generation. Clearing it
  // from an old frame could let a newer replay send two frames at once.
  if (self && generation == replayGeneration_) replayTickInFlight_ = false;
}

// Ends a replay that has arrived. It resets the same members as _stopReplay but cancels nothing,
// because the target has already been completed.
QCoro::Task<void> TrajectoryTeachingScreenState::_completeReplay(std::shared_ptr<ArmTargetSession> targetSession,
                                                                std::int64_t generation) {
  const Session session = replaySession_;
  if (!session || !_ownsReplay(session, generation) || !replaying_ || targetSession != replayTargetSession_) co_return;
  // The waiting frame coroutine loses its generation here and will not clear the in-flight flag
  // itself, so this method does it.
  const std::int64_t next = ++replayGeneration_;
  replayTimer_.stop();
  ++replayTimerId_;
  replayPoints_.reset();
  replayTargetSession_.reset();
  replayTickInFlight_ = false;
  replayStarting_ = false;
  replaying_ = false;
  replayStopping_ = true;
  _rebuild();
  co_await _finishReplayStop(session, next, QStringLiteral("重播完成"), true);
}

// Clears the replay's members first and settles with the arm afterwards, so no tick sends another
// frame while the cancellation is under way. Callers turn off the hold when the arm or its link is
// already lost.
QCoro::Task<void> TrajectoryTeachingScreenState::_stopReplay(bool showFeedback, bool restoreHoldCurrent,
                                                            QString feedbackMessage) {
  // A second stop returns at once without waiting for the first. Its feedback and hold settings
  // are ignored; those of the first stop apply.
  if (!isActive() || !replaySession_ || replayStopFuture_) co_return;
  const Session session = replaySession_;
  const std::int64_t g = ++replayGeneration_;
  // Read before the flags are cleared. It selects the message that the way to the start was
  // cancelled, in place of the one passed in.
  const bool wasStarting = replayStarting_;
  const std::shared_ptr<ArmTargetSession> target = replayTargetSession_;
  replayTickInFlight_ = false;
  replayTimer_.stop();
  ++replayTimerId_;
  replayPoints_.reset();
  replayStarting_ = false;
  replaying_ = false;
  replayStopping_ = true;
  _rebuild();
  auto stop = std::make_shared<platform::SharedResult<void>>();
  replayStopFuture_ = stop;
  QPointer<TrajectoryTeachingScreenState> self(this);
  try {
    co_await _cancelReplayMotionAndSettle(session, wasStarting ? QStringLiteral("已取消前往起点") : feedbackMessage, target,
                                          restoreHoldCurrent, showFeedback, g);
  } catch (...) {
    if (self && replayStopFuture_ == stop) replayStopFuture_.reset();
    // Completed after a failure as well, so whoever waits is let go; the exception itself reaches
    // only the caller of this stop.
    stop->complete();
    throw;
  }
  if (self && replayStopFuture_ == stop) replayStopFuture_.reset();
  stop->complete();
}

QCoro::Task<void> TrajectoryTeachingScreenState::_cancelReplayMotionAndSettle(
    Session session, QString message, std::shared_ptr<ArmTargetSession> targetSession, bool restoreHoldCurrent,
    bool showFeedback, std::int64_t generation) {
  QPointer<TrajectoryTeachingScreenState> self(this);
  const QString owner = owner_;
  try {
    // Both at once: the owner's tracked move (the way to the start) and the stream.
    std::shared_ptr<platform::SharedResult<void>> cancelled;
    // The tracked move is cancelled only while the runtime is unchanged. The cancellation is
    // detached and waited for further down, so the stream's cancellation does not have to wait for
    // its answer.
    if (session->ownsCoordinatorRuntime()) {
      cancelled = std::make_shared<platform::SharedResult<void>>();
      platform::detach(
          [](std::shared_ptr<ArmCommandCoordinator> coordinator, QString owner,
             std::shared_ptr<platform::SharedResult<void>> done) -> QCoro::Task<void> {
            try {
              co_await coordinator->cancelActiveOperation(owner);
              done->complete();
            } catch (...) {
              done->fail(std::current_exception());
            }
          }(session->coordinator(), owner, cancelled),
          QStringLiteral("teaching page replay cancel"));
    }
    std::exception_ptr streamError;
    if (targetSession) {
      try {
        co_await targetSession->cancel();
      } catch (const ArmCommandException&) {
        // Held back until the other cancellation has answered too, so the error is handled with
        // neither still in progress. If both fail, the tracked move's error is the one that
        // arrives.
        streamError = std::current_exception();
      }
    }
    if (cancelled) co_await cancelled->wait();
    if (streamError) std::rethrow_exception(streamError);
  } catch (const ArmCommandException& error) {
    if (!self) co_return;
    if (isActive() && generation == replayGeneration_ && _tellReplayEndedByArm(session, &error)) {
      // Said once; the stop goes on without the hold, which the arm's new runtime cannot take.
      restoreHoldCurrent = false;
    } else if (_ownsReplay(session, generation) && restoreHoldCurrent) {
      // The cancellation was refused, so the arm may still be moving. The owner, the session and
      // the target are kept, and another _stopReplay can try again. Without a wanted hold the
      // error does not end the method and the release follows.
      _showShortSnackBar(describeArmCommandError(error.reason()));
      co_return;
    }
  }
  if (!self) co_return;
  if (isActive() && generation == replayGeneration_) {
    if (replayTargetSession_ == targetSession) replayTargetSession_.reset();
    // With a hold, _finishReplayStop also releases the owner and clears the session. Without one,
    // or when the arm is no longer current, only the owner is released and the replay is cleared
    // here.
    if (restoreHoldCurrent && session->isCurrent(reader())) {
      co_await _finishReplayStop(session, generation, message, showFeedback);
      co_return;
    }
    co_await session->coordinator()->releaseOwner(owner);
    if (!self) co_return;
    // The release was another wait, so the generation is checked once more before the session and
    // the stopping flag are cleared.
    if (isActive() && generation == replayGeneration_) {
      replaySession_.reset();
      replayStopping_ = false;
      _rebuild();
    }
  }
}

}  // namespace core
