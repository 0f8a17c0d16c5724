#include "core/services/trajectory/adaptive_trajectory_executor.h"

#include "core/communication/io_errors.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/operator_error_text.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/timer.h"
#include "platform/text/text_form.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace core {

using platform::ordered_json;

namespace {

qint64 now() { return platform::clock().monotonicMicros(); }

// Waits for `task`; its failure is kept in `first` unless an earlier one is kept already.
QCoro::Task<void> awaitKeepingFirstError(QCoro::Task<void> task, std::exception_ptr& first) {
  try {
    co_await std::move(task);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
}

// The owner's active operation cancelled (nothing when it has none).
QCoro::Task<void> cancelActiveOperation(std::shared_ptr<ArmCommandCoordinator> coordinator, QString owner) {
  co_await coordinator->cancelActiveOperation(std::move(owner));
}

// The reason of an ArmCommandException; any other failure is raised again.
QString armReasonOrRethrow(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& e) {
    return e.reason();
  }
}

}  // namespace

AdaptiveTrajectoryExecutor::AdaptiveTrajectoryExecutor(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                       QString ownerId, QObject* parent)
    : QObject(parent), coordinator_(std::move(coordinator)), ownerId_(std::move(ownerId)) {}

AdaptiveTrajectoryExecutor::~AdaptiveTrajectoryExecutor() { dispose(); }

// ---------------------------------------------------------------------------------------------
// Starting

void AdaptiveTrajectoryExecutor::_validateTrajectory(const Trajectory& trajectory) {
  double previous = 0;
  for (std::size_t i = 0; i < trajectory.points.size(); ++i) {
    const TrajectoryPoint& p = trajectory.points[i];
    for (const double value : {p.x, p.y, p.z, p.qw, p.qx, p.qy, p.qz, p.timeFromStart, p.linearVelocity,
                               p.angularVelocity}) {
      if (!std::isfinite(value)) {
        throw ArgumentError(QStringLiteral("Trajectory point ") + QString::number(i) +
                            QStringLiteral(" contains non-finite data"));
      }
    }
    if (p.timeFromStart < 0 || (i > 0 && p.timeFromStart < previous)) {
      throw ArgumentError(QStringLiteral("Trajectory point timestamps must be non-negative and ordered"));
    }
    previous = p.timeFromStart;
  }
}

QCoro::Task<void> AdaptiveTrajectoryExecutor::execute(Trajectory trajectory, double initialSpeedScale) {
  // 1. Refusals, before anything is sent.
  if (state_ == TrajectoryExecutorState::running) throw StateError(QStringLiteral("Executor is already running"));
  if (trajectory.points.empty()) throw ArgumentError(QStringLiteral("Trajectory is empty"));
  if (!std::isfinite(initialSpeedScale) || initialSpeedScale < 0.1 || initialSpeedScale > 1.0) {
    throw ArgumentError(QStringLiteral("initialSpeedScale"), QStringLiteral("must be finite and in the range 0.1 to 1.0"),
                        platform::textForm(initialSpeedScale));
  }
  _validateTrajectory(trajectory);

  // 2. A new run with the playback at its start.
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  const std::int64_t generation = ++runGeneration_;
  completedSession_.reset();
  trajectory_ = std::make_shared<const Trajectory>(std::move(trajectory));
  speedScale_ = initialSpeedScale;
  currentIndex_ = 0;
  playbackTime_ = 0;
  lastTickAt_.reset();
  _notify();

  // 3. The arm must name the tool its POSE targets are for.
  if (coordinator_->connection().eefName.isEmpty()) {
    throw ArmCommandException(QStringLiteral("cartesian_tool_id_unadvertised"));
  }

  // 4. A session of this run, and its first point accepted.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = coordinator_;
  const QString owner = ownerId_;
  const std::shared_ptr<ArmTargetSession> session = ArmTargetSession::create(coordinator, owner);
  targetSession_ = session;
  std::exception_ptr failure;
  try {
    co_await _sendPoint(trajectory_->points.front());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A refused start leaves no session open behind it, and lets go of the arm unless the
    // refusal left the arm's earlier target in force.
    bool retainTarget = false;
    try {
      std::rethrow_exception(failure);
    } catch (const ArmCommandException& e) {
      retainTarget = e.preservesControl();
    } catch (...) {
    }
    try {
      co_await session->cancel();
    } catch (const ArmCommandException&) {
      // Nothing of this session reached the arm that still needs stopping.
    }
    if (self && runGeneration_ == generation) {
      if (targetSession_ == session) targetSession_.reset();
      if (!retainTarget) {
        try {
          co_await coordinator->releaseOwner(owner);
        } catch (const ArmCommandException&) {
        }
      }
    }
    std::rethrow_exception(failure);
  }
  if (!self || runGeneration_ != generation) co_return;

  // 5. Running: the timer sends the rest.
  currentIndex_ = 1;
  state_ = TrajectoryExecutorState::running;
  _startTimer();
  _notify();
}

