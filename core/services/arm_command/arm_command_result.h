#pragma once

// What an arm command ends in: the controller's answer (ArmCommandResult) or a failure with a
// snake_case reason (ArmCommandException), and the classes of reasons that tell whether a refused
// command left the arm's earlier motion target in force.

#include "platform/text/json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace core {

enum class ArmCommandResultType { accepted, rejected, completed, failed };

// "accepted", "rejected", "completed", "failed": the wire text.
QString name(ArmCommandResultType type);
// "ArmCommandResultType.accepted" and so on.
QString debugName(ArmCommandResultType type);
// The member whose name equals `text` exactly, or none.
std::optional<ArmCommandResultType> armCommandResultTypeFromName(const QString& text);

struct ArmCommandResult {
  QString requestId;
  ArmCommandResultType type = ArmCommandResultType::accepted;
  std::int64_t epoch = 0;
  std::int64_t seq = 0;
  std::optional<QString> reason;
  // The reply's "operation_id" as received (none when absent or null).
  std::optional<platform::ordered_json> operationId;

  bool operator==(const ArmCommandResult& other) const;
};

// A failed arm command. Its text form (what()) is the reason.
class ArmCommandException : public std::runtime_error {
 public:
  explicit ArmCommandException(QString reason, std::optional<ArmCommandResultType> resultType = std::nullopt,
                               std::optional<QString> requestId = std::nullopt,
                               std::optional<QString> sessionId = std::nullopt, bool acceptedTargetRetained = false,
                               std::optional<QString> deviceReason = std::nullopt);

  const QString& reason() const { return reason_; }
  const std::optional<ArmCommandResultType>& resultType() const { return resultType_; }
  const std::optional<QString>& requestId() const { return requestId_; }
  // The empty text for failures that come from a controller reply or a rejected target input.
  const std::optional<QString>& sessionId() const { return sessionId_; }
  // The motion target accepted before this command is still in force on the arm.
  bool acceptedTargetRetained() const { return acceptedTargetRetained_; }
  // For a failed operation: the controller's reason for the failure.
  const std::optional<QString>& deviceReason() const { return deviceReason_; }

  // The controller dropped a candidate target before it took effect.
  bool isCancellation() const;
  // The command was refused before it took effect.
  bool isCandidateRejection() const;
  // A rejection or a cancellation: what the arm does under the earlier command goes on.
  bool preservesControl() const;

  ArmCommandException withSession(std::optional<QString> sessionId, bool acceptedTargetRetained) const;

 private:
  QString reason_;
  std::optional<ArmCommandResultType> resultType_;
  std::optional<QString> requestId_;
  std::optional<QString> sessionId_;
  bool acceptedTargetRetained_ = false;
  std::optional<QString> deviceReason_;
};

// One of the six reasons of a candidate target that the controller dropped.
bool isArmCandidateCancellation(const std::optional<QString>& reason);
// One of the 42 reasons of a target refused before it took effect.
bool isOrdinaryArmTargetRejection(const std::optional<QString>& reason);
// "NOT_ENABLED" or "MODE_CHANGE_REQUIRES_STOP".
bool _isModeHandoffRejection(const std::optional<QString>& reason);
// The Cartesian pre-check refused the path (step budget, or a joint-derivative jump at axis 1-6).
bool _isCartesianPreflightRejection(const std::optional<QString>& reason);

// The failure tells that the controller's runtime restarted under the command: the coordinator
// saw it ("runtime_restarted"), or the new runtime refused the old one's request
// ("runtime_mismatch", also as the device reason of a reply under the new runtime's id).
bool isArmRuntimeRestart(const ArmCommandException& error);

// Reads a reply map into a result; ArmCommandException "invalid_command_result" when it cannot.
ArmCommandResult parseArmCommandResult(const platform::ordered_json& reply);

}  // namespace core
