// The coordinator's side of streaming target input: the send path of target sessions and the
// report of a refused input that a page caught.

#include "core/services/arm_command/arm_command_coordinator.h"

namespace core {

using platform::ordered_json;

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
  ArmCommandResult result =
      co_await _sendImpl(false, std::move(frozen), revision, owner, ownerGeneration, runtimeGeneration_);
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
