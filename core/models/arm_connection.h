#pragma once

// One connected arm and the selected-robot map it is flattened into.

#include "core/models/arm_enums.h"
#include "core/models/text_map.h"
#include "platform/text/json.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace core {

struct ArmConnection {
  ArmSlot slot = ArmSlot::left;
  QString ip;
  QString serial;
  int wsPort = 0;
  ArmModel armModel = ArmModel::v4;
  MountMode mountMode = MountMode::upright;
  CameraConnectionMode cameraConnectionMode = CameraConnectionMode::autoDetect;
  QString displayName;
  QString resource;
  QString connectionId;
  QString stateEpoch;
  std::int64_t stateSeq = 0;
  // The key the application knows the arm by (the maps of connected arms, links, states and
  // coordinators): the controller's arm id, or, when an arm of another controller already holds
  // that id, the id with "@" and the arm's serial (else its address). Empty when the product
  // profile has none.
  QString armId;
  // The arm id the controller itself uses; empty when it is `armId`. Whatever is said to a peer
  // or matched against a controller's data uses `controllerArmIdOrKey()`.
  QString controllerArmId;
  std::optional<QString> cameraId;
  std::optional<QString> remoteDisplayName;
  std::optional<QString> hostDisplayName;
  std::optional<QString> softwareVersion;
  std::optional<QString> tfLimitsContract;
  std::optional<platform::ordered_json> cartesianLimits;
  QString runtimeId;
  QString eefName;
  QString anchorId;
  std::int64_t deviceTAnchor = 0;
  std::int64_t validForNs = 0;
  std::int64_t discreteTargetTtlNs = 0;
  std::int64_t streamTargetTtlNs = 0;
  std::optional<std::array<double, 6>> initialJointPositionsRad;

  // Keys "ip", "serial", "ws_port", "display_name", then "sw_version", "host_display_name",
  // "remote_display_name" when present and not empty, "camera_connection_mode", "arm_slot",
  // "mount_mode", "arm_model", "arm_id" when not empty, "camera_id" when present and not empty.
  // "arm_id" carries the controller's arm id.
  TextMap toSelectedRobotMap() const;

  // The arm id the controller knows the arm by.
  const QString& controllerArmIdOrKey() const { return controllerArmId.isEmpty() ? armId : controllerArmId; }

  struct Changes {
    std::optional<ArmSlot> slot{};
    std::optional<QString> ip{};
    std::optional<QString> serial{};
    std::optional<int> wsPort{};
    std::optional<ArmModel> armModel{};
    std::optional<MountMode> mountMode{};
    std::optional<CameraConnectionMode> cameraConnectionMode{};
    std::optional<QString> displayName{};
    std::optional<QString> resource{};
    std::optional<QString> connectionId{};
    std::optional<QString> stateEpoch{};
    std::optional<std::int64_t> stateSeq{};
    std::optional<QString> armId{};
    std::optional<QString> controllerArmId{};
    std::optional<std::optional<QString>> cameraId{};
    std::optional<std::optional<QString>> remoteDisplayName{};
    std::optional<std::optional<QString>> hostDisplayName{};
    std::optional<std::optional<QString>> softwareVersion{};
    std::optional<std::optional<QString>> tfLimitsContract{};
    std::optional<std::optional<platform::ordered_json>> cartesianLimits{};
    std::optional<QString> runtimeId{};
    std::optional<QString> eefName{};
    std::optional<QString> anchorId{};
    std::optional<std::int64_t> deviceTAnchor{};
    std::optional<std::int64_t> validForNs{};
    std::optional<std::int64_t> discreteTargetTtlNs{};
    std::optional<std::int64_t> streamTargetTtlNs{};
    std::optional<std::optional<std::array<double, 6>>> initialJointPositionsRad{};
  };
  ArmConnection copyWith(const Changes& changes) const;

  bool operator==(const ArmConnection& other) const;
};

}  // namespace core
