/*
 * Lets a state frame through only when it belongs to the expected session and its sequence is
 * above the last one accepted. The two accept overloads draw the same members from a JSON tree or
 * a decoded link frame into an Identity, and decide judges both, so the rules stand in one place.
 * The last accepted sequence is the only state that changes, and both overloads share it.
 */
#include "core/services/arm_command/arm_state_session_guard.h"

#include "core/communication/robot_state_frame.h"
#include "platform/text/json.h"

#include <limits>

namespace core {

namespace {

// The view points into the frame's own string, so it holds only while the frame lives unchanged;
// accept uses it up before returning. A missing member and one that is not text both give nullopt.
std::optional<std::string_view> frameTextOf(const platform::ordered_json& frame, const char* key) {
  const auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::string_view> frameTextOf(const RobotStateFrame& frame, const char* key) {
  const platform::FastJsonValue value = frame.member(key);
  if (!value.isString()) return std::nullopt;
  return value.string();
}

ArmStateFrameDecision refused(const char* reason) { return {false, QString::fromLatin1(reason)}; }

}  // namespace

ArmStateSessionGuard::ArmStateSessionGuard(const QString& expectedSerial, const QString& expectedBridgeConnectionId,
                                           const QString& stateEpoch, std::int64_t stateSeq)
    : expectedSerial_(expectedSerial.toStdString()),
      expectedBridgeConnectionId_(expectedBridgeConnectionId.toStdString()),
      stateEpochUtf8_(stateEpoch.toStdString()),
      stateEpoch_(stateEpoch),
      stateSeq_(stateSeq) {}

ArmStateFrameDecision ArmStateSessionGuard::accept(const platform::ordered_json& frame) {
  Identity identity;
  // When this is false the rest of Identity keeps its defaults, and decide refuses the frame at
  // its first check.
  identity.isObject = frame.is_object();
  if (identity.isObject) {
    identity.type = frameTextOf(frame, "type");
    identity.serial = frameTextOf(frame, "serial_number");
    identity.bridge = frameTextOf(frame, "bridge_connection_id");
    identity.epoch = frameTextOf(frame, "state_epoch");
    const auto seq = frame.find("state_seq");
    if (seq != frame.end() && platform::isInteger(*seq)) {
      identity.seqIsInteger = true;
      if (seq->is_number_unsigned()) {
        const auto unsignedValue = seq->get<std::uint64_t>();
        // Has to be tested before the cast below: 9223372036854775808 is one past the signed
        // maximum and would turn negative. The flag makes decide refuse the frame without looking
        // at seq.
        identity.seqTooLarge = unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        identity.seq = static_cast<std::int64_t>(unsignedValue);
      } else {
        identity.seq = seq->get<std::int64_t>();
      }
    }
  }
  return decide(identity);
}

ArmStateFrameDecision ArmStateSessionGuard::accept(const RobotStateFrame& frame) {
  Identity identity;
  identity.isObject = frame.isState();
  if (identity.isObject) {
    identity.type = frameTextOf(frame, "type");
    identity.serial = frameTextOf(frame, "serial_number");
    identity.bridge = frameTextOf(frame, "bridge_connection_id");
    identity.epoch = frameTextOf(frame, "state_epoch");
    const platform::FastJsonValue seq = frame.member("state_seq");
    if (seq.isInteger()) {
      identity.seqIsInteger = true;
      identity.seqTooLarge =
          seq.isUnsigned() && seq.uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      identity.seq = seq.int64();
    }
  }
  return decide(identity);
}

ArmStateFrameDecision ArmStateSessionGuard::decide(const Identity& frame) {
  // An empty optional never equals a string, so a frame lacking its type or serial is refused
  // here, even if the expected serial is an empty text. The bridge and epoch comparisons below
  // work the same way.
  if (!frame.isObject || frame.type != "full_arm_state" || frame.serial != expectedSerial_) {
    return refused("wrong_serial_or_state_type");
  }
  if (frame.bridge != expectedBridgeConnectionId_) return refused("bridge_connection_mismatch");
  if (frame.epoch != stateEpochUtf8_) return refused("state_epoch_mismatch");
  // Beyond 64 signed bits a sequence is still above any accepted so far, but cannot be kept.
  if (!frame.seqIsInteger || frame.seqTooLarge) return refused("state_sequence_not_increasing");
  // Gaps are allowed, repeats are not: after 41, a frame with 41 or 40 is refused and one with 45
  // is accepted, which then shuts out 42 to 44.
  if (frame.seq <= stateSeq_) return refused("state_sequence_not_increasing");
  // Reached only after the other checks, so a refused frame leaves the last accepted sequence as
  // it was.
  stateSeq_ = frame.seq;
  return {true, QStringLiteral("state_frame")};
}

}  // namespace core