// ---------------------------------------------------------------------------------------------
// Playback

std::chrono::milliseconds AdaptiveTrajectoryExecutor::_timerInterval() {
  return std::chrono::milliseconds(std::max<qint64>(1, std::llround(1000.0 / kSampleRate)));
}

void AdaptiveTrajectoryExecutor::_startTimer() {
  playbackTimer_.startPeriodic(_timerInterval(), [this] { _onTimerTick(); });
}

double AdaptiveTrajectoryExecutor::_elapsedSinceLastTick(qint64 at) const {
  if (!lastTickAt_) return 0;
  const qint64 wholeMillis = (at - *lastTickAt_) / 1000;
  return static_cast<double>(wholeMillis) / 1000.0;
}

void AdaptiveTrajectoryExecutor::_onTimerTick() {
  // A tick that falls due while the previous one still sends is dropped, never queued.
  if (tickInFlight_) return;
  tickInFlight_ = true;
  platform::detach(
      [self = QPointer<AdaptiveTrajectoryExecutor>(this), generation = runGeneration_]() -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
          co_await self->_processTimerTick(generation);
        } catch (...) {
          error = std::current_exception();
        }
        if (self) self->tickInFlight_ = false;
        if (error) std::rethrow_exception(error);
      },
      QStringLiteral("trajectory playback tick"));
}

QCoro::Task<void> AdaptiveTrajectoryExecutor::_processTimerTick(std::int64_t generation) {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  if (state_ != TrajectoryExecutorState::running || !trajectory_ || runGeneration_ != generation) co_return;

  // 1. The clock advances by the whole milliseconds since the last tick, at the current scale.
  const qint64 at = now();
  playbackTime_ += _elapsedSinceLastTick(at) * speedScale_;
  lastTickAt_ = at;

  // 2. The newest point that has fallen due; the ones before it are never sent.
  const std::shared_ptr<const Trajectory> trajectory = trajectory_;
  const std::vector<TrajectoryPoint>& points = trajectory->points;
  std::size_t newest = currentIndex_;
  while (newest + 1 < points.size() && points[newest + 1].timeFromStart <= playbackTime_) ++newest;
  if (currentIndex_ < points.size() && points[currentIndex_].timeFromStart <= playbackTime_) {
    std::exception_ptr failure;
    try {
      co_await _sendPoint(points[newest]);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self || runGeneration_ != generation || state_ != TrajectoryExecutorState::running) co_return;
    if (failure) {
      QString message;
      bool retainTarget = false;
      std::optional<ArmCommandException> stalled;
      try {
        std::rethrow_exception(failure);
      } catch (const ArmCommandException& e) {
        if (e.reason() == QLatin1String("motion_state_unconfirmed")) stalled = e;
        message = describeArmCommandException(e);
        retainTarget = e.preservesControl();
      } catch (...) {
        message = QStringLiteral("轨迹点发送失败：") + operatorErrorText(std::current_exception());
      }
      if (stalled) {
        co_await _endAfterStall(*stalled, generation);
      } else {
        co_await _onError(message, retainTarget, generation);
      }
      co_return;
    }
    currentIndex_ = newest + 1;
  }

  // 3. Progress while points remain; the end confirmed after the last one.
  if (currentIndex_ < points.size()) {
    _notify();
  } else {
    co_await _onComplete(generation);
  }
}

