#pragma once

// The device-configuration dialog of the connection page (DiscoveryScreen::_showDeviceConfigDialog):
// edits the stored configuration of one arm by serial. Saving stores it locally first; when the
// change concerns a custom end effector and the arm is connected, the configuration is written
// into the controller in a maintenance window, the arm's live session is taken down and the arm
// is connected again through the connect flow. Otherwise a custom change stays pending, for the
// next connect to apply.

#include "core/models/device_config.h"

#include <QString>

namespace platform {
class ProviderContainer;
}
namespace core {
struct ArmConnection;
class RobotCommunicator;
}

#include <memory>

namespace core {

// Whether `next`, replacing the stored `stored`, still has to be confirmed by the controller:
// already pending stays pending; otherwise only when either type is a custom end effector and
// the types differ or the custom strength or strokes differ.
bool isEndEffectorConfigPending(const DeviceConfig& stored, const DeviceConfig& next);

// Whether two connections of an arm are the same live session (arm, serial, slot, address, port,
// bridge connection, runtime, state epoch), whatever else was rewritten since.
bool isSameArmSession(const ArmConnection& a, const ArmConnection& b);

// Takes the live session of the arm `armId` out of the arm-state providers: its coordinators
// (by arm id, and by slot while the slot still holds this connection and link), its entries by
// arm id, its slot's entries when the slot belonged to it, and the selected robot and single-arm
// link when that link is its link. Every map is written as a new map.
void removeArmLiveSession(platform::ProviderContainer& container, const QString& armId, const ArmConnection& connection,
                          const std::shared_ptr<RobotCommunicator>& link);

}  // namespace core
