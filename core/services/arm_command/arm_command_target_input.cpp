// The coordinator's side of streaming target input: the send path of target sessions and the
// report of a refused input that a page caught.

#include "core/services/arm_command/arm_command_coordinator.h"

#include "core/services/arm_command/robot_state_listener.h"
#include "platform/async/clock.h"

namespace core {

using platform::ordered_json;

namespace {

bool targetLostWithTheLink(const QString& reason) {
  return reason == QLatin1String("transport_send_failed") || reason == QLatin1String("command_result_timeout") ||
         reason == QLatin1String("command_result_stream_closed") ||
         reason == QLatin1String("command_result_stream_error");
}

// A streamed target's failure as the operator must hear it while an earlier target may still
// drive the arm: the link failed before this target left (the send itself, or the session's
// resume: "motion_completion_unconfirmed"), or the arm's state frames stopped on the open link
// after the stream's own earlier target was accepted, so that this one was held back and nothing
// tells where the arm is ("motion_state_unconfirmed"). Without an earlier target in force, nothing
// that could move the arm left: the failure stays as it is.
std::exception_ptr asStreamFailure(std::exception_ptr error, bool earlierTargetActive, bool streamStalled) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& e) {
    if (earlierTargetActive && targetLostWithTheLink(e.reason())) {
      return std::make_exception_ptr(ArmCommandException(QStringLiteral("motion_completion_unconfirmed")));
    }
    if (earlierTargetActive && streamStalled && e.reason() == QLatin1String("arm_not_operational")) {
      return std::make_exception_ptr(ArmCommandException(QStringLiteral("motion_state_unconfirmed")));
    }
  } catch (...) {
  }
  return error;
}

}  // namespace

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::sendTarget(ordered_json command, QString owner,
                                                                bool streamTargetAccepted) {
  const auto self = shared_from_this();
  // These gates are the caller's business (a closed session, a page that waits): never reported.
  if (disposed_) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  if (quiescing_) throw ArmCommandException(QString::fromLatin1(_fenceReason()));
  if (activeTerminalOperation_) throw ArmCommandException(QStringLiteral("motion_busy"));
  if (_commandType(command) != QLatin1String("move_once")) {
    throw ArmCommandException(QStringLiteral("target_command_required"));
  }
  // A session's command keeps its own anchor.
  ordered_json frozen = _freezeDiscreteTarget(std::move(command));
  const std::int64_t ownerGeneration = _ownerGeneration(owner);
  const std::int64_t revision = _takeRevision();
  const std::int64_t runtimeGeneration = runtimeGeneration_;
  std::optional<ArmCommandResult> sent;
  std::exception_ptr error;
  try {
    sent = co_await serialChain_.run<ArmCommandResult>(
        [self, command = std::move(frozen), revision, owner, ownerGeneration, runtimeGeneration]() mutable {
          // Called once: the command moves on.
          return self->_dispatchChained(false, std::move(command), revision, owner, ownerGeneration,
                                        runtimeGeneration);
        });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    _rethrowCommandError(asStreamFailure(error, acceptedTargetActive_, streamTargetAccepted && _stateStale()), revision);
  }
  ArmCommandResult result = std::move(*sent);
  if (_ownerGeneration(owner) == ownerGeneration) {
    acceptedTargetActive_ = true;
    if (revision == commandRevision_) _notifyAccepted(result);
  }
  co_return result;
}

bool ArmCommandCoordinator::_stateStale() const {
  // The state listener calls an arm stale after the same time without frames; the coordinator
  // sees every frame of the link that the listener sees.
  if (!lastStateFrameAtMicros_) return true;
  const qint64 age = platform::clock().monotonicMicros() - *lastStateFrameAtMicros_;
  return age > std::chrono::duration_cast<std::chrono::microseconds>(kArmStateStaleAfter.get()).count();
}

void ArmCommandCoordinator::reportInputRejection(const ArmCommandException& error) {
  if (disposed_ || !error.isCandidateRejection()) return;
  // A result of an earlier command no longer counts as the newest.
  _takeRevision();
  _notifyFailure(
      ArmCommandException(error.reason(), error.resultType(), error.requestId(), QString(""), acceptedTargetActive_));
}

}  // namespace core
