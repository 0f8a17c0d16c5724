// What follows an accepted command: polling an operation to its end, the one tracked terminal
// operation per arm with its cancel, waits for a stop, command sequences and the freezing of the
// device time anchor into discrete targets.

#include "core/services/arm_command/arm_command_coordinator.h"

#include "core/services/arm_command/arm_requested_cancellation.h"
#include "core/services/arm_command/arm_command_validation.h"
#include "core/services/arm_command/arm_motion_time.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/timer.h"
#include "platform/text/text_form.h"


namespace core {

using platform::ordered_json;

namespace {

// Carries only a reason code. Being noreturn, it can stand as the last statement of a function
// that returns a value, as freezeTargetAnchor does.
[[noreturn]] void failOperation(const char* reason) { throw ArmCommandException(QString::fromLatin1(reason)); }

// A value that is not an object, a missing key and a member that is not a string all count as
// unequal, so a malformed reply cannot throw from here.
bool operationStringMemberIs(const ordered_json& object, const char* key, const QString& expected) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && QString::fromStdString(it->get_ref<const std::string&>()) == expected;
}

// A request of a wait that the link lost or left unanswered: the controller may still be
// carrying out what it accepted.
bool lostWithTheLink(const QString& reason) {
  // _waitForOperation turns these four into "motion_completion_unconfirmed"; other reasons leave
  // it as they came.
  return reason == QLatin1String("transport_send_failed") || reason == QLatin1String("command_result_timeout") ||
         reason == QLatin1String("command_result_stream_closed") ||
         reason == QLatin1String("command_result_stream_error");
}

// The reason of a command failure; empty for any other error.
QString failureReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& failure) {
    return failure.reason();
  } catch (...) {
    return QString();
  }
}

