#pragma once

// Runs a block program on one arm, one block after the other. Each block becomes commands for the
// arm's command coordinator; a motion block waits until the controller reports the move finished;
// a zero-gravity block leaves the arm in gravity compensation until a later block needs the arm
// again (wait, setSpeed and zeroGravity keep it on).
//
//   auto executor = ProgramExecutor::create({.ownerId = ..., .isCurrent = ..., .blocks = ..., ...});
//   executor->run();                         // returns at once; reports through the callbacks
//   bool held = co_await executor->stop();   // the arm holds under confirmed control
//
// An executor makes one run and is never restarted. A completed run has let go of gravity
// compensation and released its owner; a failed run keeps what it still held (an accepted
// operation, a trajectory stream, gravity compensation) until stop(), which hasPendingStop tells.
// A stop, or the arm session no longer being current, ends the run without any report, except
// that a run the arm's lost link ended fails with kProgramLinkLostMessage, and one whose command
// failed because the controller's runtime restarted with kProgramRuntimeRestartedMessage.
//
// Everything runs on the UI event loop; running coroutines keep the executor alive.

#include "core/models/block_program.h"
#include "core/models/device_config.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/trajectory/joint_trajectory_document.h"
#include "core/trajectory/saved_trajectories.h"
#include "platform/async/durations.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/timer.h"
#include "platform/text/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace core {

// Pause between the end of one block and the start of the next.
inline constexpr platform::NamedDuration kProgramNextBlockDelay{"program.next_block", std::chrono::milliseconds(50)};
// Time a waited move (joint, pose, gripper, a trajectory's first point) has to finish.
inline constexpr platform::NamedDuration kProgramMoveTimeout{"program.move", std::chrono::milliseconds(10000)};

// What a run that the arm's lost link ended says (the arm may still be moving).
inline constexpr const char* kProgramLinkLostMessage =
    "与机械臂的连接已断开，程序已停止；机械臂可能仍在运动，请在现场确认。";
// What a run that a restart of the controller's runtime ended says.
inline constexpr const char* kProgramRuntimeRestartedMessage = "控制器运行时已重启，程序已停止。请确认机械臂状态后重新开始。";

// Speed scale of every moveToPose block planned in Cartesian space.
inline constexpr double kProgramCartesianSpeedScale = 0.25;

// A block asks for something the arm or the library cannot give ("设备未发布初始姿态，请重新连接后
// 重试", "未找到所选轨迹，请重新选择或重新录制", "所选轨迹为空，无法播放"). what() is the text.
class ProgramUnsupportedOperation : public std::runtime_error {
 public:
  explicit ProgramUnsupportedOperation(const QString& message);
};

// Internal: this run was stopped or its arm session is no longer current; ends the run quietly.
class _ProgramExecutionCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "program execution cancelled"; }
};

// One gravity-compensation operation of one owner: the "start_gravity_compensation" command is
// sent at once; its acknowledgement names the operation, whose end is a "cancel_operation".
class _GravityCompensationSession : public std::enable_shared_from_this<_GravityCompensationSession> {
 public:
  // Sends the start command without waiting for it.
  static std::shared_ptr<_GravityCompensationSession> start(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                            QString ownerId);

  // The operation id of the acknowledgement (an object, else the command error
  // "missing_operation_id"); kept once known.
  QCoro::Task<platform::ordered_json> waitForAcknowledgement();
  // Cancels the operation and waits until the controller reports it stopped. Calls share one
  // cancel request while it is pending or after it succeeded; after a failed one the next call
  // sends a new request.
  QCoro::Task<void> cancelAndConfirm();

  const std::optional<platform::ordered_json>& operationId() const { return operationId_; }
  const QString& ownerId() const { return ownerId_; }
  const std::shared_ptr<ArmCommandCoordinator>& coordinator() const { return coordinator_; }

 private:
  _GravityCompensationSession(std::shared_ptr<ArmCommandCoordinator> coordinator, QString ownerId);
  QCoro::Task<ArmCommandResult> _requestCancel(platform::ordered_json operationId);

