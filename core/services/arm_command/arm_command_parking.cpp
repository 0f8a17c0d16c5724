// Bringing an arm into a known still state and proving it from the controller's own state frames:
// the stop before parking, the last command before a disconnect, stop-and-disable, and the
// maintenance reservation. Nothing here reports an arm stopped or disabled on the strength of a
// reply alone: every confirmation is a state frame newer than any frame seen when the wait began.

#include "core/services/arm_command/arm_command_coordinator.h"

#include "core/services/arm_command/robot_state_listener.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/first_of.h"
#include "platform/async/clock.h"
#include "platform/async/timer.h"
#include "platform/async/with_timeout.h"
#include "platform/text/text_form.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core {

using platform::ordered_json;

namespace {

[[noreturn]] void failParking(const char* reason) { throw ArmCommandException(QString::fromLatin1(reason)); }

const ordered_json* member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const ordered_json* mapMember(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

bool parkingFlagSet(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool isFalse(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

bool textIs(const ordered_json& object, const char* key, const QString& expected) {
  const ordered_json* value = member(object, key);
  return value != nullptr && value->is_string() && QString::fromStdString(value->get_ref<const std::string&>()) == expected;
}

bool equalsNumber(const ordered_json& object, const char* key, int expected) {
  const ordered_json* value = member(object, key);
  return value != nullptr && platform::jsonEquals(*value, ordered_json(expected));
}

// An integer "state_seq" above `lastSeen`.
bool sequenceAbove(const ordered_json& frame, std::int64_t lastSeen) {
  const ordered_json* seq = member(frame, "state_seq");
  if (seq == nullptr || !seq->is_number_integer()) return false;
  if (seq->is_number_unsigned()) {
    const auto value = seq->get<std::uint64_t>();
    return lastSeen < 0 || value > static_cast<std::uint64_t>(lastSeen);
  }
  return seq->get<std::int64_t>() > lastSeen;
}

// Six joints, each with valid feedback and a boolean "enable", whose "can_id" values are 1 to 6,
// each once.
bool jointsComplete(const ordered_json& frame) {
  const ordered_json* joints = member(frame, "joints");
  if (joints == nullptr || !joints->is_array() || joints->size() != 6) return false;
  bool seen[6] = {false, false, false, false, false, false};
  for (const ordered_json& joint : *joints) {
    if (!joint.is_object() || !parkingFlagSet(joint, "valid")) return false;
    const ordered_json* enable = member(joint, "enable");
    if (enable == nullptr || !enable->is_boolean()) return false;
    bool matched = false;
    for (int id = 1; id <= 6 && !matched; ++id) {
      if (equalsNumber(joint, "can_id", id)) {
        if (seen[id - 1]) return false;
        seen[id - 1] = true;
        matched = true;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// Every joint's "enable" is `enabled` (the frame counts, so each is a boolean).
bool everyJointEnabledIs(const ordered_json& frame, bool enabled) {
  const ordered_json* joints = member(frame, "joints");
  if (joints == nullptr || !joints->is_array() || joints->empty()) return false;
  return std::all_of(joints->begin(), joints->end(), [enabled](const ordered_json& joint) {
    return enabled ? parkingFlagSet(joint, "enable") : isFalse(joint, "enable");
  });
}

bool enabledStateIs(const ordered_json& frame, const char* expected) {
  const ordered_json* execution = mapMember(frame, "execution");
  return execution != nullptr && textIs(*execution, "enabled_state", QString::fromLatin1(expected));
}

bool isTerminalState(const QString& state) {
  return state == QLatin1String("SUCCEEDED") || state == QLatin1String("CANCELED") ||
         state == QLatin1String("FAILED") || state == QLatin1String("INTERRUPTED");
}

// The operation id of an entry of "operation"."activity" that is a map and active.
const ordered_json* activeEntryOperation(const ordered_json* activity, const char* entry) {
  if (activity == nullptr) return nullptr;
  const ordered_json* value = mapMember(*activity, entry);
  return value != nullptr && parkingFlagSet(*value, "active") ? member(*value, "operation_id") : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames and predicates

std::int64_t ArmCommandCoordinator::_lastSeenStateSeq() const {
  if (!lastStateFrame_) return -1;
  // Read in place: an unsigned sequence past 64 signed bits counts as the largest one.
  const platform::FastJsonValue seq = lastStateFrame_->member("state_seq");
  if (!seq.isInteger()) return -1;
  return platform::int64Of(seq).value_or(std::numeric_limits<std::int64_t>::max());
}

bool ArmCommandCoordinator::_shutdownFrameCounts(const ordered_json& frame, std::int64_t lastSeenSeq) const {
  if (!frame.is_object()) return false;
  if (!textIs(frame, "runtime_id", effectiveRuntimeId()) || !textIs(frame, "state_epoch", stateEpoch_) ||
      !textIs(frame, "bridge_connection_id", connection_.connectionId) || !sequenceAbove(frame, lastSeenSeq)) {
    return false;
  }
  const ordered_json* detail = mapMember(frame, "operational_detail");
  if (detail == nullptr || !parkingFlagSet(*detail, "feedback_fresh") || !parkingFlagSet(*detail, "all_feedback_valid")) return false;
  const ordered_json* age = member(frame, "feedback_age_ms");
  if (age == nullptr || !age->is_number() || !std::isfinite(age->get<double>()) || age->get<double>() < 0.0) {
    return false;
  }
  return jointsComplete(frame);
}

bool ArmCommandCoordinator::_shutdownStopConfirmed(const ordered_json& frame) {
  const ordered_json* execution = mapMember(frame, "execution");
  if (execution == nullptr || !textIs(*execution, "stop_state", QStringLiteral("CONFIRMED"))) return false;
  if (const ordered_json* operation = mapMember(frame, "operation")) {
    if (parkingFlagSet(*operation, "active") || parkingFlagSet(*operation, "active_operation")) return false;
    if (const ordered_json* activity = mapMember(*operation, "activity")) {
      for (const char* entry : {"arm", "end_effector"}) {
        const ordered_json* value = mapMember(*activity, entry);
        if (value != nullptr && parkingFlagSet(*value, "active")) return false;
      }
    }
  }
  return true;
}

bool ArmCommandCoordinator::_shutdownEndEffectorDisabled(const ordered_json& frame) {
  const ordered_json* effector = mapMember(frame, "end_effector");
  if (effector == nullptr || equalsNumber(*effector, "can_id", 0) || textIs(*effector, "type", QStringLiteral("none"))) {
    return true;
  }
  return parkingFlagSet(*effector, "valid") && isFalse(*effector, "enable");
}

bool ArmCommandCoordinator::_shutdownDisabled(const ordered_json& frame) {
  return _shutdownStopConfirmed(frame) && everyJointEnabledIs(frame, false) && _shutdownEndEffectorDisabled(frame) &&
         enabledStateIs(frame, "DISABLED");
}

bool ArmCommandCoordinator::_maintenanceIdle(const ordered_json& frame) {
  const ordered_json* driver = mapMember(frame, "driver");
  if (driver == nullptr || !equalsNumber(*driver, "active_fault_flags", 0)) failParking("maintenance_fault_or_unknown");
  const ordered_json* operation = mapMember(frame, "operation");
  if (operation == nullptr || !isFalse(*operation, "active") || !_shutdownStopConfirmed(frame)) {
    failParking("maintenance_runtime_not_idle");
  }
  return true;
}

void ArmCommandCoordinator::_checkShutdownCoordinator(std::int64_t runtimeGeneration) const {
  if (disposed_) failParking("coordinator_disposed");
  if (maintenanceSession_ && (needsResume_ || session_ != maintenanceSession_)) failParking("maintenance_ownership_lost");
  if (runtimeGeneration_ != runtimeGeneration) failParking("runtime_restarted");
}

void ArmCommandCoordinator::_recordShutdown(const QString& phase, std::exception_ptr error,
                                            const ordered_json* state) const {
  GuiDiagnostics::recordCurrent(QStringLiteral("shutdown"), [&] {
    ordered_json data = ordered_json::object();
    data["phase"] = platform::toJsonString(phase);
    data["serial"] = platform::toJsonString(connection_.serial);
    data["resource"] = platform::toJsonString(connection_.resource);
    data["runtime_id"] = platform::toJsonString(effectiveRuntimeId());
    if (state != nullptr) {
      const ordered_json* seq = member(*state, "state_seq");
      const ordered_json* execution = member(*state, "execution");
      data["state_seq"] = seq != nullptr ? *seq : ordered_json();
      data["execution"] = execution != nullptr ? *execution : ordered_json();
    }
    if (error) data["error"] = platform::toJsonString(platform::errorText(error));
    return data;
  });
}

// ---------------------------------------------------------------------------------------------
// Waiting for a fresh state frame

QCoro::Task<ordered_json> ArmCommandCoordinator::_waitForShutdownState(
    std::function<bool(const ordered_json&)> predicate, std::int64_t lastSeenSeq, std::int64_t runtimeGeneration,
    std::chrono::milliseconds timeout, bool whileFresh) {
  const auto self = shared_from_this();
  // The waiter resumes after the frame's delivery has ended, never inside it.
  auto shot = std::make_shared<platform::OneShot<ordered_json>>("a confirming state frame", platform::Resume::NextTurn);
  std::weak_ptr<platform::OneShot<ordered_json>> weakShot = shot;
  // Whether a frame that counts came at all (one that did not show what was waited for).
  auto counted = std::make_shared<bool>(false);
  // The subscription belongs to the shot, which this frame holds together with the coordinator.
  shot->addSubscription(stateFrames_.listen(
      [this, weakShot, counted, predicate = std::move(predicate), lastSeenSeq, runtimeGeneration](const ordered_json& frame) {
        const auto waiting = weakShot.lock();
        if (!waiting || waiting->isDone()) return;
        try {
          _checkShutdownCoordinator(runtimeGeneration);
          if (!_shutdownFrameCounts(frame, lastSeenSeq)) return;
          *counted = true;
          if (predicate(frame)) waiting->complete(frame);
        } catch (...) {
          waiting->fail(std::current_exception());
        }
      },
      [weakShot]() {
        if (const auto waiting = weakShot.lock()) {
          waiting->fail(std::make_exception_ptr(ArmCommandException(QStringLiteral("coordinator_disposed"))));
        }
      }));
  // A frame that will not come is not waited for: the wait ends once the arm's state is stale.
  // A check that runs late found the loop held, with frames that may still wait in its queue: it
  // judges nothing and the next one does.
  // (An arm that has sent no frame yet counts as stale once the wait has gone without one for
  // the stale limit.)
  platform::Timer staleCheck;
  if (whileFresh) {
    const qint64 interval = std::chrono::duration_cast<std::chrono::microseconds>(kArmOperationPollInterval.get()).count();
    const qint64 startedAt = platform::clock().monotonicMicros();
    auto checkedAt = std::make_shared<qint64>(startedAt);
    staleCheck.startPeriodic(kArmOperationPollInterval.get(), [this, weakShot, checkedAt, interval, startedAt] {
      const qint64 now = platform::clock().monotonicMicros();
      const bool late = now - *checkedAt > 2 * interval;
      *checkedAt = now;
      const auto waiting = weakShot.lock();
      if (late || !waiting || waiting->isDone()) return;
      const bool lost =
          transportLost_ ||
          (lastStateFrameAtMicros_ ? _stateStale()
                                   : now - startedAt > std::chrono::duration_cast<std::chrono::microseconds>(
                                                           kArmStateStaleAfter.get())
                                                           .count());
      if (!lost) return;
      waiting->fail(std::make_exception_ptr(platform::TimeoutError(std::chrono::milliseconds(0), "a confirming state frame")));
    });
  }
  try {
    co_return co_await shot->wait(timeout);
  } catch (const platform::TimeoutError&) {
    // A time-out thrown out of the catch block below would be the original; build ours here.
  }
  // No fresh, complete frame of the arm came: what was confirmed of it before no longer holds.
  if (!*counted) _breakContinuity("state_unconfirmed");
  failParking("shutdown_feedback_unconfirmed");
}

// ---------------------------------------------------------------------------------------------
// Fencing and stopping

void ArmCommandCoordinator::_breakContinuity(const char* reason) {
  ++continuity_;
  continuityBreak_ = QString::fromLatin1(reason);
  // A stop confirmed before no longer holds.
  shutdownProgress_.stopConfirmed = false;
}

void ArmCommandCoordinator::_fenceShutdownInputs() {
  quiescing_ = true;
  shutdownDisabled_ = false;
  ++inputEpoch_;
  for (auto& [owner, generation] : ownerGenerations_) ++generation;
  if (activeTerminalOperation_) activeTerminalOperation_->cancelRequested = true;
  _recordShutdown(QStringLiteral("input_fenced"));
}

QCoro::Task<ordered_json> ArmCommandCoordinator::_shutdownOperationSnapshot(ordered_json operationId) {
  const auto self = shared_from_this();
  const QString runtimeId = effectiveRuntimeId();
  const QString requestId = _nextRequestId();
  const ordered_json request = _queryRequest(runtimeId, requestId, QStringLiteral("get_operation"),
                                             ordered_json{{"operation_id", std::move(operationId)}}, false);
  const ordered_json reply = co_await _sendRequest(requestId, request);
  if (!textIs(reply, "runtime_id", runtimeId) || !textIs(reply, "request_id", requestId)) {
    failParking("invalid_command_result_identity");
  }
  const ordered_json* snapshot = mapMember(reply, "snapshot");
  if (snapshot == nullptr || !textIs(*snapshot, "knowledge", QStringLiteral("KNOWN"))) failParking("operation_id_unknown");
  co_return *snapshot;
}

QCoro::Task<std::vector<ordered_json>> ArmCommandCoordinator::_cancelRunningOperations(
    std::vector<ordered_json> candidates, std::int64_t runtimeGeneration) {
  const auto self = shared_from_this();
  const QString owner = QString::fromLatin1(kShutdownOwner);
  std::vector<ordered_json> cancelled;
  std::exception_ptr firstError;
  for (const ordered_json& operationId : candidates) {
    _checkShutdownCoordinator(runtimeGeneration);
    // One operation that cannot be asked about or cancelled does not spare the others.
    try {
      const ordered_json snapshot = co_await _shutdownOperationSnapshot(operationId);
      const ordered_json* state = member(snapshot, "state");
      if (state != nullptr && !state->is_null() && isTerminalState(platform::textForm(*state))) continue;
      co_await _sendImpl(true, ordered_json{{"type", "cancel_operation"}, {"operation_id", operationId}},
                         _takeRevision(), owner, _takeOwnerGeneration(owner), runtimeGeneration);
      cancelled.push_back(operationId);
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
  co_return cancelled;
}

QCoro::Task<bool> ArmCommandCoordinator::_cancelAndAwaitStops(std::vector<ordered_json> running, std::int64_t generation,
                                                              std::function<std::chrono::milliseconds()> left) {
  const std::vector<ordered_json> cancelled = co_await _cancelRunningOperations(std::move(running), generation);
  for (const ordered_json& operationId : cancelled) {
    ArmOperationWaitOptions options;
    options.acceptCanceled = true;
    options.acceptTerminalFailure = true;
    options.requireStopConfirmed = true;
    options.validateOwner = [this, generation]() { _checkShutdownCoordinator(generation); };
    if (left() <= std::chrono::milliseconds::zero()) co_return false;
    co_await _waitForOperation(operationId, left(), std::move(options));
  }
  co_return true;
}

QCoro::Task<ordered_json> ArmCommandCoordinator::_stopAndConfirm(std::chrono::milliseconds limit) {
  const auto self = shared_from_this();
  const std::int64_t generation = runtimeGeneration_;
  const platform::Stopwatch elapsed;
  const auto left = [&]() {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed.elapsed());
    return std::max(limit - spent, std::chrono::milliseconds::zero());
  };
  // Commands already on their way are dispatched (or fail) first, so that what they started is
  // known; what was still queued behind the fence never goes.
  co_await _serialIdle();
  _checkShutdownCoordinator(generation);

  // A fresh frame tells what runs now; an arm whose state is stale (or goes stale) is not waited
  // for: what runs is taken from what is known (the latest accepted operations, the last frame).
  std::optional<ordered_json> first;
  std::exception_ptr unconfirmed;
  try {
    first = co_await _waitForShutdownState([](const ordered_json&) { return true; }, _lastSeenStateSeq(), generation,
                                           left(), true);
    if (maintenanceSession_) {
      _checkShutdownCoordinator(generation);
      _maintenanceIdle(*first);
    }
  } catch (...) {
    unconfirmed = std::current_exception();
  }
  if (!first && lastStateFrame_) first = lastStateFrame_->map();

  std::vector<std::pair<QString, ordered_json>> candidates;
  const auto take = [&candidates](const ordered_json* operationId) {
    if (operationId == nullptr || !_validOperationId(*operationId)) return;
    const QString key = _completionKey(*operationId);
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&key](const auto& candidate) { return candidate.first == key; });
    if (!known) candidates.emplace_back(key, *operationId);
  };
  for (const auto& [resource, operationId] : latestOperations_) {
    if (session_ && _validOperationId(operationId) &&
        _hasTerminalKey(_motionTerminalKey(operationId, session_->sessionId))) {
      continue;
    }
    take(&operationId);
  }
  if (const ordered_json* operation = first ? mapMember(*first, "operation") : nullptr) {
    const ordered_json* activity = mapMember(*operation, "activity");
    take(activeEntryOperation(activity, "arm"));
    take(activeEntryOperation(activity, "end_effector"));
    if (parkingFlagSet(*operation, "active") || parkingFlagSet(*operation, "active_operation")) take(member(*operation, "operation_id"));
  }
  std::vector<ordered_json> running;
  for (auto& candidate : candidates) running.push_back(std::move(candidate.second));

  if (unconfirmed) {
    // Nothing can be confirmed, yet what is known to run is still commanded to stop (not once the
    // coordinator is gone, its maintenance session lost or its runtime changed), and the
    // controller's own word that it stopped is asked for within what is left of the limit.
    bool stillOurs = true;
    try {
      _checkShutdownCoordinator(generation);
    } catch (const ArmCommandException&) {
      stillOurs = false;
    }
    if (stillOurs) {
      try {
        co_await _cancelAndAwaitStops(std::move(running), generation, left);
      } catch (...) {
        // The stop fails with the reason it could not be confirmed.
      }
    }
    std::rethrow_exception(unconfirmed);
  }

  // The controller's own word that each cancelled operation has stopped (its replies need no
  // state frame), then a fresh frame that shows the stop.
  if (!co_await _cancelAndAwaitStops(std::move(running), generation, left)) failParking("motion_completion_timeout");

  const bool maintenance = maintenanceSession_ != nullptr;
  const ordered_json confirmed = co_await _waitForShutdownState(
      [maintenance](const ordered_json& frame) {
        return maintenance ? _maintenanceIdle(frame) : _shutdownStopConfirmed(frame);
      },
      _lastSeenStateSeq(), generation, left(), true);
  _recordShutdown(QStringLiteral("stop_confirmed"), nullptr, &confirmed);
  _checkShutdownCoordinator(generation);
  co_return confirmed;
}

QCoro::Task<bool> ArmCommandCoordinator::stopForParking() {
  const auto self = shared_from_this();
  if (disposed_) failParking("coordinator_disposed");
  // An arm whose stop-and-disable is pending is its owner's: it is not moved again.
  if (stopRequest_) failParking("stop_disable_pending");
  _fenceShutdownInputs();
  shutdownProgress_ = {};
  parkStoppedAt_ = stopRequestCount_;
  const ordered_json confirmed = co_await _stopAndConfirm(kArmShutdownStateTimeout.get());
  bool enabled = false;
  if (everyJointEnabledIs(confirmed, true)) {
    enabled = true;
  } else if (!everyJointEnabledIs(confirmed, false)) {
    failParking("shutdown_feedback_unconfirmed");
  }
  latestOperations_.clear();
  activeTerminalOperation_.reset();
  currentMotionOperationId_.reset();
  acceptedTargetActive_ = false;
  co_return enabled;
}

// ---------------------------------------------------------------------------------------------
// The last command before a disconnect

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::parkAndQuiesce(ordered_json command,
                                                                    std::chrono::milliseconds timeout) {
  const auto self = shared_from_this();
  // Refusals before anything is sent are not reported.
  _validateCommandOrThrow(_withoutPrivateKeys(command));
  if (activeTerminalOperation_) failParking("motion_busy");
  if (stopRequest_ || (parkStoppedAt_ && *parkStoppedAt_ != stopRequestCount_)) failParking("stop_disable_pending");
  ordered_json frozen = _freezeDiscreteTarget(command);
  quiescing_ = true;

  const QString owner = QString::fromLatin1(kDisconnectOwner);
  // Entered as a known owner: a later fence cancels this command while it is still queued.
  const std::int64_t ownerGeneration = _takeOwnerGeneration(owner);
  const std::int64_t generation = runtimeGeneration_;
  const std::int64_t revision = _takeRevision();
  const bool terminal = _requiresTerminalCompletion(_commandType(frozen));
  std::optional<ArmCommandResult> result;
  std::exception_ptr error;
  std::shared_ptr<ArmTerminalOperation> operation;
  try {
    if (terminal) {
      // The tracked operation exists once the call has returned (the task runs up to its first wait).
      QCoro::Task<ArmCommandResult> sending =
          _sendTerminalCommand(true, std::move(frozen), revision, owner, ownerGeneration, generation, timeout);
      operation = activeTerminalOperation_;
      result = co_await std::move(sending);
    } else {
      result = co_await _sendImpl(true, std::move(frozen), revision, owner, ownerGeneration, generation);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return std::move(*result);
  // Whether the send path has reported this command's failure (a failed cancel below reports
  // its own under another revision).
  const bool reported = reportedRevision_ == revision;

  // An accepted motion whose end was not seen (its limit passed, a poll failed) may still run:
  // command its stop before telling the caller. Not over a link known lost: a send there would
  // only cost the session that a new link can resume.
  if (operation && operation->operationId && !operation->terminalReached && !disposed_ && !transportLost_ &&
      runtimeGeneration_ == operation->runtimeGeneration) {
    const QString shutdown = QString::fromLatin1(kShutdownOwner);
    try {
      co_await _sendImpl(true, ordered_json{{"type", "cancel_operation"}, {"operation_id", *operation->operationId}},
                         _takeRevision(), shutdown, _takeOwnerGeneration(shutdown), operation->runtimeGeneration);
    } catch (const ArmCommandException&) {
      // Reported by the send path; the caller hears the park's own failure.
    }
  }
  // A failure the send path has already reported for this command is not reported again.
  if (reported) std::rethrow_exception(error);
  _rethrowCommandError(error);
}

// ---------------------------------------------------------------------------------------------
// Maintenance

QCoro::Task<void> ArmCommandCoordinator::reserveForMaintenance() {
  const auto self = shared_from_this();
  const std::int64_t generation = runtimeGeneration_;
  if (disposed_) failParking("coordinator_disposed");
  if (maintenanceSession_ && (needsResume_ || session_ != maintenanceSession_)) failParking("maintenance_ownership_lost");
  if (stopRequest_) failParking("stop_disable_pending");
  quiescing_ = true;
  ++inputEpoch_;

  const std::chrono::milliseconds budget = kArmMaintenanceReserveBudget.get();
  const platform::Stopwatch elapsed;
  const auto left = [&]() {
    const auto remaining = budget - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed.elapsed());
    if (remaining <= std::chrono::milliseconds::zero()) failParking("maintenance_feedback_unconfirmed");
    return remaining;
  };
  const auto idle = [](const ordered_json& frame) { return _maintenanceIdle(frame); };

  // A queue that does not drain in time fails with the plain time-out.
  co_await platform::withTimeout(_serialIdle(), left(), "the command queue to drain");
  co_await _waitForShutdownState(idle, _lastSeenStateSeq(), generation, left());
  maintenanceSession_ = co_await _ensureSession(QString::fromLatin1(kMaintenanceOwner));
  _checkShutdownCoordinator(generation);
  co_await _waitForShutdownState(idle, _lastSeenStateSeq(), generation, left());
}

QCoro::Task<void> ArmCommandCoordinator::confirmMaintenanceDisabled() {
  const auto self = shared_from_this();
  if (!maintenanceSession_ || !shutdownDisabled_) failParking("maintenance_disable_unconfirmed");
  const std::int64_t generation = runtimeGeneration_;
  if (disposed_) failParking("coordinator_disposed");
  if (needsResume_ || session_ != maintenanceSession_) failParking("maintenance_ownership_lost");
  co_await _waitForShutdownState(
      [](const ordered_json& frame) {
        return _maintenanceIdle(frame) && everyJointEnabledIs(frame, false) && _shutdownEndEffectorDisabled(frame) &&
               enabledStateIs(frame, "DISABLED");
      },
      _lastSeenStateSeq(), generation, kArmShutdownStateTimeout.get());
  _checkShutdownCoordinator(generation);
}

}  // namespace core
