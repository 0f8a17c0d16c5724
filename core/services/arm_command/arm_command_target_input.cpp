// The coordinator's side of streaming target input: the send path of target sessions and the
// report of a refused input that a page caught.

#include "core/services/arm_command/arm_command_coordinator.h"

namespace core {

using platform::ordered_json;

namespace {

bool targetLostWithTheLink(const QString& reason) {
  return reason == QLatin1String("transport_send_failed") || reason == QLatin1String("command_result_timeout") ||
         reason == QLatin1String("command_result_stream_closed") ||
         reason == QLatin1String("command_result_stream_error");
}

// A streamed target's failure as the operator must hear it: the link failed before this target
// left (the send itself, or the session's resume) while an earlier target of the stream may
// still drive the arm ("motion_completion_unconfirmed").
std::exception_ptr asStreamFailure(std::exception_ptr error, bool earlierTargetActive) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& e) {
    if (earlierTargetActive && targetLostWithTheLink(e.reason())) {
      return std::make_exception_ptr(ArmCommandException(QStringLiteral("motion_completion_unconfirmed")));
    }
  } catch (...) {
  }
  return error;
}

}  // namespace

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::sendTarget(ordered_json command, QString owner) {
  const auto self = shared_from_this();
  // These gates are the caller's business (a closed session, a page that waits): never reported.
  if (disposed_) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  if (quiescing_) throw ArmCommandException(QStringLiteral("arm_quiescing"));
  if (activeTerminalOperation_) throw ArmCommandException(QStringLiteral("motion_busy"));
  if (_commandType(command) != QLatin1String("move_once")) {
    throw ArmCommandException(QStringLiteral("target_command_required"));
  }
  ordered_json frozen = _freezeDiscreteTarget(command);  // a session's command keeps its own anchor
  const std::int64_t ownerGeneration = _ownerGeneration(owner);
  const std::int64_t revision = _takeRevision();
  const std::int64_t runtimeGeneration = runtimeGeneration_;
  std::optional<ArmCommandResult> sent;
  std::exception_ptr error;
  try {
    sent = co_await serialChain_.run<ArmCommandResult>(
        [self, command = std::move(frozen), revision, owner, ownerGeneration, runtimeGeneration]() {
          return self->_dispatchChained(false, command, revision, owner, ownerGeneration, runtimeGeneration);
        });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) _rethrowCommandError(asStreamFailure(error, acceptedTargetActive_), revision);
  ArmCommandResult result = std::move(*sent);
  if (_ownerGeneration(owner) == ownerGeneration) {
    acceptedTargetActive_ = true;
    if (revision == commandRevision_) _notifyAccepted(result);
  }
  co_return result;
}

void ArmCommandCoordinator::reportInputRejection(const ArmCommandException& error) {
  if (disposed_ || !error.isCandidateRejection()) return;
  // A result of an earlier command no longer counts as the newest.
  _takeRevision();
  _notifyFailure(
      ArmCommandException(error.reason(), error.resultType(), error.requestId(), QString(""), acceptedTargetActive_));
}

}  // namespace core
