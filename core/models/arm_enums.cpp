/*
 * Turns the arm enums into text and back through one constant table per enum. `nameOf` and
 * `fromName` search the same table, so the text written for a member is the text its reader
 * accepts. The public readers lay a fallback over `fromName`, except the gripper reader, which
 * hands on the empty result. The camera mode also has a wire form that bypasses its table:
 * `wireCode` and `cameraConnectionModeFromWire` spell out their texts themselves and must be
 * changed as a pair.
 */
#include "core/models/arm_enums.h"

#include <array>
#include <utility>

namespace core {

namespace {

// Keep the count equal to the number of rows. More rows than the count fail to compile, but a
// larger count compiles and adds value-initialised rows: the enum's zero member with a null text.
template <typename E, std::size_t N>
using Names = std::array<std::pair<E, const char*>, N>;

constexpr Names<ArmSlot, 2> kSlots{{{ArmSlot::left, "left"}, {ArmSlot::right, "right"}}};
constexpr Names<ArmModel, 2> kModels{{{ArmModel::v3, "v3"}, {ArmModel::v4, "v4"}}};
constexpr Names<MountMode, 2> kMounts{{{MountMode::upright, "upright"}, {MountMode::side, "side"}}};
constexpr Names<EndEffectorType, 5> kEndEffectors{{{EndEffectorType::none, "none"},
                                                   {EndEffectorType::gripper, "gripper"},
                                                   {EndEffectorType::screwdriver, "screwdriver"},
                                                   {EndEffectorType::custom4310, "custom4310"},
                                                   {EndEffectorType::custom4340, "custom4340"}}};
constexpr Names<GripperModel, 2> kGrippers{{{GripperModel::standardParallel, "standardParallel"},
                                            {GripperModel::compactParallel, "compactParallel"}}};
constexpr Names<CameraConnectionMode, 3> kCameraModes{{{CameraConnectionMode::autoDetect, "autoDetect"},
                                                       {CameraConnectionMode::connected, "connected"},
                                                       {CameraConnectionMode::disconnected, "disconnected"}}};
constexpr Names<ArmControlMode, 2> kControlModes{{{ArmControlMode::dynamic, "dynamic"}, {ArmControlMode::precise, "precise"}}};
constexpr Names<ArmConnectionPhase, 6> kPhases{{{ArmConnectionPhase::connecting, "connecting"},
                                                {ArmConnectionPhase::stateSyncing, "stateSyncing"},
                                                {ArmConnectionPhase::operational, "operational"},
                                                {ArmConnectionPhase::stale, "stale"},
                                                {ArmConnectionPhase::quiescing, "quiescing"},
                                                {ArmConnectionPhase::disconnected, "disconnected"}}};

// A linear search. A value without a row, such as a new member not yet added to its table, gives a
// null QString and no error.
template <typename E, std::size_t N>
QString nameOf(const Names<E, N>& names, E value) {
  for (const auto& [member, text] : names) {
    if (member == value) return QString::fromLatin1(text);
  }
  return QString();
}

// Missing text and unknown text give the same empty result, so a caller can't tell them apart. The
// comparison is case-sensitive: "v4" finds its member, "V4" doesn't.
template <typename E, std::size_t N>
std::optional<E> fromName(const Names<E, N>& names, const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  for (const auto& [member, name] : names) {
    if (*text == QLatin1String(name)) return member;
  }
  return std::nullopt;
}

}  // namespace

QString name(ArmSlot value) { return nameOf(kSlots, value); }
QString name(ArmModel value) { return nameOf(kModels, value); }
QString name(MountMode value) { return nameOf(kMounts, value); }
QString name(EndEffectorType value) { return nameOf(kEndEffectors, value); }
QString name(GripperModel value) { return nameOf(kGrippers, value); }
// For autoDetect this gives "autoDetect", while `wireCode` gives "auto_detect"; the two forms
// differ for that member alone.
QString name(CameraConnectionMode value) { return nameOf(kCameraModes, value); }
QString name(ArmControlMode value) { return nameOf(kControlModes, value); }
QString name(ArmConnectionPhase value) { return nameOf(kPhases, value); }

// The enum's own name is typed into each overload, so renaming an enum doesn't change this text. A
// value without a row leaves just the prefix, "ArmSlot.".
QString debugName(ArmSlot value) { return QStringLiteral("ArmSlot.") + name(value); }
QString debugName(ArmModel value) { return QStringLiteral("ArmModel.") + name(value); }
QString debugName(MountMode value) { return QStringLiteral("MountMode.") + name(value); }
QString debugName(EndEffectorType value) { return QStringLiteral("EndEffectorType.") + name(value); }
QString debugName(GripperModel value) { return QStringLiteral("GripperModel.") + name(value); }
QString debugName(CameraConnectionMode value) { return QStringLiteral("CameraConnectionMode.") + name(value); }
QString debugName(ArmControlMode value) { return QStringLiteral("ArmControlMode.") + name(value); }
QString debugName(ArmConnectionPhase value) { return QStringLiteral("ArmConnectionPhase.") + name(value); }

// A result of left can mean "left", an unknown text or no text at all; a caller that must know the
// difference has to check the text itself.
ArmSlot armSlotFromName(const std::optional<QString>& text) { return fromName(kSlots, text).value_or(ArmSlot::left); }
ArmModel armModelFromName(const std::optional<QString>& text) { return fromName(kModels, text).value_or(ArmModel::v4); }
MountMode mountModeFromName(const std::optional<QString>& text) {
  return fromName(kMounts, text).value_or(MountMode::upright);
}
EndEffectorType endEffectorTypeFromName(const std::optional<QString>& text) {
  return fromName(kEndEffectors, text).value_or(EndEffectorType::none);
}
// The empty optional is passed on, so here an unknown model stays distinguishable from a real one.
std::optional<GripperModel> gripperModelFromName(const std::optional<QString>& text) { return fromName(kGrippers, text); }

QString wireCode(CameraConnectionMode value) {
  switch (value) {
    case CameraConnectionMode::connected: return QStringLiteral("connected");
    case CameraConnectionMode::disconnected: return QStringLiteral("disconnected");
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enum. With no default label, a compiler can warn when a new member isn't handled.
    case CameraConnectionMode::autoDetect: break;
  }
  return QStringLiteral("auto_detect");
}

CameraConnectionMode cameraConnectionModeFromWire(const std::optional<QString>& text) {
  // An optional without a value compares unequal to a text, so missing input falls through to
  // autoDetect without a check of its own.
  if (text == QStringLiteral("connected")) return CameraConnectionMode::connected;
  if (text == QStringLiteral("disconnected")) return CameraConnectionMode::disconnected;
  return CameraConnectionMode::autoDetect;
}

QString displayLabel(GripperModel value) {
  return value == GripperModel::compactParallel ? QStringLiteral("K5L") : QStringLiteral("K5");
}

int code(ArmControlMode value) { return value == ArmControlMode::precise ? 4 : 1; }

}  // namespace core
