#pragma once

// Waiting for an arm's protocol-v3 session to become operational on a freshly opened bridge
// link: a valid "session_hello" and then the first full state frame that belongs to it. The
// result is everything the handshake established; callers copy it into the arm's ArmConnection.

#include "platform/async/durations.h"
#include "platform/text/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace core {

class RobotCommunicator;

// How long the connect flow waits for an arm's session.
inline constexpr platform::NamedDuration kArmSessionConnectTimeout{"readiness.connect",
                                                                   std::chrono::milliseconds(15000)};
// How long a firmware-maintenance link waits for its session.
inline constexpr platform::NamedDuration kArmSessionMaintenanceTimeout{"readiness.maintenance",
                                                                       std::chrono::milliseconds(10000)};

// What an accepted hello and the first state frame of its session established.
struct ArmOperationalSession {
  QString connectionId;
  QString resource;  // trimmed
  QString stateEpoch;
  std::int64_t stateSeq = 0;
  QString runtimeId;  // empty when the hello has none
  QString eefName;    // empty when the hello has none
  QString anchorId;   // empty when the hello has no time anchor id
  std::int64_t deviceTAnchor = 0;
  std::int64_t validForNs = 0;
  std::int64_t discreteTargetTtlNs = 0;
  std::int64_t streamTargetTtlNs = 0;
  std::optional<QString> tfLimitsContract;
  // The six advertised Cartesian limits (parseCartesianMotionLimits), or an empty object.
  platform::ordered_json cartesianLimits = platform::ordered_json::object();
  std::optional<std::array<double, 6>> initialJointPositionsRad;

  bool operator==(const ArmOperationalSession& other) const;
};

// A failed wait. `reason` is why it ended ("state_sync_timeout", "state_stream_error",
// "state_stream_closed"); `lastReason` the last rejection seen before a time-out.
class ArmSessionReadinessException : public std::runtime_error {
 public:
  ArmSessionReadinessException(QString reason, std::optional<QString> lastReason, std::vector<int> invalidFeedbackJoints);

  const QString& reason() const { return reason_; }
  const std::optional<QString>& lastReason() const { return lastReason_; }
  const std::vector<int>& invalidFeedbackJoints() const { return invalidFeedbackJoints_; }

 private:
  QString reason_;
  std::optional<QString> lastReason_;
  std::vector<int> invalidFeedbackJoints_;
};

// Listens to `link`'s raw messages until a valid hello for `expectedSerial` (and
// `expectedResource`, when given) has been followed by a full state frame of its connection, or
// until `timeout`, an error or the end of the stream (ArmSessionReadinessException). A hello
// with a field of the wrong JSON type is refused whole and reported to the uncaught-error sink;
// the wait goes on. Start it on a fresh link before anything else listens to its messages. The
// wait never closes the link; on failure the caller does.
QCoro::Task<ArmOperationalSession> waitForOperationalArmSession(std::shared_ptr<RobotCommunicator> link,
                                                                std::optional<QString> expectedResource,
                                                                QString expectedSerial,
                                                                std::chrono::milliseconds timeout);

// The state object inside a "state_frame" wrapper, with the wrapper's non-empty
// "bridge_connection_id" / "bridge_session_id" texts copied over it; none for anything else.
std::optional<platform::ordered_json> decodeArmStateMessage(const QString& text);

// The "can_id"s (1..6, fractions truncated) of the "joints" entries whose "valid" is false, in
// order, repeats kept; empty when "joints" is not a list.
std::vector<int> invalidFeedbackJointIds(const platform::ordered_json& frame);

// The Chinese text of a failed wait for the connect dialog, with a second line about joints
// without feedback when there are any.
QString describeArmSessionReadinessError(const ArmSessionReadinessException& error);

// The Chinese text about joints without feedback: a broken link in the joint chain when the
// joints are exactly one joint and every joint after it, else the list of joints; empty for none.
QString describeInvalidFeedbackJoints(const std::vector<int>& jointIds);

// Rules the wait applies, exposed for tests.
//
// The first failing hello check: "unsupported_session_protocol", "session_serial_mismatch",
// "session_resource_missing", "session_resource_mismatch" or "invalid_session_id"; none when the
// hello passes.
std::optional<QString> _sessionHelloRejectionReason(const platform::ordered_json& hello,
                                                    const std::optional<QString>& expectedResource,
                                                    const QString& expectedSerial);
// A text of 1 to 256 UTF-16 units, not blank, without a control character (U+0000-U+001F, U+007F).
bool _isValidOpaqueIdentifier(const platform::ordered_json& value);
// The JSON object of a text that begins with "{"; none for anything else.
std::optional<platform::ordered_json> _decodeTextJson(const QString& text);

}  // namespace core
