/*
 * Derives other values from an arm connection: the text map that describes it as the selected
 * robot, a copy with some fields replaced, and the verdict whether two connections are equal. The
 * map carries only part of the fields, and createCommunicator takes the address, port and serial
 * of a new link from it. copyWith and the comparison each spell out the fields by hand, so a new
 * field has to be added to both.
 */
#include "core/models/arm_connection.h"

namespace core {

namespace {

// Absent and empty values are treated alike: the key is left out, so a reader of the map meets
// either no entry or a text with content. The key is read as Latin-1.
void addWhenNotEmpty(TextMap& map, const char* key, const std::optional<QString>& value) {
  if (value && !value->isEmpty()) map.emplace_back(QString::fromLatin1(key), *value);
}

}  // namespace

TextMap ArmConnection::toSelectedRobotMap() const {
  TextMap map;
  map.emplace_back(QStringLiteral("ip"), ip);
  map.emplace_back(QStringLiteral("serial"), serial);
  // The port travels as decimal text, the form createCommunicator passes on when it builds the
  // link.
  map.emplace_back(QStringLiteral("ws_port"), QString::number(wsPort));
  map.emplace_back(QStringLiteral("display_name"), displayName);
  addWhenNotEmpty(map, "sw_version", softwareVersion);
  addWhenNotEmpty(map, "host_display_name", hostDisplayName);
  addWhenNotEmpty(map, "remote_display_name", remoteDisplayName);
  map.emplace_back(QStringLiteral("camera_connection_mode"), wireCode(cameraConnectionMode));
  map.emplace_back(QStringLiteral("arm_slot"), name(slot));
  map.emplace_back(QStringLiteral("mount_mode"), name(mountMode));
  map.emplace_back(QStringLiteral("arm_model"), name(armModel));
  // Unlike the four entries at the top, which are written even when empty, this key appears only
  // when there is an id to give.
  if (!controllerArmIdOrKey().isEmpty()) map.emplace_back(QStringLiteral("arm_id"), controllerArmIdOrKey());
  addWhenNotEmpty(map, "camera_id", cameraId);
  return map;
}

ArmConnection ArmConnection::copyWith(const Changes& c) const {
  // Starting from a full copy means that a field not named in the changes keeps its present value,
  // and this object stays as it was.
  ArmConnection a = *this;
  if (c.slot) a.slot = *c.slot;
  if (c.ip) a.ip = *c.ip;
  if (c.serial) a.serial = *c.serial;
  // The tests here ask whether a change was given, not what it holds: a port of 0 or an empty name
  // is a change like any other and is applied.
  if (c.wsPort) a.wsPort = *c.wsPort;
  if (c.armModel) a.armModel = *c.armModel;
  if (c.mountMode) a.mountMode = *c.mountMode;
  if (c.cameraConnectionMode) a.cameraConnectionMode = *c.cameraConnectionMode;
  if (c.displayName) a.displayName = *c.displayName;
  if (c.resource) a.resource = *c.resource;
  if (c.connectionId) a.connectionId = *c.connectionId;
  if (c.stateEpoch) a.stateEpoch = *c.stateEpoch;
  if (c.stateSeq) a.stateSeq = *c.stateSeq;
  if (c.armId) a.armId = *c.armId;
  if (c.controllerArmId) a.controllerArmId = *c.controllerArmId;
  if (c.cameraId) a.cameraId = *c.cameraId;
  if (c.remoteDisplayName) a.remoteDisplayName = *c.remoteDisplayName;
  if (c.hostDisplayName) a.hostDisplayName = *c.hostDisplayName;
  if (c.softwareVersion) a.softwareVersion = *c.softwareVersion;
  if (c.tfLimitsContract) a.tfLimitsContract = *c.tfLimitsContract;
  if (c.cartesianLimits) a.cartesianLimits = *c.cartesianLimits;
  if (c.runtimeId) a.runtimeId = *c.runtimeId;
  if (c.eefName) a.eefName = *c.eefName;
  if (c.anchorId) a.anchorId = *c.anchorId;
  if (c.deviceTAnchor) a.deviceTAnchor = *c.deviceTAnchor;
  if (c.validForNs) a.validForNs = *c.validForNs;
  if (c.discreteTargetTtlNs) a.discreteTargetTtlNs = *c.discreteTargetTtlNs;
  if (c.streamTargetTtlNs) a.streamTargetTtlNs = *c.streamTargetTtlNs;
  if (c.initialJointPositionsRad) a.initialJointPositionsRad = *c.initialJointPositionsRad;
  return a;
}

bool ArmConnection::operator==(const ArmConnection& o) const {
  // The limits are JSON and are compared through jsonEquals, which needs both sides present. Two
  // absent limits count as equal; when only one side has them, the first test is already false and
  // neither optional is dereferenced.
  const bool limitsEqual = cartesianLimits.has_value() == o.cartesianLimits.has_value() &&
                           (!cartesianLimits || platform::jsonEquals(*cartesianLimits, *o.cartesianLimits));
  // The state epoch and sequence take part too, so two snapshots of the same arm that differ only
  // in stateSeq, say 7 and 8, are unequal.
  return slot == o.slot && ip == o.ip && serial == o.serial && wsPort == o.wsPort && armModel == o.armModel &&
         mountMode == o.mountMode && cameraConnectionMode == o.cameraConnectionMode && displayName == o.displayName &&
         resource == o.resource && connectionId == o.connectionId && stateEpoch == o.stateEpoch &&
         stateSeq == o.stateSeq && armId == o.armId && controllerArmId == o.controllerArmId && cameraId == o.cameraId &&
         remoteDisplayName == o.remoteDisplayName && hostDisplayName == o.hostDisplayName &&
         softwareVersion == o.softwareVersion && tfLimitsContract == o.tfLimitsContract && limitsEqual &&
         runtimeId == o.runtimeId && eefName == o.eefName && anchorId == o.anchorId &&
         deviceTAnchor == o.deviceTAnchor && validForNs == o.validForNs &&
         discreteTargetTtlNs == o.discreteTargetTtlNs && streamTargetTtlNs == o.streamTargetTtlNs &&
         initialJointPositionsRad == o.initialJointPositionsRad;
}

}  // namespace core
