/*
 * Runs a block program on the arm, one block at a time. run() starts _executeNextBlock, which
 * awaits _executeBlock and then arms a timer for the next index; after the last block it ends
 * gravity compensation and releases the owner. Coroutines hold a shared pointer to their object
 * and test the run again after waiting, because stop() or a change of arm can come at any
 * suspension. A command cut off that way becomes _ProgramExecutionCancelled, which is not reported
 * as a block's failure. stop() relies on gravitySession_ and trajectorySession_ to find what is
 * still open.
 */
#include "core/services/programs/program_executor.h"

#include "core/models/block_pose_command.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/operator_error_text.h"
#include "platform/async/detach.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <cmath>
#include <set>

namespace core {

using platform::FormatException;
using platform::ordered_json;

namespace {

// Treats a JSON null like a missing key, so the caller's default applies to both: a gripper block
// with "position": null gets 0.5. The pointer leads into `object` and is valid only as long as
// that is.
const ordered_json* presentValue(const ordered_json& object, std::string_view key) {
  const ordered_json* value = platform::findKey(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Blocks that need the arm: gravity compensation ends before them.
bool needsArm(BlockType type) {
  // Blocks outside the first group leave compensation running. In zeroGravity, wait, moveJoint the
  // arm stays compensated through the wait, and the move ends it. With no default label, a
  // compiler can warn about a block type that is not sorted here.
  switch (type) {
    case BlockType::moveJoint:
    case BlockType::moveToPose:
    case BlockType::gripper:
    case BlockType::backToZero:
    case BlockType::backToInitial:
    case BlockType::playTrajectory:
      return true;
    case BlockType::wait:
    case BlockType::zeroGravity:
    case BlockType::setSpeed:
      break;
  }
  return false;
}

// Joint numbers start at 1 and vector positions at 0: {0.1, 0.2} becomes {1: 0.1, 2: 0.2}.
std::map<int, double> jointTargetsOf(const std::vector<double>& q) {
  std::map<int, double> out;
  for (std::size_t i = 0; i < q.size(); ++i) out[static_cast<int>(i) + 1] = q[i];
  return out;
}

}  // namespace

ProgramUnsupportedOperation::ProgramUnsupportedOperation(const QString& message)
    : std::runtime_error(message.toStdString()) {}

// ---- Gravity compensation ----------------------------------------------------------------------

_GravityCompensationSession::_GravityCompensationSession(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                         QString ownerId)
    : coordinator_(std::move(coordinator)), ownerId_(std::move(ownerId)) {}

// Begins the send and returns without waiting for the reply, so the caller can store the session
// first. The outcome is read through waitForAcknowledgement(). The session must live in a
// shared_ptr because its coroutines call shared_from_this().
std::shared_ptr<_GravityCompensationSession> _GravityCompensationSession::start(
    std::shared_ptr<ArmCommandCoordinator> coordinator, QString ownerId) {
  std::shared_ptr<_GravityCompensationSession> session(
      new _GravityCompensationSession(std::move(coordinator), std::move(ownerId)));
  // The attempt is held until the session ends: every wait gets the one acknowledgement.
  QCoro::Task<ArmCommandResult> pending =
      session->acknowledgement_.run([coordinator = session->coordinator_, owner = session->ownerId_] {
        // The lambda holds the coordinator and the owner id but not the session, so the send does
        // not keep the session alive by itself.
        return coordinator->send(ordered_json{{"type", "start_gravity_compensation"}}, owner);
      });
  // Every wait of the session sees the outcome; this one only lets the send run on.
  platform::detach([](QCoro::Task<ArmCommandResult> task) -> QCoro::Task<void> {
    // The task comes in as a parameter, which the coroutine frame owns. A capture would die with
    // the temporary lambda at the first suspension.
    try {
      co_await std::move(task);
    } catch (...) {
    }
  }(std::move(pending)));
  return session;
}

QCoro::Task<ordered_json> _GravityCompensationSession::waitForAcknowledgement() {
  const auto self = shared_from_this();
  // A copy: QCoro's return_value(U&&) moves from an lvalue, which would empty the member.
  if (operationId_) co_return ordered_json(*operationId_);
  const ArmCommandResult result = co_await acknowledgement_.join();
  // Without an operation id there is nothing a later cancel could name, so such a reply counts as
  // a failed start and operationId_ stays empty.
  if (!result.operationId || !result.operationId->is_object()) throw ArmCommandException(QStringLiteral("missing_operation_id"));
  // Several callers may have been waiting on the same reply; the first one to resume stores the id
  // and the others keep it.
  if (!operationId_) operationId_ = *result.operationId;
  co_return ordered_json(*operationId_);
}

QCoro::Task<ArmCommandResult> _GravityCompensationSession::_requestCancel(ordered_json operationId) {
  const auto self = shared_from_this();
  try {
    co_return co_await coordinator_->cancelOperation(std::move(operationId), ownerId_);
  } catch (...) {
    // Only this request can be held while it runs: a failure lets it go, so the next call
    // sends a new one.
    cancelAttempt_.clear();
    throw;
  }
}

// Ends the compensation in three steps that cannot change places. The cancel needs the operation
// id, so a start still under way is awaited first; an accepted cancel does not yet mean that the
// arm has stopped, so the last step waits for that. A failure in any step goes to the caller.
QCoro::Task<void> _GravityCompensationSession::cancelAndConfirm() {
  const auto self = shared_from_this();
  const ordered_json id = co_await waitForAcknowledgement();
  co_await cancelAttempt_.run([self, id] { return self->_requestCancel(id); });
  co_await coordinator_->waitForOperationStopped(id, ownerId_);
}

// ---- Executor ------------------------------------------------------------------------------------

ProgramExecutor::ProgramExecutor(Setup setup) : setup_(std::move(setup)), speedMode_(setup_.speedMode) {}

// The way to make an executor: the coroutines call shared_from_this(), which throws for an object
// that no shared_ptr owns.
std::shared_ptr<ProgramExecutor> ProgramExecutor::create(Setup setup) {
  return std::shared_ptr<ProgramExecutor>(new ProgramExecutor(std::move(setup)));
}

// Two conditions with different owners: running_ is cleared here by a stop, a failure or the end
// of the program, while isCurrent is the caller's answer. A missing isCurrent counts as no.
bool ProgramExecutor::_canContinue() const { return running_ && setup_.isCurrent && setup_.isCurrent(); }

void ProgramExecutor::run() {
  if (!setup_.isCurrent || !setup_.isCurrent()) return;
  // Set before onStart and the first step, since _executeNextBlock returns at once when it is
  // false. If onStart itself stops the run, that same test catches it.
  running_ = true;
  currentIndex_ = 0;
  if (setup_.onStart) setup_.onStart();
  platform::detach(_executeNextBlock(), QStringLiteral("program run"));
}

// Ends the run before reporting it, so onError already sees it as over. Nothing is sent to the
// arm: an open gravity or trajectory session stays where it is, hasPendingStop() still reports it,
// and stop() can end it.
void ProgramExecutor::_fail(const QString& message) {
  running_ = false;
  nextBlockTimer_.stop();
  if (setup_.onError) setup_.onError(message);
}

void ProgramExecutor::_endWithoutArm() {
  // Not stopped by anyone: the arm's link went, and the run ends with it, wherever it was (in a
  // block, or between two). Another arm taken over, or the page gone, ends it quietly.
  if (running_ && setup_.coordinator->transportLost()) _fail(QString::fromUtf8(kProgramLinkLostMessage));
}

QCoro::Task<void> ProgramExecutor::_executeNextBlock() {
  const auto self = shared_from_this();
  // isCurrent is called without a null test because run() refuses to start when it is missing.
  if (!running_ || !setup_.isCurrent()) {
    _endWithoutArm();
    co_return;
  }
  // An empty program fails this test on the first step and goes straight to the closing part
  // below.
  if (currentIndex_ < static_cast<int>(setup_.blocks.size())) {
    if (setup_.onBlockStart) setup_.onBlockStart(currentIndex_);
    try {
      co_await _executeBlock(setup_.blocks[static_cast<std::size_t>(currentIndex_)]);
    } catch (const _ProgramExecutionCancelled&) {
      _endWithoutArm();
      co_return;
    } catch (const ArmCommandException& e) {
      // The new runtime may refuse the old one's request before its first state frame has told
      // the page: the failure names the restart.
      _fail(isArmRuntimeRestart(e) ? QString::fromUtf8(kProgramRuntimeRestartedMessage) : describeArmCommandException(e));
      co_return;
    } catch (const std::exception& e) {
      _fail(operatorErrorText(e));
      co_return;
    }
    // A block may return normally after the run has ended: a wait sleeps on through a stop, and a
    // trajectory leaves its loop. Without this test the next block would still be scheduled.
    if (!_canContinue()) {
      _endWithoutArm();
      co_return;
    }
    ++currentIndex_;
    // The timer belongs to the executor, so a strong pointer in its callback would form a cycle
    // and keep both alive. Going through the timer also gives each block a new coroutine and lets
    // stop() cancel the pause.
    const std::weak_ptr<ProgramExecutor> weak = self;
    nextBlockTimer_.start(kProgramNextBlockDelay.get(), [weak] {
      if (const auto executor = weak.lock()) platform::detach(executor->_executeNextBlock(), QStringLiteral("program run"));
    });
    co_return;
  }
  // After the last block: gravity compensation ends before the owner lets go.
  running_ = false;
  // running_ is already false, so errors from here on go straight to onError instead of through
  // _fail.
  try {
    co_await _cancelGravityCompensation();
  } catch (const ArmCommandException& e) {
    if (setup_.onError) setup_.onError(describeArmCommandException(e));
    co_return;
  } catch (const std::exception& e) {
    if (setup_.onError) setup_.onError(operatorErrorText(e));
    co_return;
  }
  // onComplete depends on a confirmed release; a program whose blocks all succeeded still ends in
  // onError when this returns false.
  const bool released = co_await setup_.coordinator->releaseOwner(setup_.ownerId);
  if (released) {
    if (setup_.onComplete) setup_.onComplete();
  } else if (setup_.onError) {
    setup_.onError(QStringLiteral("程序结束后的保持状态未确认"));
  }
}

// Builds a single joint move with the targets in radians and in joint order. The scale is the one
// for the current speed mode, for example 0.5 for "normal".
ordered_json ProgramExecutor::_jointMove(const std::vector<double>& q, double scale) const {
  ordered_json target = ordered_json::object();
  target["type"] = "JOINT";
  target["q_rad"] = q;
  ordered_json requirements = ordered_json::object();
  requirements["path"] = "JOINT";
  requirements["mode"] = setup_.controlModeCode;
  requirements["speed_scale"] = scale;
  ordered_json command = ordered_json::object();
  command["type"] = "move_once";
  command["target"] = std::move(target);
  command["requirements"] = std::move(requirements);
  return command;
}

// Takes the block by value because params refers into it across every co_await below. Parameter
// errors are thrown as exceptions, which _executeNextBlock turns into the run's failure.
QCoro::Task<void> ProgramExecutor::_executeBlock(Block block) {
  const auto self = shared_from_this();
  // Read once, before the block runs, so a setSpeed block affects the blocks after it. An unknown
  // mode given in the setup fails the first block here, whatever its type.
  const double scale = _speedScaleForMode(speedMode_);
  // The run may be stopped during this wait; the send helpers test for that before they send a
  // command.
  if (gravitySession_ && needsArm(block.type())) co_await _cancelGravityCompensation();
  const ordered_json& params = block.params();
  switch (block.type()) {
    case BlockType::moveJoint: {
      std::map<int, double> targets = _parseJointTargets(presentValue(params, "allJoints"));
      // A non-empty allJoints wins and jointId and position are then ignored. Otherwise jointId 3
      // with position 0.4 gives {3: 0.4}, and missing values mean joint 1 and position 0.
      if (targets.empty()) {
        const int joint = _parseJointId(presentValue(params, "jointId"), 1);
        targets[joint] = _finiteNumber(presentValue(params, "position"), 0.0, QStringLiteral("关节目标"));
      }
      ArmStateCompletionTarget completion;
      completion.joints = targets;
      // The command carries all six joints, but completion is judged only on those the block
      // names.
      co_await _sendSequenceAndWait({_jointMove(_completeJointVector(targets), scale)}, completion);
      break;
    }
    case BlockType::moveToPose: {
      const BlockPoseCommand pose = BlockPoseCommand::fromDocumentParams(params);
      // A Cartesian path has its own fixed scale, so setSpeed does not change it.
      const double poseScale = pose.planMode == BlockPosePlanMode::cartesian ? kProgramCartesianSpeedScale : scale;
      const ordered_json command =
          pose.toMoveOnceCommand(setup_.coordinator->connection().eefName, poseScale, setup_.controlModeCode);
      ArmStateCompletionTarget completion;
      // The order matters: the quaternion with w first, then x, y and z of the position.
      completion.pose = std::array<double, 7>{pose.qw, pose.qx, pose.qy, pose.qz, pose.x, pose.y, pose.z};
      co_await _sendSequenceAndWait({command}, completion);
      break;
    }
    case BlockType::gripper: {
      const double ratio = _finiteNumber(presentValue(params, "position"), 0.5, QStringLiteral("夹爪开合比例"));
      // The block stores a ratio from 0 to 1; the device configuration turns it into the position
      // that is both sent and waited for.
      if (ratio < 0.0 || ratio > 1.0) throw FormatException("夹爪开合比例必须在 0 到 1 之间");
      const double position = setup_.deviceConfig.gripperPercentToPosition(ratio);
      ArmStateCompletionTarget completion;
      completion.gripperPosition = position;
      co_await _sendSequenceAndWait({ordered_json{{"type", "set_gripper"}, {"target_pos", position}}}, completion);
      break;
    }
    case BlockType::wait: {
      const double seconds = _finiteNumber(presentValue(params, "seconds"), 1.0, QStringLiteral("等待时长"));
      if (seconds < 0.0 || seconds > 3600.0) throw FormatException("等待时长必须在 0 到 3600 秒之间");
      // The range test above keeps the conversion within bounds. Fractions of a millisecond are
      // cut off: 1.2345 s sleeps 1234 ms. A stop does not wake the sleep; the run notices it
      // afterwards.
      co_await platform::sleepFor(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
      break;
    }
    case BlockType::zeroGravity:
      co_await _startGravityCompensation();
      break;
    case BlockType::backToZero:
      // Uses _send, so unlike moveJoint it has no completion target and no kProgramMoveTimeout.
      co_await _send(_jointMove(std::vector<double>(6, 0.0), scale));
      break;
    case BlockType::backToInitial: {
      const auto& initial = setup_.coordinator->connection().initialJointPositionsRad;
      if (!initial) throw ProgramUnsupportedOperation(QStringLiteral("设备未发布初始姿态，请重新连接后重试"));
      co_await _send(_jointMove(std::vector<double>(initial->begin(), initial->end()), scale));
      break;
    }
    case BlockType::setSpeed: {
      const ordered_json* mode = presentValue(params, "mode");
      const ordered_json value = mode == nullptr ? ordered_json("normal") : *mode;
      // Checked here so that a bad mode fails this block; otherwise _speedScaleForMode would throw
      // only at the next one.
      if (!value.is_string() || (value != "safe" && value != "normal" && value != "sport")) {
        throw FormatException(QStringLiteral("不支持的速度模式: ") + platform::textForm(value));
      }
      speedMode_ = platform::fromJsonString(value);
      break;
    }
    case BlockType::playTrajectory:
      co_await _playTrajectory(params);
      break;
  }
}

// Looks up the saved trajectory by index first and by name second. With three entries, index 3 is
// out of range and trajectoryName decides; a valid index wins whatever the name says. Among equal
// names the first entry is taken.
JointFramesPtr ProgramExecutor::_resolveTrajectory(const ordered_json& params) const {
  const std::vector<JointTrajectoryEntry>& library = setup_.savedTrajectories;
  const JointTrajectoryEntry* entry = nullptr;
  const ordered_json* index = presentValue(params, "trajectoryIndex");
  if (index != nullptr && index->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative or wrong in the conversion; -1 makes
    // it plainly out of range.
    const std::int64_t i = index->is_number_unsigned() && index->get<std::uint64_t>() > INT64_MAX
                               ? -1
                               : index->get<std::int64_t>();
    if (i >= 0 && i < static_cast<std::int64_t>(library.size())) entry = &library[static_cast<std::size_t>(i)];
  }
  if (entry == nullptr) {
    const ordered_json* name = presentValue(params, "trajectoryName");
    if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      const QString wanted = platform::fromJsonString(*name);
      for (const JointTrajectoryEntry& candidate : library) {
        if (candidate.name == wanted) {
          entry = &candidate;
          break;
        }
      }
    }
  }
  if (entry == nullptr) throw ProgramUnsupportedOperation(QStringLiteral("未找到所选轨迹，请重新选择或重新录制"));
  return parseJointTrajectoryDocument(entry->toJson());
}

// Moves to the first frame and waits for it, then streams the remaining frames through a target
// session. params is a copy, so it outlives the waits.
QCoro::Task<void> ProgramExecutor::_playTrajectory(ordered_json params) {
  const auto self = shared_from_this();
  const JointFramesPtr points = _resolveTrajectory(params);
  if (!points || points->empty()) throw ProgramUnsupportedOperation(QStringLiteral("所选轨迹为空，无法播放"));
  const double scale = _speedScaleForMode(speedMode_);
  // Slower modes space the frames further apart: "sport" gives 50 / 1.0 = 50 ms, "normal" 50 / 0.5
  // = 100 ms, and "safe" 50 / 0.15 = 333 ms, which is cut to 120.
  const auto interval = std::chrono::milliseconds(
      platform::clampChecked<std::int64_t>(static_cast<std::int64_t>(std::round(50.0 / scale)), 25, 120));

  ArmStateCompletionTarget first;
  first.joints = jointTargetsOf(points->front());
  co_await _sendSequenceAndWait({_jointMove(points->front(), scale)}, first);
  // A single frame is finished by the move above and needs no stream.
  if (!running_ || points->size() < 2) co_return;

  const ordered_json requirements{{"path", "JOINT"}, {"mode", setup_.controlModeCode}, {"speed_scale", scale}};
  const std::shared_ptr<ArmTargetSession> session =
      ArmTargetSession::create(setup_.coordinator, setup_.ownerId, requirements);
  // Stored before the first update so that stop() can find the stream and cancel it.
  trajectorySession_ = session;
  try {
    // Starts at 1, as the arm already stands at frame 0.
    for (std::size_t i = 1; i < points->size(); ++i) {
      if (!running_ || !setup_.isCurrent()) break;
      co_await session->update(ordered_json{{"type", "JOINT"}, {"q_rad", (*points)[i]}}, requirements);
      co_await platform::sleepFor(interval);
    }
    if (running_) co_await session->waitUntilComplete();
  } catch (const ArmCommandException&) {
    // The stop closed the stream under us: that ends the run, it is no failure.
    if (!_canContinue()) throw _ProgramExecutionCancelled();
    throw;
  }
  // Cleared only by a run that goes on and still owns this session. After a stop or an error the
  // pointer stays, so stop() still has it to cancel.
  if (_canContinue() && trajectorySession_ == session) trajectorySession_.reset();
}

QCoro::Task<void> ProgramExecutor::_sendSequenceAndWait(std::vector<ordered_json> commands,
                                                        ArmStateCompletionTarget target) {
  const auto self = shared_from_this();
  // The run is tested before the command, after a failure and after success. A command error
  // counts as a failure only while the run is current; a success that arrives after a stop still
  // ends the run.
  if (!_canContinue()) throw _ProgramExecutionCancelled();
  try {
    co_await setup_.coordinator->sendSequenceAndWait(std::move(commands), setup_.ownerId, std::move(target),
                                                     kProgramMoveTimeout.get());
  } catch (const ArmCommandException&) {
    if (!_canContinue()) throw _ProgramExecutionCancelled();
    throw;
  }
  if (!_canContinue()) throw _ProgramExecutionCancelled();
}

QCoro::Task<void> ProgramExecutor::_send(ordered_json command) {
  const auto self = shared_from_this();
  if (!_canContinue()) throw _ProgramExecutionCancelled();
  try {
    co_await setup_.coordinator->send(std::move(command), setup_.ownerId);
  } catch (const ArmCommandException&) {
    // A stop cancels the move it waits for; like the waited moves, that ends the run quietly.
    if (!_canContinue()) throw _ProgramExecutionCancelled();
    throw;
  }
  if (!_canContinue()) throw _ProgramExecutionCancelled();
}

QCoro::Task<void> ProgramExecutor::_startGravityCompensation() {
  const auto self = shared_from_this();
  // At most one session is kept: a second zeroGravity block ends the first compensation before it
  // starts its own.
  if (gravitySession_) {
    co_await _cancelGravityCompensation();
    if (!_canContinue()) throw _ProgramExecutionCancelled();
  }
  const std::shared_ptr<_GravityCompensationSession> session =
      _GravityCompensationSession::start(setup_.coordinator, setup_.ownerId);
  // Stored before the acknowledgement is awaited, so a stop in between can still cancel the
  // compensation.
  gravitySession_ = session;
  try {
    co_await session->waitForAcknowledgement();
  } catch (...) {
    // Without an operation id the session could not be cancelled later, so it is let go. The
    // comparison protects a newer session stored meanwhile.
    if (!session->operationId() && gravitySession_ == session) gravitySession_.reset();
    throw;
  }
  if (!_canContinue()) throw _ProgramExecutionCancelled();
}

// Does nothing without a session. If the cancel throws, gravitySession_ keeps its value, so
// hasPendingStop() stays true and a later stop can try again.
QCoro::Task<void> ProgramExecutor::_cancelGravityCompensation() {
  const auto self = shared_from_this();
  const std::shared_ptr<_GravityCompensationSession> session = gravitySession_;
  if (!session) co_return;
  co_await session->cancelAndConfirm();
  if (gravitySession_ == session) gravitySession_.reset();
}

// Fills the joints a block leaves out with their last reported positions. With all six reported at
// 0.1, the target {3: 0.4} gives 0.1, 0.1, 0.4, 0.1, 0.1, 0.1. Without a state frame only a block
// that names all six joints passes.
std::vector<double> ProgramExecutor::_completeJointVector(const std::map<int, double>& targets) const {
  std::map<int, double> joints;
  const RobotStateFramePtr& frame = setup_.coordinator->lastStateFrame();
  if (frame && frame->isState()) {
    const ordered_json* list = platform::findKey(frame->map(), "joints");
    if (list != nullptr && list->is_array()) {
      for (const ordered_json& joint : *list) {
        const ordered_json* canId = platform::findKey(joint, "can_id");
        const ordered_json* position = platform::findKey(joint, "position");
        // An unusable entry is skipped, not refused; the gap it leaves is caught by the count
        // below unless the block sets that joint.
        if (canId == nullptr || !canId->is_number_integer() || position == nullptr || !position->is_number()) continue;
        if (canId->is_number_unsigned() && canId->get<std::uint64_t>() > 1000) continue;
        joints[static_cast<int>(canId->get<std::int64_t>())] = position->get<double>();
      }
    }
  }
  // Written after the reported positions so that the block's targets replace them.
  for (const auto& [joint, position] : targets) joints[joint] = position;
  std::vector<double> out;
  int expected = 1;
  for (const auto& [joint, position] : joints) {
    // The map is sorted, so the ids must run 1, 2, 3 and so on: with 1, 2, 4 the third step
    // expects 3 and throws. The size test then refuses fewer or more than six.
    if (joint != expected++) throw FormatException("设备状态未提供完整六轴目标");
    out.push_back(position);
  }
  if (out.size() != 6) throw FormatException("设备状态未提供完整六轴目标");
  return out;
}

std::map<int, double> ProgramExecutor::_parseJointTargets(const ordered_json* value) {
  std::map<int, double> out;
  // A missing allJoints and an empty object both give an empty map, which sends moveJoint to its
  // single-joint parameters.
  if (value == nullptr) return out;
  if (!value->is_object()) throw FormatException("联动关节目标格式错误");
  for (const auto& [key, target] : value->items()) {
    // Object keys are text; wrapped as a JSON string, they go through the same parsing and range
    // check as a jointId value.
    const ordered_json keyValue(key);
    const int joint = _parseJointId(&keyValue, 1);
    const double position = _finiteNumber(&target, 0.0, QStringLiteral("J%1 目标").arg(joint));
    // Two different key texts can parse to the same joint; emplace keeps the first and reports the
    // second.
    if (!out.emplace(joint, position).second) throw FormatException(QStringLiteral("联动关节目标重复: J%1").arg(joint));
  }
  return out;
}

// Accepts an integer, a float with a whole value or text that parses as an integer, and refuses
// all ids outside 1 to 6.
int ProgramExecutor::_parseJointId(const ordered_json* value, int fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  std::optional<std::int64_t> id;
  if (value->is_number_integer()) {
    // A larger unsigned value leaves id empty and is refused below, without a conversion that
    // might overflow.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() <= 6) id = value->get<std::int64_t>();
  } else if (value->is_number_float() && std::isfinite(value->get<double>()) &&
             value->get<double>() == std::round(value->get<double>()) && std::abs(value->get<double>()) <= 1e9) {
    // 3.0 becomes 3 here. The 1e9 limit in the condition keeps the cast within range; other floats
    // go to the text parser.
    id = static_cast<std::int64_t>(value->get<double>());
  } else {
    id = platform::tryParseInt(platform::textForm(*value));
  }
  if (!id || *id < 1 || *id > 6) throw FormatException(QStringLiteral("关节编号无效: ") + platform::textForm(*value));
  return static_cast<int>(*id);
}

// The fallback covers only a missing or null value. Text is parsed as a number, and a value that
// fails to parse or is infinite or NaN throws with the label in its message.
double ProgramExecutor::_finiteNumber(const ordered_json* value, double fallback, const QString& label) {
  if (value == nullptr || value->is_null()) return fallback;
  std::optional<double> number;
  if (value->is_number()) {
    number = value->get<double>();
  } else {
    number = platform::tryParseDouble(platform::textForm(*value));
  }
  if (!number || !std::isfinite(*number)) throw FormatException(label + QStringLiteral(" 必须是有限数值"));
  return *number;
}

double ProgramExecutor::_speedScaleForMode(const QString& mode) {
  if (mode == QLatin1String("safe")) return 0.15;
  if (mode == QLatin1String("normal")) return 0.5;
  if (mode == QLatin1String("sport")) return 1.0;
  throw FormatException(QStringLiteral("不支持的速度模式: ") + mode);
}

// Independent of running_: after a failed run this can still be true, as long as a session or an
// active operation is left to end.
bool ProgramExecutor::hasPendingStop() const {
  return trajectorySession_ != nullptr || gravitySession_ != nullptr ||
         setup_.coordinator->hasActiveOperation(setup_.ownerId);
}

// Ends the run and then whatever is still open on the arm. Returns true only if each step
// attempted succeeded and the owner was released.
QCoro::Task<bool> ProgramExecutor::stop(bool cancelAcceptedOperation) {
  const auto self = shared_from_this();
  // Cleared before the first wait, so a coroutine that resumes during the cancels below sees that
  // the run is over.
  running_ = false;
  nextBlockTimer_.stop();
  bool ok = true;
  if (const std::shared_ptr<ArmTargetSession> session = trajectorySession_) {
    try {
      co_await session->cancel();
      if (trajectorySession_ == session) trajectorySession_.reset();
    } catch (const ArmCommandException&) {
      // Remembered rather than returned, so the active operation and the gravity compensation are
      // still cancelled. trajectorySession_ stays set for another attempt.
      ok = false;
    }
  }
  // When false, an operation that is already active gets no cancel from here.
  if (cancelAcceptedOperation) {
    try {
      co_await setup_.coordinator->cancelActiveOperation(setup_.ownerId);
    } catch (const ArmCommandException&) {
      ok = false;
    }
  }
  try {
    co_await _cancelGravityCompensation();
  } catch (const ArmCommandException&) {
    co_return false;
  }
  // The owner is kept after a failed cancel, so a repeated stop() can still act under the same
  // owner id.
  if (!ok) co_return false;
  co_return co_await setup_.coordinator->releaseOwner(setup_.ownerId);
}

}  // namespace core
