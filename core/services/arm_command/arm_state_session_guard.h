#pragma once

// Accepts only the state frames of an arm's current session, in increasing order: the expected
// serial and bridge connection, the session's state epoch, and a sequence above the last one
// accepted.

#include "platform/text/json_fwd.h"

#include <optional>
#include <string_view>

#include <QString>

#include <cstdint>
#include <string>

namespace core {

class RobotStateFrame;

struct ArmStateFrameDecision {
  bool accepted = false;
  QString reason;  // "state_frame" when accepted
  bool operator==(const ArmStateFrameDecision&) const = default;
};

class ArmStateSessionGuard {
 public:
  ArmStateSessionGuard(const QString& expectedSerial, const QString& expectedBridgeConnectionId,
                       const QString& stateEpoch, std::int64_t stateSeq);

  // In this order: "wrong_serial_or_state_type" ("type" not "full_arm_state", or another
  // "serial_number"), "bridge_connection_mismatch", "state_epoch_mismatch",
  // "state_sequence_not_increasing" ("state_seq" not an integer, or not above the last accepted
  // one). Texts are compared as JSON values: a number never equals a text. An accepted frame's
  // "state_seq" becomes the last accepted sequence.
  ArmStateFrameDecision accept(const platform::ordered_json& frame);
  // The same on a decoded frame of the link (its members read in place).
  ArmStateFrameDecision accept(const RobotStateFrame& frame);

  const QString& stateEpoch() const { return stateEpoch_; }
  std::int64_t stateSeq() const { return stateSeq_; }

 private:
  // The members the decision reads: texts where they are texts; the sequence when it is an
  // integer (`seqTooLarge` past 64 signed bits).
  struct Identity {
    bool isObject = false;
    std::optional<std::string_view> type, serial, bridge, epoch;
    bool seqIsInteger = false;
    bool seqTooLarge = false;
    std::int64_t seq = 0;
  };
  ArmStateFrameDecision decide(const Identity& identity);

  std::string expectedSerial_;
  std::string expectedBridgeConnectionId_;
  std::string stateEpochUtf8_;
  QString stateEpoch_;
  std::int64_t stateSeq_;
};

}  // namespace core
