#pragma once

// Plays a timed Cartesian trajectory on one arm: its poses stream as POSE targets through one
// target session of the arm's coordinator, paced by a playback clock that a speed scale (0.1 to
// 1.0) slows down, and the end of the motion is confirmed with the controller before the run
// counts as completed.
//
//   auto* executor = new AdaptiveTrajectoryExecutor(coordinator, owner, page);
//   executor->onComplete = [...] { ... };
//   executor->onError = [...](const QString& message) { ... };
//   co_await executor->execute(trajectory, 1.0);      // the first point accepted: running
//   co_await executor->pause();  executor->resume();  executor->seek(0.5);
//   co_await executor->stop();                        // true: stopped and idle again
//   executor->dispose();                              // the page goes: release in the background
//
// The playback adapts to the link: a 20 ms tick sends only the newest point that has fallen due,
// and a tick that falls due while the previous one still sends is dropped, never queued, so the
// arm never trails the clock by a queue of stale points. The playback clock counts whole
// milliseconds of the monotonic clock (a wall-clock step neither jumps nor freezes playback).
//
// Every start, stop, pause, resume and dispose moves the run generation on; a wait that resumes
// in an older generation, or after the executor was deleted, drops its result. `changed` is
// emitted on every change of state, speed scale or progress until the executor is disposed.
// Everything runs on the UI event loop.

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/trajectory/cartesian_trajectory.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/timer.h"
#include "platform/text/json.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace core {

enum class TrajectoryExecutorState { idle, running, paused, completed, error };

class AdaptiveTrajectoryExecutor : public QObject {
  Q_OBJECT

 public:
  // A new idle executor at speed scale 1.0; sends nothing.
  AdaptiveTrajectoryExecutor(std::shared_ptr<ArmCommandCoordinator> coordinator, QString ownerId,
                             QObject* parent = nullptr);
  // Disposes the executor when that has not happened yet.
  ~AdaptiveTrajectoryExecutor() override;

  // Starts a run from `idle`, `paused`, `completed` or `error`. Refuses, in this order and before
  // anything is sent: while running (StateError "Executor is already running"), an empty
  // trajectory (ArgumentError "Trajectory is empty"), a scale outside 0.1..1.0
  // ("initialSpeedScale"), a point with non-finite data, timestamps negative or out of order,
  // then (after the playback fields are reset) an arm that advertised no tool id
  // (ArmCommandException "cartesian_tool_id_unadvertised"). Done when the first point is
  // accepted; a refused first point is raised, its target session closed and the owner released
  // unless the refusal left the arm's earlier target in force.
  QCoro::Task<void> execute(Trajectory trajectory, double initialSpeedScale = 1.0);
  // Stops the run and releases the arm. True when the executor is idle again (a completed run
  // whose endpoint the arm still holds needs no command); false when the arm did not confirm
  // (state `error`, onError "停止未得到设备确认: " + reason) or a newer run took over.
  QCoro::Task<bool> stop();
  // Only while running: stops the arm where it is and keeps the playback position. True once
  // paused; false in any other state, when the arm did not confirm (state `error`, onError
  // "暂停未得到设备确认: " + reason) or when a stop or a newer run took over. A second call
  // during the first shares it.
  QCoro::Task<bool> pause();
  // Only while paused: running again from the paused position; the next tick sends.
  void resume();
  // Moves the playback to the point nearest to `progress` (0..1, clamped) of the trajectory;
  // ArgumentError "progress" when it is not finite. Nothing without a trajectory.
  void seek(double progress);
  // ArgumentError "scale" when not finite or outside 0.1..1.0. Time already played counts at
  // the old scale.
  void setSpeedScale(double scale);
  // Silences the executor and stops its timer; closes its target session and releases the owner
  // in the background (a failure there is logged, never raised).
  void dispose();

