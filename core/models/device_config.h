#pragma once

// The configuration kept for one arm (keyed by its serial): end effector and its settings,
// camera connection, slot, mount and model; with the controller payload and the gripper
// opening conversions.

#include "core/models/arm_enums.h"
#include "core/models/text_map.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <optional>
#include <utility>

namespace core {

struct ScrewdriverConfig {
  double defaultVelocity = 2.0;  // each within 0.1..20.0; nothing ties the two together
  double maxVelocity = 6.0;

  // Each velocity: the text form of its value parsed as a number; unparsable, missing or not
  // finite gives the default, otherwise clamped to 0.1..20.0. Never fails.
  static ScrewdriverConfig fromJson(const platform::ordered_json& json);
  platform::ordered_json toJson() const;  // {"defaultVelocity": real, "maxVelocity": real}

  QString defaultVelocityString() const;  // one decimal, "2.0"
  QString maxVelocityString() const;

  bool operator==(const ScrewdriverConfig&) const = default;
};

struct CustomEndEffectorConfig {
  int strength = 4;
  double strokeMin = 0.01;
  double strokeMax = 2.2;

  // Strength 1..5, finite strokes, -12.5 <= min < max <= 12.5.
  bool valid() const;

  // Null or no value: the default. An object: "strength", "stroke_min" and "stroke_max" must be
  // numbers (platform::TypeError otherwise; a real strength is truncated); a result that is not
  // valid, or any other kind of value, fails with platform::FormatException("Invalid custom end
  // effector config").
  static CustomEndEffectorConfig fromJson(const platform::ordered_json* json);
  static CustomEndEffectorConfig fromJson(const platform::ordered_json& json) { return fromJson(&json); }
  platform::ordered_json toPayload() const;  // {"strength", "stroke_min", "stroke_max"}

  // Stroke maximum − (maximum − minimum) × opening, the opening clamped to 0..1.
  double positionForPercent(double opening) const;

  bool operator==(const CustomEndEffectorConfig&) const = default;
};

// The gripper motor parameter row of a model (texts; only "joint_min"/"joint_max" are read).
const TextMap& gripperParameters(GripperModel model);

// None gives 4; otherwise rounded (halves away from zero) and clamped to 1..5. A NaN or infinite
// value cannot be rounded and fails with platform::FormatException.
int normalizeGripperFeedforwardKp(std::optional<double> value);

struct DeviceConfig {
  EndEffectorType endEffectorType = EndEffectorType::none;
  std::optional<GripperModel> gripperModel;  // none unless the end effector is a gripper
  CameraConnectionMode cameraConnectionMode = CameraConnectionMode::autoDetect;
  ArmSlot armSlot = ArmSlot::left;
  MountMode mountMode = MountMode::upright;
  ArmModel armModel = ArmModel::v4;
  int gripperFeedforwardKp = 4;  // 1..5
  ScrewdriverConfig screwdriverConfig;
  bool developerMode = false;
  bool endEffectorConfigPending = false;  // still to be applied to the controller
  CustomEndEffectorConfig customEndEffector;

  // Fails only through the custom end-effector block or a non-finite gain text; every other
  // missing or malformed value reads as its default.
  static DeviceConfig fromJson(const platform::ordered_json& json);
  platform::ordered_json toJson() const;

  struct Changes {
    std::optional<EndEffectorType> endEffectorType{};
    std::optional<CustomEndEffectorConfig> customEndEffector{};
    std::optional<bool> endEffectorConfigPending{};
  };
  // The gripper model is kept only when the resulting type is gripper.
  DeviceConfig copyWith(const Changes& changes) const;

  // The payload sent to the controller: "slot", "mount", "arm_model", "controller" and, for a
  // configured end effector, "end_effector".
  platform::ordered_json buildPayload() const;

  // (minimum, maximum) motor position of the gripper; 0.0..1.0 unless a gripper model is set.
  std::pair<double, double> gripperStrokeRange() const;
  // Opening fraction (1 fully open at the minimum, 0 closed at the maximum) of a motor position.
  double gripperPositionToPercent(double position) const;
  double gripperPercentToPosition(double opening) const;

  bool operator==(const DeviceConfig&) const = default;
};

}  // namespace core
