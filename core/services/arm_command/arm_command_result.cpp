/*
 * Turns a controller's JSON reply into an ArmCommandResult and sorts failure reasons into classes
 * by exact text. parseArmCommandResult settles the result type first, then checks the identifiers,
 * and only then fills the result, so a malformed reply yields an exception and no partial result.
 * ArmCommandException carries a reason with its context, and its predicates combine the reason
 * tables with the result type and the retained-target flag. Nothing here changes shared state; the
 * tables and the compiled pattern are constant.
 */
#include "core/services/arm_command/arm_command_result.h"

#include "platform/text/text_form.h"

#include <QRegularExpression>

#include <array>
#include <utility>

namespace core {

using platform::ordered_json;

namespace {

// The declared size must equal the number of entries: too few initializers would leave null
// pointers at the end, which contains() would read as empty text and match against an empty
// reason.
constexpr std::array<const char*, 6> kCandidateCancellations = {
    "superseded_by_tf_intent", "superseded_by_joint_intent", "request_cancelled",
    "candidate_expired",       "candidate_cancelled",        "command_revoked",
};

// Membership alone makes a failure a candidate rejection in isCandidateRejection, whatever its
// result type. Reasons that need further evidence are matched by the separate predicates below
// instead.
constexpr std::array<const char*, 42> kOrdinaryTargetRejections = {
    "api_deadline_expired",
    "time_anchor_expired",
    "time_anchor_not_current",
    "candidate_invalid",
    "candidate_capacity_exceeded",
    "ik_unreachable",
    "ik_unreachable_or_not_converged",
    "joint_limit_violation",
    "trajectory_infeasible",
    "tf_requires_dynamic",
    "tf_mode_invalid",
    "unsupported_tf_limit",
    "limits_contract_required",
    "limits_contract_mismatch",
    "tf_limits_capability_missing",
    "tf_limits_configuration_missing",
    "invalid_command_type",
    "invalid_command_payload",
    "invalid_joint_target",
    "joint_target_out_of_range",
    "target_out_of_limit",
    "joint_position_out_of_bounds",
    "position_out_of_bounds",
    "invalid_joint_mode",
    "invalid_pose_target",
    "pose_target_out_of_range",
    "invalid_pose_quaternion",
    "invalid_quaternion",
    "invalid_pose_mode",
    "relative_pose_must_be_resolved",
    "invalid_pose_plan_mode",
    "motion_limit_out_of_range",
    "invalid_end_effector_target",
    "invalid_completion_target",
    "invalid_completion_timeout",
    "invalid_target_tf",
    "max_vel_out_of_bounds",
    "max_acc_out_of_bounds",
    "max_jerk_out_of_bounds",
    "max_omega_out_of_bounds",
    "max_alpha_out_of_bounds",
    "max_beta_out_of_bounds",
};

// Compares whole texts, case included. An absent reason belongs to no set.
template <std::size_t N>
bool contains(const std::array<const char*, N>& set, const std::optional<QString>& reason) {
  if (!reason) return false;
  for (const char* entry : set) {
    if (*reason == QLatin1String(entry)) return true;
  }
  return false;
}

ArmCommandException invalidResult() { return ArmCommandException(QStringLiteral("invalid_command_result")); }

// Stricter than textOf: a number under the key fails here, while textOf would turn it into text.
bool isText(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// The value under `key` as text, or none when it is absent or null.
std::optional<QString> textOf(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return platform::textForm(*it);
}

}  // namespace

QString name(ArmCommandResultType type) {
  switch (type) {
    case ArmCommandResultType::accepted:
      return QStringLiteral("accepted");
    case ArmCommandResultType::rejected:
      return QStringLiteral("rejected");
    case ArmCommandResultType::completed:
      return QStringLiteral("completed");
    case ArmCommandResultType::failed:
      return QStringLiteral("failed");
  }
  // Reached only by a value outside the four enumerators.
  return QStringLiteral("accepted");
}

QString debugName(ArmCommandResultType type) { return QStringLiteral("ArmCommandResultType.") + name(type); }

// Searches through name(), so both directions share one spelling. Case matters: "ACCEPTED" gives
// none, which is why the parser maps the uppercase dispositions itself.
std::optional<ArmCommandResultType> armCommandResultTypeFromName(const QString& text) {
  for (const auto type : {ArmCommandResultType::accepted, ArmCommandResultType::rejected,
                          ArmCommandResultType::completed, ArmCommandResultType::failed}) {
    if (name(type) == text) return type;
  }
  return std::nullopt;
}

// An absent reason differs from an empty one, and operationId is compared as a whole JSON value.
bool ArmCommandResult::operator==(const ArmCommandResult& other) const {
  return requestId == other.requestId && type == other.type && epoch == other.epoch && seq == other.seq &&
         reason == other.reason && operationId == other.operationId;
}

// The base class is initialized before the members, so what() is built from the reason before the
// reason is moved into reason_.
ArmCommandException::ArmCommandException(QString reason, std::optional<ArmCommandResultType> resultType,
                                         std::optional<QString> requestId, std::optional<QString> sessionId,
                                         bool acceptedTargetRetained, std::optional<QString> deviceReason)
    : std::runtime_error(reason.toStdString()),
      reason_(std::move(reason)),
      resultType_(resultType),
      requestId_(std::move(requestId)),
      sessionId_(std::move(sessionId)),
      acceptedTargetRetained_(acceptedTargetRetained),
      deviceReason_(std::move(deviceReason)) {}

bool ArmCommandException::isCancellation() const { return isArmCandidateCancellation(reason_); }

// The evidence needed grows with the reason. An ordinary target reason suffices alone; a Cartesian
// pre-check reason also needs the type rejected; a mode handoff reason needs both that type and a
// retained target. For example, "NOT_ENABLED" with type rejected counts only if
// acceptedTargetRetained_ is true, and with type failed or no type it never counts.
bool ArmCommandException::isCandidateRejection() const {
  if (isOrdinaryArmTargetRejection(reason_)) return true;
  const bool rejected = resultType_ == ArmCommandResultType::rejected;
  if (rejected && _isCartesianPreflightRejection(reason_)) return true;
  if (_isModeHandoffRejection(reason_) && rejected) return acceptedTargetRetained_;
  return false;
}

bool ArmCommandException::preservesControl() const { return isCandidateRejection() || isCancellation(); }

// Returns a copy and leaves this exception as it was. Both arguments replace the stored values, so
// passing none clears a session id that was set earlier.
ArmCommandException ArmCommandException::withSession(std::optional<QString> sessionId,
                                                     bool acceptedTargetRetained) const {
  return ArmCommandException(reason_, resultType_, requestId_, std::move(sessionId), acceptedTargetRetained,
                             deviceReason_);
}

bool isArmCandidateCancellation(const std::optional<QString>& reason) {
  return contains(kCandidateCancellations, reason);
}

bool isOrdinaryArmTargetRejection(const std::optional<QString>& reason) {
  return contains(kOrdinaryTargetRejections, reason);
}

bool _isModeHandoffRejection(const std::optional<QString>& reason) {
  return reason == QStringLiteral("NOT_ENABLED") || reason == QStringLiteral("MODE_CHANGE_REQUIRES_STOP");
}

// Either reason is enough, since the restart may be named only by the device reason while the
// outer reason says something else.
bool isArmRuntimeRestart(const ArmCommandException& error) {
  const auto restart = [](const std::optional<QString>& reason) {
    return reason == QStringLiteral("runtime_restarted") || reason == QStringLiteral("runtime_mismatch");
  };
  return restart(error.reason()) || restart(error.deviceReason());
}

bool _isCartesianPreflightRejection(const std::optional<QString>& reason) {
  // The anchors demand the whole text, without even a trailing newline: "axis 6" matches, "axis 7"
  // and "axis 12" do not. Being static, the pattern is built once, on first use.
  static const QRegularExpression derivative(QStringLiteral(
      "\\Acartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis [1-6]\\z"));
  const QString text = reason.value_or(QString());
  return text == QStringLiteral("cartesian_preflight_step_budget_exceeded") || derivative.match(text).hasMatch();
}

ArmCommandResult parseArmCommandResult(const ordered_json& reply) {
  if (!reply.is_object()) throw invalidResult();
  std::optional<QString> resultText;
  const auto result = reply.find("result");
  // A non-null "result" takes precedence, even when its text is unknown: the reply is then refused
  // without looking at "disposition".
  if (result != reply.end() && !result->is_null()) {
    resultText = platform::textForm(*result);
  } else {
    const auto disposition = reply.find("disposition");
    if (disposition != reply.end() && *disposition == "ACCEPTED") resultText = QStringLiteral("accepted");
    if (disposition != reply.end() && *disposition == "REJECTED") resultText = QStringLiteral("rejected");
  }
  const std::optional<ArmCommandResultType> type =
      resultText ? armCommandResultTypeFromName(*resultText) : std::nullopt;
  if (!type) throw invalidResult();
  if (!isText(reply, "request_id")) throw invalidResult();
  // A session result may omit "runtime_id"; other replies must carry it as a string. The
  // contains() test comes first because indexing a const object needs the key to exist.
  const bool sessionResult = reply.contains("kind") && reply["kind"] == "session_result";
  if (!sessionResult && !isText(reply, "runtime_id")) throw invalidResult();

  std::optional<ordered_json> operationId;
  const auto op = reply.find("operation_id");
  if (op != reply.end() && !op->is_null()) {
    // Only an object is checked for its two string fields; an identifier of another JSON kind is
    // kept as it came.
    if (op->is_object() && (!isText(*op, "runtime_id") || !isText(*op, "sequence"))) throw invalidResult();
    operationId = *op;
  }

  // The top-level reason wins, and "error.code" is used only when it is absent or null. So
  // disposition "REJECTED" with error code "ik_unreachable" and no "reason" gives type rejected
  // and reason "ik_unreachable".
  std::optional<QString> reason = textOf(reply, "reason");
  if (!reason) {
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) reason = textOf(*error, "code");
  }

  ArmCommandResult out;
  out.requestId = platform::fromJsonString(reply["request_id"]);
  out.type = *type;
  // Missing counters do not invalidate a reply; a zero here can therefore mean that no value was
  // read.
  out.epoch = platform::optInt(reply, "epoch").value_or(0);
  out.seq = platform::optInt(reply, "seq").value_or(0);
  out.reason = std::move(reason);
  out.operationId = std::move(operationId);
  return out;
}

}  // namespace core