  std::shared_ptr<ArmCommandCoordinator> coordinator_;
  QString ownerId_;
  platform::SharedAttempt<ArmCommandResult> acknowledgement_{platform::SharedAttempt<ArmCommandResult>::Keep::UntilCleared};
  std::optional<platform::ordered_json> operationId_;
  platform::SharedAttempt<ArmCommandResult> cancelAttempt_{platform::SharedAttempt<ArmCommandResult>::Keep::UntilCleared};
};

class ProgramExecutor : public std::enable_shared_from_this<ProgramExecutor> {
 public:
  struct Setup {
    QString ownerId;                  // owner of every command of the run
    std::function<bool()> isCurrent;  // the page and its captured arm session are still current
    std::vector<Block> blocks;
    std::shared_ptr<ArmCommandCoordinator> coordinator;
    QString speedMode = QStringLiteral("normal");  // "safe", "normal" or "sport"
    int controlModeCode = 1;                        // 4 for the precise arm control mode, else 1
    DeviceConfig deviceConfig;
    std::vector<JointTrajectoryEntry> savedTrajectories;
    std::function<void()> onStart;
    std::function<void(int)> onBlockStart;
    std::function<void()> onComplete;
    std::function<void(const QString&)> onError;
  };

  static std::shared_ptr<ProgramExecutor> create(Setup setup);
  ProgramExecutor(const ProgramExecutor&) = delete;
  ProgramExecutor& operator=(const ProgramExecutor&) = delete;

  // Starts the run (nothing when the session is not current); returns at once.
  void run();
  // Ends the run and lets go of what it holds: the trajectory stream, then (unless told not to)
  // the owner's accepted operation, then gravity compensation. True when all of that was
  // confirmed and the owner released; false keeps the owner.
  QCoro::Task<bool> stop(bool cancelAcceptedOperation = true);
  // A trajectory stream or gravity compensation is held, or the owner has an active operation.
  bool hasPendingStop() const;

  bool running() const { return running_; }
  int currentIndex() const { return currentIndex_; }
  const QString& speedMode() const { return speedMode_; }
  const QString& ownerId() const { return setup_.ownerId; }
  const std::shared_ptr<ArmTargetSession>& trajectorySession() const { return trajectorySession_; }
  const std::shared_ptr<_GravityCompensationSession>& gravitySession() const { return gravitySession_; }

  // ---- Steps of a run ----------------------------------------------------------------------------

  QCoro::Task<void> _executeNextBlock();
  QCoro::Task<void> _executeBlock(Block block);
  QCoro::Task<void> _playTrajectory(platform::ordered_json params);
  JointFramesPtr _resolveTrajectory(const platform::ordered_json& params) const;
  QCoro::Task<void> _sendSequenceAndWait(std::vector<platform::ordered_json> commands, ArmStateCompletionTarget target);
  QCoro::Task<void> _send(platform::ordered_json command);
  QCoro::Task<void> _startGravityCompensation();
  QCoro::Task<void> _cancelGravityCompensation();
  // The six joint targets: the latest state frame's joints overwritten by `targets`.
  std::vector<double> _completeJointVector(const std::map<int, double>& targets) const;
  bool _canContinue() const;

  static std::map<int, double> _parseJointTargets(const platform::ordered_json* value);
  static int _parseJointId(const platform::ordered_json* value, int fallback);
  // A number, or a value whose text form reads as a real; finite, else "<label> 必须是有限数值".
  static double _finiteNumber(const platform::ordered_json* value, double fallback, const QString& label);
  // "safe" 0.15, "normal" 0.5, "sport" 1.0, else "不支持的速度模式: <mode>".
  static double _speedScaleForMode(const QString& mode);

 private:
  explicit ProgramExecutor(Setup setup);
  platform::ordered_json _jointMove(const std::vector<double>& q, double scale) const;
  void _fail(const QString& message);
  // A run still going whose arm's link went fails with kProgramLinkLostMessage.
  void _endWithoutArm();

  Setup setup_;
  QString speedMode_;
  bool running_ = false;
  int currentIndex_ = 0;
  platform::Timer nextBlockTimer_;
  std::shared_ptr<ArmTargetSession> trajectorySession_;
  std::shared_ptr<_GravityCompensationSession> gravitySession_;
};

}  // namespace core
