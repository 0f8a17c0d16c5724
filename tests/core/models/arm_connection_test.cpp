/*
 * Checks how an arm's connection record becomes a text map, and how that record and the session
 * status are copied and compared. The connection tests build on sampleConnection and the status
 * tests on waitingForFreshState; both then change single fields, mostly through copyWith. Its
 * argument is a patch: a field left out keeps its old value, while an explicitly empty optional
 * clears it. The last test separates full equality from the looser comparison that overlooks the
 * frame counter and the time of the last operational frame.
 */
#include "core/models/arm_connection.h"
#include "core/models/arm_session_status.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using namespace core;

// The arm and camera ids, the remote and host names and the software version stay unset here, so a
// test adds just those it needs.
ArmConnection sampleConnection() {
  ArmConnection c;
  c.slot = ArmSlot::right;
  c.ip = QStringLiteral("192.168.1.20");
  c.serial = QStringLiteral("SN-001");
  c.wsPort = 8889;
  c.armModel = ArmModel::v3;
  c.mountMode = MountMode::side;
  c.cameraConnectionMode = CameraConnectionMode::disconnected;
  c.displayName = QStringLiteral("左臂");
  return c;
}

TEST(ArmConnection, MinimalMapLeavesOutEmptyOptionalKeys) {
  ArmConnection c = sampleConnection();
  c.softwareVersion = QString();  // present but empty
  // An optional that holds an empty string must be dropped like an unset one, so sw_version is
  // absent although the field has a value.
  const TextMap expected{
      {"ip", "192.168.1.20"},       {"serial", "SN-001"},    {"ws_port", "8889"},
      {"display_name", "左臂"},     {"camera_connection_mode", "disconnected"},
      {"arm_slot", "right"},        {"mount_mode", "side"},  {"arm_model", "v3"},
  };
  EXPECT_EQ(c.toSelectedRobotMap(), expected);
}

TEST(ArmConnection, FullMapKeepsKeyOrder) {
  const ArmConnection c = sampleConnection().copyWith({.armId = QStringLiteral("arm-a"),
                                                       .cameraId = QStringLiteral("cam-1"),
                                                       .remoteDisplayName = QStringLiteral("remote"),
                                                       .hostDisplayName = QStringLiteral("host"),
                                                       .softwareVersion = QStringLiteral("3.1.0")});
  const TextMap map = c.toSelectedRobotMap();
  QStringList keys;
  for (const auto& [k, v] : map) keys << k;
  // The expected order is not alphabetical, so a map that sorted its keys would fail here.
  EXPECT_EQ(keys, (QStringList{"ip", "serial", "ws_port", "display_name", "sw_version", "host_display_name",
                               "remote_display_name", "camera_connection_mode", "arm_slot", "mount_mode", "arm_model",
                               "arm_id", "camera_id"}));
  EXPECT_EQ(textMapValue(map, QStringLiteral("camera_id")), QStringLiteral("cam-1"));
  EXPECT_EQ(textMapValue(map, QStringLiteral("sw_version")), QStringLiteral("3.1.0"));
}

TEST(ArmConnection, CopyWithClearsAndComparesJsonByValue) {
  ArmConnection a = sampleConnection();
  a.cameraId = QStringLiteral("cam");
  a.cartesianLimits = platform::ordered_json{{"max_linear_mps", 1}};
  // The typed empty optional is a request to clear the camera id; leaving the field out would keep
  // "cam".
  ArmConnection b = a.copyWith({.cameraId = std::optional<QString>{}});
  EXPECT_FALSE(b.cameraId.has_value());
  EXPECT_NE(a, b);
  // JSON equality compares numbers by value, so the integer 1 held by a equals the 1.0 given here.
  // Comparing dumped text would tell them apart.
  b = b.copyWith({.cameraId = QStringLiteral("cam"), .cartesianLimits = platform::ordered_json{{"max_linear_mps", 1.0}}});
  EXPECT_EQ(a, b);
}

