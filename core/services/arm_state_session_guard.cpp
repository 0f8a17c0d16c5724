/*
 * Decides whether one state frame belongs to the arm session the guard was built for. accept()
 * compares the frame's texts with the expected ones, then asks for a rising sequence number, and
 * the first check that fails names the refusal. An accepted frame raises stateSeq_, the bound the
 * next frame has to pass.
 */
#include "core/services/arm_state_session_guard.h"

#include "platform/text/json.h"

#include <limits>

namespace core {

namespace {

// A missing key or a value that is not a string counts as a mismatch, so get_ref is reached only
// for a string and cannot throw a type error.
bool isText(const platform::ordered_json& frame, const char* key, const std::string& expected) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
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
  if (!frame.is_object() || !isText(frame, "type", "full_arm_state") || !isText(frame, "serial_number", expectedSerial_)) {
    return refused("wrong_serial_or_state_type");
  }
  if (!isText(frame, "bridge_connection_id", expectedBridgeConnectionId_)) return refused("bridge_connection_mismatch");
  if (!isText(frame, "state_epoch", stateEpochUtf8_)) return refused("state_epoch_mismatch");
  const auto seq = frame.find("state_seq");
  if (seq == frame.end() || !platform::isInteger(*seq)) return refused("state_sequence_not_increasing");
  std::int64_t value = 0;
  if (seq->is_number_unsigned()) {
    const auto unsignedValue = seq->get<std::uint64_t>();
    // Beyond 64 signed bits it is still above any sequence accepted so far, but cannot be kept.
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return refused("state_sequence_not_increasing");
    }
    value = static_cast<std::int64_t>(unsignedValue);
  } else {
    value = seq->get<std::int64_t>();
  }
  // With stateSeq_ at 7, frames numbered 5 or 7 are refused and 9 is accepted: gaps are allowed,
  // repeats are not. A refused frame leaves the bound as it was.
  if (value <= stateSeq_) return refused("state_sequence_not_increasing");
  stateSeq_ = value;
  return {true, QStringLiteral("state_frame")};
}

}  // namespace core
