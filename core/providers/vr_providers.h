#pragma once

// The observable VR teleoperation state: the switch, the headset link's flags, the routing
// choices, the per-hand following state and poses, and the one ownership record that says which
// VR page instance owns the headset link. The 3D arm view's two VR inputs (the active controller
// and the last sent pose) are in arm_view_inputs_providers.h.
//
// Every holder lives for the whole container (none is disposed when nobody listens). Families are
// keyed by the hand side's text, "left" or "right". Pose maps are {"x", "y", "z", "qw", "qx",
// "qy", "qz"}, every value a float; maps are replaced as a whole.

#include "core/models/arm_enums.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "core/providers/ordered_map.h"
#include "platform/providers/family.h"
#include "platform/providers/provider.h"
#include "platform/text/json.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace core {

class VRTeleoperationScreenState;

// Which VR page state owns the headset link: the newest page takes it in its set-up; a disposed
// owner's page reset gives it up. Changed in place; one per container.
struct VrPageOwnership {
  const VRTeleoperationScreenState* owner = nullptr;
};

// VR teleoperation switched on (false).
extern const platform::StateProvider<bool> vrGlobalEnabledProvider;
// A headset client is attached (false).
extern const platform::StateProvider<bool> vrClientConnectedProvider;
// The headset's WebSocket server is bound (false).
extern const platform::StateProvider<bool> vrServerRunningProvider;
// Each hand drives the arm of its own side (true; nothing writes it).
extern const platform::StateProvider<bool> vrDualArmModeProvider;
// The arms that accepted "enable_hold" since VR was switched on (empty).
extern const platform::StateProvider<OrderedMap<ArmSlot, bool>> vrDynamicModeActivatedBySlotProvider;
// Local time of the last hand map routed to an arm, or none.
extern const platform::StateProvider<std::optional<QDateTime>> vrLastReceivedTimeProvider;
// This hand follows (false).
extern const platform::StateProviderFamily<bool, QString> vrIsFollowingProvider;
// The grip of this hand is held (false).
extern const platform::StateProviderFamily<bool, QString> vrTriggerHoldProvider;
// The hand pose recorded when the grip was pressed, or none.
extern const platform::StateProviderFamily<std::optional<platform::ordered_json>, QString> vrZeroHandPoseProvider;
// The routed arm's end-effector pose recorded at the same moment, or none.
extern const platform::StateProviderFamily<std::optional<platform::ordered_json>, QString> vrZeroEefPoseProvider;
// The latest hand pose of this side, or none.
extern const platform::StateProviderFamily<std::optional<platform::ordered_json>, QString> vrCurrentHandPoseProvider;
// The single ownership record of the container.
extern const platform::Provider<std::shared_ptr<VrPageOwnership>> vrPageOwnershipProvider;

}  // namespace core
