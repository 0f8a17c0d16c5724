#pragma once

// The enums of the arm world with their wire forms and fallback readers. Readers never fail:
// names are compared exactly (case included) and an unknown or missing text gives the fixed
// fallback member.

#include <QString>

#include <optional>

namespace core {

enum class ArmSlot { left, right };
enum class ArmModel { v3, v4 };
enum class MountMode { upright, side };
enum class EndEffectorType { none, gripper, screwdriver, custom4310, custom4340 };
enum class GripperModel { standardParallel, compactParallel };
enum class CameraConnectionMode { autoDetect, connected, disconnected };
enum class ArmControlMode { dynamic, precise };
enum class ArmConnectionPhase { connecting, stateSyncing, operational, stale, quiescing, disconnected };

// Member names ("left", "v4", "custom4310", ...): the wire form of the enums that use it.
QString name(ArmSlot value);
QString name(ArmModel value);
QString name(MountMode value);
QString name(EndEffectorType value);
QString name(GripperModel value);
QString name(CameraConnectionMode value);
QString name(ArmControlMode value);
QString name(ArmConnectionPhase value);

// Debug text: enum name, a point and the member name ("ArmSlot.left"); never sent anywhere.
QString debugName(ArmSlot value);
QString debugName(ArmModel value);
QString debugName(MountMode value);
QString debugName(EndEffectorType value);
QString debugName(GripperModel value);
QString debugName(CameraConnectionMode value);
QString debugName(ArmControlMode value);
QString debugName(ArmConnectionPhase value);

ArmSlot armSlotFromName(const std::optional<QString>& text);                  // fallback left
ArmModel armModelFromName(const std::optional<QString>& text);                // fallback v4
MountMode mountModeFromName(const std::optional<QString>& text);              // fallback upright
EndEffectorType endEffectorTypeFromName(const std::optional<QString>& text);  // fallback none
std::optional<GripperModel> gripperModelFromName(const std::optional<QString>& text);  // no fallback

// "auto_detect", "connected", "disconnected".
QString wireCode(CameraConnectionMode value);
// "connected" and "disconnected" map to their members; everything else to autoDetect.
CameraConnectionMode cameraConnectionModeFromWire(const std::optional<QString>& text);

// Label shown to the user: "K5" and "K5L".
QString displayLabel(GripperModel value);

// The "mode" requirement of joint motions: 1 for dynamic, 4 for precise.
int code(ArmControlMode value);

}  // namespace core