// The task is taken by value so that this coroutine's frame owns it while submit's caller goes on
// without waiting.
QCoro::Task<void> dropOutcome(QCoro::Task<ArmCommandResult> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Dropped on purpose: a failure that matters has reached the failure callback.
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Waiting for an operation

QCoro::Task<ArmOperationStopResult> ArmCommandCoordinator::_waitForOperation(ordered_json operationId,
                                                                             std::optional<std::chrono::milliseconds> timeout,
                                                                             ArmOperationWaitOptions options) {
  // Held in the coroutine frame, this keeps the coordinator alive over each suspension. The
  // coordinator must therefore already be owned by a shared pointer.
  const auto self = shared_from_this();
  if (!_validOperationId(operationId)) failOperation("operation_id_unknown");
  // Read once: the polls stay addressed to the runtime that was current when the wait began, even
  // if another one takes over meanwhile.
  const QString runtimeId = effectiveRuntimeId();
  if (runtimeId.isEmpty()) failOperation("runtime_id_unknown");
  std::optional<qint64> deadline;
  // The deadline is an absolute monotonic time, so 5 ms becomes now plus 5000 microseconds.
  // Without a timeout the loop ends through the operation's state, a failed check or poll, or the
  // stop deadline of a tracked operation.
  if (timeout) deadline = platform::clock().monotonicMicros() + std::chrono::microseconds(*timeout).count();
  const std::shared_ptr<ArmTerminalOperation> terminal = options.terminalOperation;

  while (true) {
    // Once its stop is asked for, a move is waited for as long as a stop may take.
    const bool stopBounded = terminal && terminal->cancelRequested && terminal->stopDeadlineMicros;
    // The move's own deadline still counts after a cancel is requested, until stopDeadlineMicros
    // is set; from then on only the stop deadline does. Both are tested before a poll and not
    // after it, so an answer that arrives late but shows the end is still accepted.
    if (deadline && !stopBounded && platform::clock().monotonicMicros() >= *deadline) {
      failOperation("motion_completion_timeout");
    }
    if (terminal && terminal->cancelRequested && terminal->stopDeadlineMicros &&
        platform::clock().monotonicMicros() >= *terminal->stopDeadlineMicros) {
      failOperation("motion_stop_unconfirmed");
    }
    if (options.validateOwner) options.validateOwner();
    if (terminal && terminal->runtimeGeneration != runtimeGeneration_) failOperation("runtime_restarted");

    const QString requestId = _nextRequestId();
    const ordered_json request = _queryRequest(runtimeId, requestId, QStringLiteral("get_operation"),
                                               ordered_json{{"operation_id", operationId}}, true);
    // The operation was accepted before this wait began: a poll that fails on the link says
    // nothing about the arm, which may still be moving.
    std::optional<ordered_json> answered;
    bool pollLost = false;
    try {
      answered = co_await _sendRequest(requestId, request);
    } catch (const ArmCommandException& error) {
      // A refusal by reason, unlike a lost link, is an answer and goes to the caller unchanged.
      if (!lostWithTheLink(error.reason())) throw;
      pollLost = true;
    }
    if (pollLost) failOperation("motion_completion_unconfirmed");
    const ordered_json& reply = *answered;
    // Checked a second time because the owner or runtime may have changed while the request was
    // suspended; the reply is then dropped before it is read.
    if (options.validateOwner) options.validateOwner();

    const auto snapshotIt = reply.find("snapshot");
    // No snapshot and a snapshot of unknown knowledge are treated alike: polling again is not
    // tried, since the reply gives no state to follow.
    if (snapshotIt == reply.end() || !snapshotIt->is_object() || operationStringMemberIs(*snapshotIt, "knowledge", QStringLiteral("UNKNOWN"))) {
      // A refusal's own reason goes along: a runtime that restarted refuses the old one's poll
      // ("runtime_mismatch") before its first state frame tells so.
      std::optional<QString> deviceReason = platform::optString(reply, "reason");
      if (deviceReason && deviceReason->isEmpty()) deviceReason.reset();
      throw ArmCommandException(QStringLiteral("operation_id_unknown"), std::nullopt, std::nullopt, std::nullopt, false,
                                std::move(deviceReason));
    }
    const ordered_json& snapshot = *snapshotIt;
    ArmOperationStopResult result;
    // A missing or null state leaves result.state unset here. A state that matches none of the
    // cases below leads to another poll, not to a failure.
    if (const auto state = snapshot.find("state"); state != snapshot.end() && !state->is_null()) {
      result.state = platform::textForm(*state);
    }
    if (const auto outcome = snapshot.find("result"); outcome != snapshot.end() && outcome->is_object()) {
      const std::optional<QString> reason = platform::optString(*outcome, "reason");
      if (reason && !reason->isEmpty()) result.reason = reason;
    }

    // For a tracked operation these are read anew after each reply, so a cancel requested in the
    // middle of the wait changes what counts as its end: CANCELED becomes acceptable, and the stop
    // must be confirmed as well.
    const bool acceptCanceled = terminal ? terminal->cancelRequested : options.acceptCanceled;
    const bool stopRequired = terminal ? terminal->cancelRequested : options.requireStopConfirmed;
    const bool failedState = result.state == QLatin1String("FAILED") || result.state == QLatin1String("INTERRUPTED");
    const bool canceledState = result.state == QLatin1String("CANCELED");
    // A failed operation has ended too, but it is accepted only where the caller asked for that
    // and a confirmed stop is required; otherwise it is thrown below.
    const bool acceptedFailure = failedState && options.acceptTerminalFailure && stopRequired;
    if (result.state == QLatin1String("SUCCEEDED") || (canceledState && acceptCanceled) || acceptedFailure) {
      const auto execution = snapshot.find("execution");
      const bool stopConfirmed = execution != snapshot.end() &&
                                 operationStringMemberIs(*execution, "stop_state", QStringLiteral("CONFIRMED"));
      // An accepted state alone is not enough when a stop is required. CANCELED with a stop_state
      // other than CONFIRMED, for example, returns nothing here, skips the failure branch and is
      // polled again.
      if (!stopRequired || stopConfirmed) co_return result;
    } else if (failedState || canceledState) {
      // Set before throwing so that _forgetTerminalOperation can free the slot: the operation
      // failed, but it is over.
      if (terminal) terminal->terminalReached = true;
      // FAILED gives "motion_operation_failed" and INTERRUPTED gives
      // "motion_operation_interrupted". _cancelTerminalOperation compares against these exact
      // texts, so the prefix and the lower case must stay.
      throw ArmCommandException(QStringLiteral("motion_operation_") + result.state.toLower(), std::nullopt,
                                std::nullopt, std::nullopt, false, result.reason);
    }
    co_await platform::sleepFor(kArmOperationPollInterval.get());
  }
}

// ---------------------------------------------------------------------------------------------
// The tracked terminal operation

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::_sendTerminalCommand(
    bool passesWhileQuiescing, ordered_json command, std::int64_t revision, QString owner,
    std::int64_t ownerGeneration, std::int64_t runtimeGeneration,
    std::optional<std::chrono::milliseconds> completionTimeout) {
  const auto self = shared_from_this();
  // No suspension lies between this test and the assignment below, so a second command cannot slip
  // in and take the same slot.
  if (activeTerminalOperation_) failOperation("motion_busy");
  auto operation = std::make_shared<ArmTerminalOperation>();
  operation->owner = owner;
  operation->runtimeGeneration = runtimeGeneration;
  // The slot is taken before the command is sent, which lets cancelActiveOperation find the
  // operation while its acknowledgement is still pending.
  activeTerminalOperation_ = operation;
  // Must be read before the command is moved into the lambda below.
  const QString type = _commandType(command);
  QCoro::Task<ArmCommandResult> acknowledged = operation->acknowledgement.run(
      [self, passesWhileQuiescing, command = std::move(command), revision, owner, ownerGeneration,
       runtimeGeneration]() {
        return self->_sendImpl(passesWhileQuiescing, command, revision, owner, ownerGeneration, runtimeGeneration);
      });

  std::optional<ArmCommandResult> result;
  std::exception_ptr error;
  try {
    result = co_await _runTerminalCommand(operation, std::move(acknowledged), type, revision, ownerGeneration,
                                          completionTimeout);
  } catch (...) {
    error = std::current_exception();
  }
  // Runs after success and failure alike, which is why the error is held and rethrown only
  // afterwards.
  _forgetTerminalOperation(operation, ownerGeneration);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

void ArmCommandCoordinator::_forgetTerminalOperation(const std::shared_ptr<ArmTerminalOperation>& operation,
                                                     std::int64_t ownerGeneration) {
  // A cancel may have emptied the slot already and a newer command may have filled it; comparing
  // the pointers keeps that newer operation in place.
  if (activeTerminalOperation_ != operation) return;
  const bool ownerReleased = _ownerGeneration(operation->owner) != ownerGeneration;
  // The slot stays taken while the operation may still be running: its id is known, no end was
  // seen, the runtime is the same, and the owner is current or a cancel is under way. After a lost
  // poll, for example, new terminal commands get "motion_busy", while cancelActiveOperation can
  // still reach the old one.
  if (disposed_ || !operation->operationId || operation->terminalReached ||
      runtimeGeneration_ != operation->runtimeGeneration || (ownerReleased && !operation->cancelRequested)) {
    activeTerminalOperation_.reset();
  }
}

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::_runTerminalCommand(
    std::shared_ptr<ArmTerminalOperation> operation, QCoro::Task<ArmCommandResult> acknowledged, QString type,
    std::int64_t revision, std::int64_t ownerGeneration, std::optional<std::chrono::milliseconds> completionTimeout) {
  const auto self = shared_from_this();
  // A failed acknowledgement leaves from here with no id recorded, so _forgetTerminalOperation
  // releases the slot.
  const ArmCommandResult accepted = co_await std::move(acknowledged);
  std::optional<ordered_json> operationId = accepted.operationId;
  if (!operationId || !_validOperationId(*operationId)) failOperation("operation_id_unknown");
  operation->operationId = operationId;
  // The owner was released while the acknowledgement was pending, so its completion is no longer
  // followed. With a cancel requested the wait goes on, since the stop still has to be observed.
  if (_ownerGeneration(operation->owner) != ownerGeneration && !operation->cancelRequested) co_return accepted;

  // Kept for later because co_await is not allowed inside a catch handler, and _stopMissedMove has
  // to be awaited.
  std::exception_ptr waitError;
  try {
    co_await _waitForTerminalOperation(operation, *operationId, completionTimeout);
  } catch (...) {
    waitError = std::current_exception();
  }
  if (waitError) {
    // A move that has not ended within what it needs is stopped, not left to go on unwatched.
    // (A park, under fenced inputs, commands its own stop.)
    if (!operation->cancelRequested && !quiescing_ &&
        failureReason(waitError) == QLatin1String("motion_completion_timeout")) {
      waitError = std::make_exception_ptr(ArmCommandException(co_await _stopMissedMove(operation)));
    }
    _rethrowCommandError(waitError, revision);
  }
  // Once a cancel was requested, even a wait that ended normally is not reported as a completion,
  // including when the move reached SUCCEEDED first.
  if (operation->cancelRequested) throw ArmRequestedCancellation();

  ArmCommandResult completed = accepted;
  completed.type = ArmCommandResultType::completed;
  // An owner released during the wait still gets its result, but must not alter the shared target
  // state. The notification is also left out when commandRevision_ has moved past this command's
  // revision.
  if (_ownerGeneration(operation->owner) == ownerGeneration) {
    acceptedTargetActive_ = type == QLatin1String("move_once");
    if (commandRevision_ == revision) _notifyAccepted(completed);
  }
  co_return completed;
}

QCoro::Task<void> ArmCommandCoordinator::_waitForTerminalOperation(std::shared_ptr<ArmTerminalOperation> operation,
                                                                   ordered_json operationId,
                                                                   std::optional<std::chrono::milliseconds> timeout) {
  const auto self = shared_from_this();
  // Both _runTerminalCommand, with its timeout, and _cancelTerminalOperation, without one, come
  // through here and use the operation's one completionWait.
  co_await operation->completionWait.run([self, operation, operationId = std::move(operationId), timeout]() {
    return self->_followTerminalOperation(operation, operationId, timeout);
  });
}

QCoro::Task<void> ArmCommandCoordinator::_followTerminalOperation(std::shared_ptr<ArmTerminalOperation> operation,
                                                                  ordered_json operationId,
                                                                  std::optional<std::chrono::milliseconds> timeout) {
  const auto self = shared_from_this();
  ArmOperationWaitOptions options;
  options.terminalOperation = operation;
  try {
    co_await _waitForOperation(std::move(operationId), timeout, std::move(options));
  } catch (...) {
    // cancelActiveOperation reads this to clear the failed wait, so that the stop is not judged by
    // the old failure.
    operation->waitFailed = true;
    throw;
  }
  // The failure states set this flag in _waitForOperation; here it covers an end that was
  // accepted. A timeout or a lost poll sets it in neither place.
  operation->terminalReached = true;
}

QCoro::Task<bool> ArmCommandCoordinator::cancelActiveOperation(QString owner) {
  const auto self = shared_from_this();
  const std::shared_ptr<ArmTerminalOperation> operation = activeTerminalOperation_;
  // Nothing to cancel is an answer and not an error: false also covers an operation that belongs
  // to another owner.
  if (!operation || operation->owner != owner) co_return false;
  // Set before the first suspension, so a wait already running accepts CANCELED from its next
  // reply on, and _runTerminalCommand does not start a stop of its own.
  operation->cancelRequested = true;
  if (operation->waitFailed) {
    operation->completionWait.clear();
    operation->waitFailed = false;
  }
  co_return co_await operation->cancelAttempt.run(
      [self, operation]() { return self->_cancelTerminalOperation(operation); });
}

QCoro::Task<bool> ArmCommandCoordinator::_cancelTerminalOperation(std::shared_ptr<ArmTerminalOperation> operation) {
  const auto self = shared_from_this();
  // The id to cancel comes with the acknowledgement, so a cancel requested earlier has to wait for
  // it.
  co_await operation->acknowledgement.join();
  if (!operation->operationId || !_validOperationId(*operation->operationId)) failOperation("operation_id_unknown");
  const ordered_json operationId = *operation->operationId;

  try {
    co_await operation->cancelRequest.run([self, operation, operationId]() {
      // The first argument lets the cancel pass while the coordinator is quiescing, when the
      // commands of a sequence, sent with false, have no such pass.
      return self->_sendImpl(true, ordered_json{{"type", "cancel_operation"}, {"operation_id", operationId}},
                             self->_takeRevision(), operation->owner, self->_ownerGeneration(operation->owner),
                             operation->runtimeGeneration);
    });
  } catch (...) {
    // A failed request is not kept, so a later cancel attempt does not meet it again.
    operation->cancelRequest.clear();
    throw;
  }

  // The end is awaited for as long as a stop may take, never longer: a controller that takes the
  // cancel but never confirms the stop leaves the arm's state unknown, and the caller hears so.
  operation->stopDeadlineMicros =
      platform::clock().monotonicMicros() + std::chrono::microseconds(kArmOperationStopTimeout.get()).count();
  bool waitForStop = false;
  try {
    co_await _waitForTerminalOperation(operation, operationId);
  } catch (const ArmCommandException& error) {
    // These two say that the operation ended by itself, not that the arm stands still, so the stop
    // is confirmed separately below. Any other failure is final for this attempt.
    if (error.reason() != QLatin1String("motion_operation_failed") &&
        error.reason() != QLatin1String("motion_operation_interrupted")) {
      throw;
    }
    waitForStop = true;
  }
  if (waitForStop) {
    bool stopTimedOut = false;
    try {
      // This wait accepts a failed state once its stop is confirmed, and has a full stop timeout
      // of its own. It knows no tracked operation, so running out of time is reported as
      // "motion_completion_timeout" and has to be renamed for the caller.
      co_await waitForOperationStopped(operationId, operation->owner);
    } catch (const ArmCommandException& error) {
      if (error.reason() != QLatin1String("motion_completion_timeout")) throw;
      stopTimedOut = true;
    }
    if (stopTimedOut) failOperation("motion_stop_unconfirmed");
  }
  // Reached only with the stop confirmed; a throw above does not free the slot here. The
  // comparison protects a newer operation that may have taken it meanwhile.
  if (activeTerminalOperation_ == operation) activeTerminalOperation_.reset();
  co_return true;
}

QCoro::Task<QString> ArmCommandCoordinator::_stopMissedMove(std::shared_ptr<ArmTerminalOperation> operation) {
  const auto self = shared_from_this();
  bool stopped = false;
  if (activeTerminalOperation_ == operation) {
    try {
      // The timeout that led here has set waitFailed, so the cancel clears the old wait and starts
      // a new one under the stop deadline. CANCELED with a confirmed stop then gives true, and the
      // reason ends in "_stopped".
      stopped = co_await cancelActiveOperation(operation->owner);
    } catch (const ArmCommandException&) {
      stopped = false;  // the cancel went unanswered or the stop unconfirmed: the arm may move on
    }
  }
  co_return stopped ? QStringLiteral("motion_completion_timeout_stopped")
                    : QStringLiteral("motion_completion_timeout_stop_unconfirmed");
}

bool ArmCommandCoordinator::hasActiveOperation(const QString& owner) const {
  const auto& operation = activeTerminalOperation_;
  // Narrower than the test for "motion_busy": a command still waiting for its acknowledgement
  // occupies the slot, yet has no id and gives false here.
  return operation && operation->owner == owner && operation->runtimeGeneration == runtimeGeneration_ &&
         !operation->terminalReached && operation->operationId && _validOperationId(*operation->operationId);
}

// ---------------------------------------------------------------------------------------------
// Stops and owned operations

QCoro::Task<ArmOperationStopResult> ArmCommandCoordinator::waitForOperationStopped(ordered_json operationId,
                                                                                   QString owner) {
  const auto self = shared_from_this();
  if (!_validOperationId(operationId)) failOperation("operation_id_unknown");
  // The id names its own runtime, so one left from an earlier runtime is refused before anything
  // is sent.
  if (!operationStringMemberIs(operationId, "runtime_id", effectiveRuntimeId())) failOperation("runtime_restarted");
  const std::int64_t ownerGeneration = _takeOwnerGeneration(owner);
  const std::int64_t runtimeGeneration = runtimeGeneration_;
  ArmOperationWaitOptions options;
  options.acceptCanceled = true;
  // Here a failed or interrupted operation is a valid way to have stopped: the caller gets its
  // state and reason as a result instead of an exception.
  options.acceptTerminalFailure = true;
  options.requireStopConfirmed = true;
  // The wait holds the coordinator for as long as it runs.
  options.validateOwner = [this, owner, ownerGeneration, runtimeGeneration]() {
    _throwIfOwnerCancelled(owner, ownerGeneration);
    if (runtimeGeneration_ != runtimeGeneration) failOperation("runtime_restarted");
  };
  co_return co_await _waitForOperation(std::move(operationId), kArmOperationStopTimeout.get(), std::move(options));
}

QCoro::Task<void> ArmCommandCoordinator::waitForOperationSucceeded(ordered_json operationId) {
  const auto self = shared_from_this();
  co_await _waitForOwnedOperation(std::move(operationId));
}

QCoro::Task<ArmOperationStopResult> ArmCommandCoordinator::_waitForOwnedOperation(ordered_json operationId) {
  const auto self = shared_from_this();
  if (!_validOperationId(operationId)) failOperation("operation_id_unknown");
  const QString key = _completionKey(operationId);
  const std::shared_ptr<ArmCompletionBinding> binding = completionBindings_.find(key);
  // Only operations bound to this one owner can be waited for; an id without a binding is refused
  // in the same way.
  if (!binding || binding->owner != QLatin1String(kCustomEndEffectorOwner)) failOperation("completion_owner_mismatch");
  _checkCompletionBinding(key, binding);
  ArmOperationWaitOptions options;
  // SUCCEEDED alone does not end this wait; the stop must be confirmed too, within the stop
  // timeout.
  options.requireStopConfirmed = true;
  options.validateOwner = [this, key, binding]() { _checkCompletionBinding(key, binding); };
  // The count must be lowered on failure as well, hence the held error below. The shared pointer
  // keeps the binding alive even if it leaves completionBindings_ during the wait.
  ++binding->waiters;
  std::optional<ArmOperationStopResult> result;
  std::exception_ptr error;
  try {
    result = co_await _waitForOperation(std::move(operationId), kArmOperationStopTimeout.get(), std::move(options));
  } catch (...) {
    error = std::current_exception();
  }
  --binding->waiters;
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

void ArmCommandCoordinator::_checkCompletionBinding(const QString& key,
                                                    const std::shared_ptr<ArmCompletionBinding>& binding) const {
  const QString owner = QString::fromLatin1(kCustomEndEffectorOwner);
  // Tested first, so a released owner hears of a cancelled command even when the binding has
  // changed as well.
  if (_ownerGeneration(owner) != binding->ownerGeneration) failOperation("motion_command_cancelled");
  // Compares the binding object itself, so a new binding stored under the same key does not pass
  // for the one the wait began with.
  if (completionBindings_.find(key) != binding || binding->owner != owner ||
      binding->session != session_ || binding->runtimeGeneration != runtimeGeneration_) {
    failOperation("completion_owner_mismatch");
  }
}

// ---------------------------------------------------------------------------------------------
// Small operations

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::cancelOperation(ordered_json operationId, QString owner) {
  // Nothing here marks the tracked operation as cancelled or follows it to its stop;
  // cancelActiveOperation does both.
  return send(ordered_json{{"type", "cancel_operation"}, {"operation_id", std::move(operationId)}}, std::move(owner));
}

void ArmCommandCoordinator::submit(ordered_json command, QString owner) {
  platform::detach(dropOutcome(send(std::move(command), std::move(owner))), QStringLiteral("arm command"));
}

bool ArmCommandCoordinator::isCurrentMotionTarget(const ordered_json& operationId) const {
  if (!currentMotionOperationId_ || !operationId.is_object()) return false;
  const ordered_json& current = *currentMotionOperationId_;
  // Only these two members decide, and both are needed: sequence 7 of one runtime is not sequence
  // 7 of another. Further members of the ids are ignored, and a missing one means no match.
  for (const char* key : {"runtime_id", "sequence"}) {
    const auto mine = current.find(key);
    const auto theirs = operationId.find(key);
    if (mine == current.end() || theirs == operationId.end() || !platform::jsonEquals(*mine, *theirs)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Time anchors of discrete targets

ordered_json ArmCommandCoordinator::freezeTargetAnchor() const {
  std::optional<QString> anchorId = anchorId_;
  if (!anchorId && useConnectionAnchor_) anchorId = connection_.anchorId;
  // Zero stands for no validity of its own and falls back to the one of the connection.
  const std::int64_t validity = anchorValidForNs_ != 0 ? anchorValidForNs_ : connection_.validForNs;
  const std::int64_t lifetime = connection_.discreteTargetTtlNs;
  if (anchorId && !anchorId->isEmpty() && lifetime > 0) {
    // The anchor must be valid for at least the whole lifetime of a target, and the target gets
    // that lifetime, not the anchor's longer validity. With a lifetime of 500, a validity of 800
    // yields 500, while 300 fails as expired.
    if (validity > 0 && validity >= lifetime) {
      return ordered_json{{"anchor_id", platform::toJsonString(*anchorId)}, {"valid_for_ns", lifetime}};
    }
    failOperation("device_time_anchor_expired");
  }
  // Reached without an anchor id, with an empty one, or with a lifetime that is not positive.
  failOperation("target_ttl_unadvertised");
}

ordered_json ArmCommandCoordinator::_freezeDiscreteTarget(ordered_json command) const {
  const QString type = _commandType(command);
  const bool discrete = type == QLatin1String("move_once") || type == QLatin1String("set_gripper_torque") ||
                        type == QLatin1String("set_gripper") || type == QLatin1String("set_screwdriver");
  // Switching something off needs no anchor, so it is not held up by one that is expired or
  // absent.
  if (!discrete || _commandSwitchesOff(command)) return command;
  // An anchor frozen earlier is kept, so passing a command through here again does not change it.
  if (command.contains("_frozen_anchor_id")) return command;
  const ordered_json anchor = freezeTargetAnchor();
  command["_frozen_anchor_id"] = anchor["anchor_id"];
  command["_frozen_valid_for_ns"] = anchor["valid_for_ns"];
  return command;
}

// ---------------------------------------------------------------------------------------------
// Sequences

std::chrono::milliseconds ArmCommandCoordinator::moveWaitLimit(const ordered_json& command,
                                                               std::optional<std::chrono::milliseconds> floor) const {
  std::optional<ArmJointPositions> joints;
  // Without a state frame the joints stay empty, and armMoveWaitLimit has to work without a
  // starting position.
  if (lastStateFrame_ && lastStateFrame_->isState()) joints = armJointPositionsOf(lastStateFrame_->map());
  return armMoveWaitLimit(command, joints, connection_.cartesianLimits, floor);
}

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::sendSequenceAndWait(std::vector<ordered_json> commands,
                                                                         QString owner,
                                                                         ArmStateCompletionTarget completionTarget,
                                                                         std::chrono::milliseconds timeout) {
  const auto self = shared_from_this();
  // One revision serves the whole sequence; it is passed along with each command.
  const std::int64_t revision = _takeRevision();
  if (activeTerminalOperation_) failOperation("motion_busy");
  if (commands.empty()) failOperation("empty_command_sequence");
  // The whole list is checked before anything is sent: an invalid third command must not be found
  // after the first two have moved the arm.
  for (const ordered_json& command : commands) _validateCommandOrThrow(command);
  std::vector<ordered_json> frozen;
  frozen.reserve(commands.size());
  for (const ordered_json& command : commands) frozen.push_back(_freezeDiscreteTarget(command));
  _validateCompletionTarget(completionTarget);
  _validateCompletionTimeout(timeout);
  co_return co_await _runSequence(std::move(frozen), std::move(owner), revision, timeout);
}

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::_runSequence(std::vector<ordered_json> commands, QString owner,
                                                                  std::int64_t revision,
                                                                  std::chrono::milliseconds timeout) {
  const auto self = shared_from_this();
  const std::int64_t ownerGeneration = _takeOwnerGeneration(owner);
  const std::int64_t runtimeGeneration = runtimeGeneration_;
  try {
    std::optional<ArmCommandResult> last;
    bool lastTerminal = false;
    for (ordered_json& command : commands) {
      // Checked before each command, so releasing the owner between two of them keeps the rest
      // from being sent.
      _throwIfOwnerCancelled(owner, ownerGeneration);
      // The type is read here, and the limit computed below, before the command is moved away.
      lastTerminal = _requiresTerminalCompletion(_commandType(command));
      if (lastTerminal) {
        // A move waits at least what it needs from where the arm stands when it is sent.
        const std::chrono::milliseconds limit =
            _commandType(command) == QLatin1String("move_once") ? moveWaitLimit(command, timeout) : timeout;
        // Returns only when the operation has ended, so the next command starts after it. The
        // other branch goes on without following the operation to its end.
        last = co_await _sendTerminalCommand(false, std::move(command), revision, owner, ownerGeneration,
                                             runtimeGeneration, limit);
      } else {
        last = co_await _sendImpl(false, std::move(command), revision, owner, ownerGeneration, runtimeGeneration);
      }
    }
    // Dereferencing last relies on sendSequenceAndWait having refused an empty list.
    if (!last->operationId || !last->operationId->is_object()) failOperation("operation_id_unknown");
    // A terminal last command has already been followed to its end; any other still needs this
    // wait before the sequence counts as done.
    if (!lastTerminal) co_await _waitForOperation(*last->operationId, timeout, ArmOperationWaitOptions{});
    co_return std::move(*last);
  } catch (...) {
    _rethrowCommandError(std::current_exception(), revision);
  }
}

}  // namespace core