  TrajectoryExecutorState state() const { return state_; }
  // The trajectory being played, or none.
  const std::shared_ptr<const Trajectory>& trajectory() const { return trajectory_; }
  double speedScale() const { return speedScale_; }
  // Index of the next point not yet sent.
  std::size_t currentPointIndex() const { return currentIndex_; }
  // Seconds of trajectory time played.
  double playbackTime() const { return playbackTime_; }
  bool disposed() const { return disposed_; }
  bool playbackTimerActive() const { return playbackTimer_.isActive(); }
  // A tick is being processed (sending, or confirming the end).
  bool tickInFlight() const { return tickInFlight_; }
  std::int64_t runGeneration() const { return runGeneration_; }
  const QString& ownerId() const { return ownerId_; }
  const std::shared_ptr<ArmCommandCoordinator>& coordinator() const { return coordinator_; }
  const std::shared_ptr<ArmTargetSession>& targetSession() const { return targetSession_; }

  // Set by the owner page before each execute.
  std::function<void()> onComplete;
  std::function<void(const QString&)> onError;

  // Playback rate in Hz; the timer's period is 1000 / rate ms, at least 1.
  static constexpr double kSampleRate = 50.0;
  // How long a run whose arm's state frames stopped waits for them to come back before it ends
  // on what it last knew ("the arm may still be moving").
  static constexpr std::chrono::milliseconds kStalledStateWait{5000};

 signals:
  void changed();

 private:
  static void _validateTrajectory(const Trajectory& trajectory);
  static std::chrono::milliseconds _timerInterval();
  void _startTimer();
  void _onTimerTick();
  QCoro::Task<void> _processTimerTick(std::int64_t generation);
  QCoro::Task<ArmCommandResult> _sendPoint(const TrajectoryPoint& point);
  platform::ordered_json _pointTarget(const TrajectoryPoint& point) const;
  QCoro::Task<void> _onComplete(std::int64_t generation);
  QCoro::Task<void> _onError(QString message, bool retainTarget, std::int64_t generation);
  // A point held back because the arm's state frames stopped: the run ends, with what the state
  // shows once it is fresh again (the targets stopped first), or with `stalled` when it stays
  // stale past kStalledStateWait.
  QCoro::Task<void> _endAfterStall(ArmCommandException stalled, std::int64_t generation);
  // Closes the target session and forgets it when it is still the current one.
  QCoro::Task<void> _cancelTargets();
  // Cancels the target session and the owner's running operation together. True when both
  // settled while `generation` is still the run's; after a failure the executor is in error and
  // onError has been told `failurePrefix` + the reason.
  QCoro::Task<bool> _cancelMotion(std::shared_ptr<ArmCommandCoordinator> coordinator, QString owner,
                                  std::int64_t generation, QString failurePrefix);
  QCoro::Task<bool> _pause();
  QCoro::Task<bool> _stop();
  void _resetStoppedState();
  // Seconds played since `lastTickAt_` at `scale`, whole milliseconds counted; 0 without a tick.
  double _elapsedSinceLastTick(qint64 now) const;
  void _notify();

  std::shared_ptr<ArmCommandCoordinator> coordinator_;
  QString ownerId_;
  TrajectoryExecutorState state_ = TrajectoryExecutorState::idle;
  std::shared_ptr<const Trajectory> trajectory_;
  double speedScale_ = 1.0;
  std::size_t currentIndex_ = 0;
  double playbackTime_ = 0;
  std::optional<qint64> lastTickAt_;  // monotonic microseconds
  platform::Timer playbackTimer_;
  bool tickInFlight_ = false;
  bool disposed_ = false;
  std::int64_t runGeneration_ = 0;
  std::shared_ptr<ArmTargetSession> targetSession_;
  std::shared_ptr<ArmTargetSession> completedSession_;
  platform::SharedAttempt<bool> pausing_{platform::SharedAttempt<bool>::Keep::UntilDone};
  std::int64_t pausingGeneration_ = -1;
  platform::SharedAttempt<bool> stopping_{platform::SharedAttempt<bool>::Keep::UntilDone};
  std::int64_t stoppingGeneration_ = -1;
};

}  // namespace core
