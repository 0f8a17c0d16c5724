#pragma once

// The session state of one arm as the state listener and the connect flow write it.

#include "core/models/arm_enums.h"
#include "core/models/robot_diagnostic_event.h"
#include "platform/text/json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace core {

struct ArmSessionStatus {
  ArmConnectionPhase phase = ArmConnectionPhase::stateSyncing;
  QString reason = QStringLiteral("waiting_for_fresh_complete_state");
  std::int64_t stateSeq = 0;
  std::optional<std::int64_t> lastOperationalAt;  // wall clock, microseconds since the epoch
  std::optional<std::int64_t> faultFlags;         // non-zero: a fault not yet cleared
  QString stopState = QStringLiteral("UNKNOWN");
  bool motionReady = false;
  std::vector<int> invalidFeedbackJoints;
  platform::ordered_json faultDiagnostic = platform::ordered_json::object();
  std::vector<RobotDiagnosticEvent> controllerDiagnostics;

  // What a connect flow writes before the first state arrives (also the default value).
  static ArmSessionStatus waitingForFreshState() { return {}; }

  // Fields to change; an unset field is copied. Nullable fields take an inner none to clear.
  struct Changes {
    std::optional<ArmConnectionPhase> phase{};
    std::optional<QString> reason{};
    std::optional<std::int64_t> stateSeq{};
    std::optional<std::optional<std::int64_t>> lastOperationalAt{};
    std::optional<std::optional<std::int64_t>> faultFlags{};
    std::optional<QString> stopState{};
    std::optional<bool> motionReady{};
    std::optional<std::vector<int>> invalidFeedbackJoints{};
    std::optional<platform::ordered_json> faultDiagnostic{};
    std::optional<std::vector<RobotDiagnosticEvent>> controllerDiagnostics{};
  };
  ArmSessionStatus copyWith(const Changes& changes) const;

  bool hasUnclearedFault() const { return faultFlags.has_value() && *faultFlags != 0; }

  bool operator==(const ArmSessionStatus& other) const;
  // Equal but for what every state frame moves on: the sequence number and the time the arm was
  // last operational.
  bool sameApartFromFrameClock(const ArmSessionStatus& other) const;
};

}  // namespace core