QCoro::Task<ArmCommandResult> AdaptiveTrajectoryExecutor::_sendPoint(const TrajectoryPoint& point) {
  if (!targetSession_) targetSession_ = ArmTargetSession::create(coordinator_, ownerId_);
  // The session takes the target at once; the task gives the controller's acceptance.
  return targetSession_->update(_pointTarget(point), ordered_json{{"path", "CARTESIAN"}, {"speed_scale", speedScale_}});
}

ordered_json AdaptiveTrajectoryExecutor::_pointTarget(const TrajectoryPoint& point) const {
  ordered_json target = ordered_json::object();
  target["type"] = "POSE";
  target["frame"] = "base";
  target["tool_id"] = coordinator_->connection().eefName.toStdString();
  target["position_m"] = ordered_json::array({point.x, point.y, point.z});
  target["orientation_xyzw"] = ordered_json::array({point.qx, point.qy, point.qz, point.qw});
  return target;
}

QCoro::Task<void> AdaptiveTrajectoryExecutor::_onComplete(std::int64_t generation) {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  playbackTimer_.stop();
  const std::shared_ptr<ArmTargetSession> session = targetSession_;
  if (!trajectory_ || trajectory_->points.empty() || !session) co_return;
  const std::shared_ptr<ArmCommandCoordinator> coordinator = coordinator_;
  const QString owner = ownerId_;

  std::exception_ptr failure;
  try {
    // 1. The last accepted target reached, with its stop confirmed.
    co_await session->waitUntilComplete();
    if (!self || runGeneration_ != generation || targetSession_ != session) co_return;
    // 2. Still the arm's current target, then 3. the arm let go, then 4. still the current one.
    if (!session->isCurrentEndpoint()) throw ArmCommandException(QStringLiteral("completed_endpoint_changed"));
    co_await coordinator->releaseOwner(owner);
    if (!self || runGeneration_ != generation || targetSession_ != session) co_return;
    if (!session->isCurrentEndpoint()) throw ArmCommandException(QStringLiteral("completed_endpoint_changed"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || runGeneration_ != generation) co_return;
  if (failure) {
    // The failure's own text (a reason code, a stack's words) goes to the log with the command.
    co_await _onError(QStringLiteral("轨迹完成未得到设备确认：") + operatorErrorText(failure), false, generation);
    co_return;
  }
  // 5. Completed: the session is kept so that a later stop can tell the arm still holds its end.
  completedSession_ = session;
  targetSession_.reset();
  state_ = TrajectoryExecutorState::completed;
  _notify();
  if (onComplete) onComplete();
}

QCoro::Task<void> AdaptiveTrajectoryExecutor::_onError(QString message, bool retainTarget, std::int64_t generation) {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  playbackTimer_.stop();
  state_ = TrajectoryExecutorState::error;
  _notify();
  // The target session stays open: with the target retained the arm holds it until a stop.
  if (!retainTarget) {
    try {
      co_await coordinator_->releaseOwner(ownerId_);
    } catch (const ArmCommandException&) {
      // The error below is what the operator needs to hear.
    }
    if (!self || runGeneration_ != generation) co_return;
  }
  if (onError) onError(message);
}

QCoro::Task<void> AdaptiveTrajectoryExecutor::_endAfterStall(ArmCommandException stalled, std::int64_t generation) {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  playbackTimer_.stop();
  const std::shared_ptr<ArmCommandCoordinator> coordinator = coordinator_;
  // 1. The state frames come back, or the run gives up on them.
  const qint64 giveUpAt = now() + std::chrono::duration_cast<std::chrono::microseconds>(kStalledStateWait).count();
  while (!coordinator->stateFresh()) {
    if (now() >= giveUpAt || coordinator->transportLost()) {
      co_await _onError(describeArmCommandException(stalled), stalled.preservesControl(), generation);
      co_return;
    }
    co_await platform::sleepFor(kArmOperationPollInterval.get());
    if (!self || runGeneration_ != generation || state_ != TrajectoryExecutorState::running) co_return;
  }
  // 2. Fresh state: what the run left in force is stopped, and the end says what became of it.
  bool stopped = true;
  try {
    co_await _cancelTargets();
  } catch (const ArmCommandException&) {
    stopped = false;
  }
  if (!self || runGeneration_ != generation || state_ != TrajectoryExecutorState::running) co_return;
  co_await _onError(stopped ? QStringLiteral("机械臂状态反馈曾中断，轨迹已结束；恢复后的状态显示机械臂已停稳。请确认机械臂位置后重新开始。")
                            : QStringLiteral("机械臂状态反馈曾中断，轨迹已结束，但停止没有得到设备确认，机械臂可能仍在运动。"
                                             "请在现场确认设备状态。"),
                    !stopped, generation);
}

// ---------------------------------------------------------------------------------------------
// Stopping and pausing

QCoro::Task<void> AdaptiveTrajectoryExecutor::_cancelTargets() {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  const std::shared_ptr<ArmTargetSession> session = targetSession_;
  if (!session) co_return;
  // Kept while it closes, so that a pause or stop meanwhile joins the same close.
  co_await session->cancel();
  if (self && targetSession_ == session) targetSession_.reset();
}

QCoro::Task<bool> AdaptiveTrajectoryExecutor::_cancelMotion(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                            QString owner, std::int64_t generation,
                                                            QString failurePrefix) {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  std::exception_ptr failure;
  QCoro::Task<void> closing = _cancelTargets();
  co_await awaitKeepingFirstError(cancelActiveOperation(coordinator, owner), failure);
  co_await awaitKeepingFirstError(std::move(closing), failure);
  if (!self || runGeneration_ != generation) co_return false;
  if (failure) {
    const QString reason = armReasonOrRethrow(failure);
    state_ = TrajectoryExecutorState::error;
    _notify();
    if (onError) onError(failurePrefix + describeArmCommandError(reason));
    co_return false;
  }
  co_return true;
}

QCoro::Task<bool> AdaptiveTrajectoryExecutor::stop() {
  // A stop called while one runs and nothing else has happened since shares it.
  if (stopping_.isRunning()) {
    if (stoppingGeneration_ == runGeneration_) return stopping_.join();
    stopping_.clear();
  }
  return stopping_.run([this] { return _stop(); });
}

QCoro::Task<bool> AdaptiveTrajectoryExecutor::_stop() {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  const std::int64_t generation = ++runGeneration_;
  stoppingGeneration_ = generation;
  playbackTimer_.stop();
  const std::shared_ptr<ArmCommandCoordinator> coordinator = coordinator_;
  const QString owner = ownerId_;

  // A completed run: the arm still holding its end is the stop.
  if (state_ == TrajectoryExecutorState::completed && completedSession_) {
    if (completedSession_->isCurrentEndpoint() && !targetSession_ && !coordinator->hasActiveOperation(owner)) {
      _resetStoppedState();
      co_return true;
    }
    state_ = TrajectoryExecutorState::error;
    _notify();
    if (onError) onError(QStringLiteral("停止未得到设备确认: ") + describeArmCommandError(QStringLiteral("completed_endpoint_changed")));
    co_return false;
  }

  if (!co_await _cancelMotion(coordinator, owner, generation, QStringLiteral("停止未得到设备确认: "))) {
    co_return false;
  }
  co_await coordinator->releaseOwner(owner);
  if (!self || runGeneration_ != generation) co_return false;
  _resetStoppedState();
  co_return true;
}

void AdaptiveTrajectoryExecutor::_resetStoppedState() {
  // The speed scale stays: the next run starts at the speed last chosen.
  completedSession_.reset();
  state_ = TrajectoryExecutorState::idle;
  trajectory_.reset();
  currentIndex_ = 0;
  playbackTime_ = 0;
  lastTickAt_.reset();
  targetSession_.reset();
  _notify();
}

QCoro::Task<bool> AdaptiveTrajectoryExecutor::pause() {
  // A second pause while the first still waits shares its cancellation and its outcome.
  if (pausing_.isRunning() && pausingGeneration_ == runGeneration_) return pausing_.join();
  if (state_ != TrajectoryExecutorState::running) return []() -> QCoro::Task<bool> { co_return false; }();
  pausing_.clear();
  return pausing_.run([this] { return _pause(); });
}

QCoro::Task<bool> AdaptiveTrajectoryExecutor::_pause() {
  const QPointer<AdaptiveTrajectoryExecutor> self(this);
  // No tick sends from here on: the timer is gone and the generation has moved on.
  playbackTimer_.stop();
  const std::int64_t generation = ++runGeneration_;
  pausingGeneration_ = generation;
  const std::shared_ptr<ArmCommandCoordinator> coordinator = coordinator_;
  const QString owner = ownerId_;

  if (!co_await _cancelMotion(coordinator, owner, generation, QStringLiteral("暂停未得到设备确认: "))) {
    co_return false;
  }
  playbackTime_ += _elapsedSinceLastTick(now()) * speedScale_;
  lastTickAt_.reset();
  co_await coordinator->releaseOwner(owner);
  if (!self || runGeneration_ != generation) co_return false;
  state_ = TrajectoryExecutorState::paused;
  _notify();
  co_return true;
}

void AdaptiveTrajectoryExecutor::resume() {
  if (state_ != TrajectoryExecutorState::paused || !trajectory_) return;
  state_ = TrajectoryExecutorState::running;
  ++runGeneration_;
  lastTickAt_ = now();  // the paused interval is not played
  // A pause during the completion wait stopped the arm short of the last point: send it again.
  currentIndex_ = std::min(currentIndex_, trajectory_->points.size() - 1);
  _startTimer();
  _notify();
}

void AdaptiveTrajectoryExecutor::seek(double progress) {
  if (!trajectory_) return;
  if (!std::isfinite(progress)) {
    throw ArgumentError(QStringLiteral("progress"), QStringLiteral("must be finite"), platform::textForm(progress));
  }
  const std::vector<TrajectoryPoint>& points = trajectory_->points;
  const double p = std::clamp(progress, 0.0, 1.0);
  const double last = static_cast<double>(points.size() - 1);
  const auto index = static_cast<std::size_t>(std::clamp(std::round(p * last), 0.0, last));
  currentIndex_ = index;
  playbackTime_ = points[index].timeFromStart;
  if (state_ == TrajectoryExecutorState::running) lastTickAt_ = now();
  _notify();
}

void AdaptiveTrajectoryExecutor::setSpeedScale(double scale) {
  if (!std::isfinite(scale)) throw ArgumentError(QStringLiteral("scale"), QStringLiteral("must be finite"));
  if (scale < 0.1 || scale > 1.0) {
    throw ArgumentError(QStringLiteral("scale"), QStringLiteral("must be in the range 0.1 to 1.0"));
  }
  if (state_ == TrajectoryExecutorState::running && lastTickAt_) {
    const qint64 at = now();
    playbackTime_ += _elapsedSinceLastTick(at) * speedScale_;
    lastTickAt_ = at;
  }
  speedScale_ = scale;
  _notify();
}

void AdaptiveTrajectoryExecutor::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++runGeneration_;
  playbackTimer_.stop();
  // The release runs on without the executor. The arm's refusal changes nothing for a page that
  // is going; any other failure is logged as critical at the root of this work, never raised.
  platform::detach(
      [session = targetSession_, coordinator = coordinator_, owner = ownerId_]() -> QCoro::Task<void> {
        if (session) {
          try {
            co_await session->cancel();
          } catch (const ArmCommandException&) {
          }
        }
        try {
          co_await coordinator->releaseOwner(owner);
        } catch (const ArmCommandException&) {
        }
      },
      QStringLiteral("trajectory executor release"));
  disconnect(this, &AdaptiveTrajectoryExecutor::changed, nullptr, nullptr);
}

void AdaptiveTrajectoryExecutor::_notify() {
  if (!disposed_) emit changed();
}

}  // namespace core