TEST(ArmSessionStatus, WaitingStatusDefaults) {
  const ArmSessionStatus s = ArmSessionStatus::waitingForFreshState();
  EXPECT_EQ(s.phase, ArmConnectionPhase::stateSyncing);
  EXPECT_EQ(s.reason, QStringLiteral("waiting_for_fresh_complete_state"));
  EXPECT_EQ(s.stateSeq, 0);
  EXPECT_FALSE(s.lastOperationalAt.has_value());
  // Unset flags are not the same as flags of 0; the comparison test below treats the two as
  // different.
  EXPECT_FALSE(s.faultFlags.has_value());
  EXPECT_EQ(s.stopState, QStringLiteral("UNKNOWN"));
  EXPECT_FALSE(s.motionReady);
  EXPECT_TRUE(s.invalidFeedbackJoints.empty());
  EXPECT_TRUE(s.faultDiagnostic.is_object() && s.faultDiagnostic.empty());
  EXPECT_TRUE(s.controllerDiagnostics.empty());

  // Flags of 4 count as an uncleared fault. The reason is not in the patch, so it must carry over
  // unchanged.
  const ArmSessionStatus faulted = s.copyWith({.phase = ArmConnectionPhase::operational, .faultFlags = std::int64_t{4}});
  EXPECT_TRUE(faulted.hasUnclearedFault());
  EXPECT_EQ(faulted.reason, s.reason);
  EXPECT_FALSE(faulted.copyWith({.faultFlags = std::optional<std::int64_t>{}}).faultFlags.has_value());
}

TEST(ArmSessionStatus, SameApartFromTheFrameClockTellsEveryOtherFieldApart) {
  const ArmSessionStatus base = ArmSessionStatus::waitingForFreshState().copyWith(
      {.phase = ArmConnectionPhase::operational, .reason = QStringLiteral("operational"), .stateSeq = 7,
       .lastOperationalAt = std::int64_t{100}, .faultFlags = std::int64_t{0}, .stopState = QStringLiteral("CONFIRMED"),
       .motionReady = true});
  RobotDiagnosticEvent event;
  event.code = QStringLiteral("COM_IPC_FAILURE");
  struct Case {
    const char* name;
    ArmSessionStatus other;
    // The expected answer of the looser comparison. Going from frame 7 at time 100 to frame 8 at
    // time 120 must still count as the same status.
    bool same;
  } cases[] = {
      {"the next frame", base.copyWith({.stateSeq = 8, .lastOperationalAt = std::int64_t{120}}), true},
      {"no time of the last operational frame", base.copyWith({.lastOperationalAt = std::optional<std::int64_t>{}}), true},
      {"phase", base.copyWith({.phase = ArmConnectionPhase::stale}), false},
      {"reason", base.copyWith({.reason = QStringLiteral("device_not_ready")}), false},
      {"fault flags", base.copyWith({.faultFlags = std::int64_t{4}}), false},
      {"no fault flags", base.copyWith({.faultFlags = std::optional<std::int64_t>{}}), false},
      {"stop state", base.copyWith({.stopState = QStringLiteral("UNKNOWN")}), false},
      {"readiness", base.copyWith({.motionReady = false}), false},
      {"joints without feedback", base.copyWith({.invalidFeedbackJoints = std::vector<int>{3}}), false},
      {"first fault", base.copyWith({.faultDiagnostic = platform::ordered_json{{"reason", "x"}}}), false},
      {"controller diagnostics", base.copyWith({.controllerDiagnostics = std::vector<RobotDiagnosticEvent>{event}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.sameApartFromFrameClock(c.other), c.same) << c.name;
    // Swapping the two sides must not change the answer.
    EXPECT_EQ(c.other.sameApartFromFrameClock(base), c.same) << c.name;
    // Full equality must fail on every row, the frame clock rows included; a row equal to base
    // would prove nothing.
    EXPECT_EQ(base == c.other, false) << c.name;
  }
  EXPECT_TRUE(base == base.copyWith({}));
}

}  // namespace
