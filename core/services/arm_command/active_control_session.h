#pragma once

// A page's binding to one arm. When a page starts an action it captures the active arm (or a
// given slot) with that arm's command coordinator and the coordinator's runtime generation;
// before each later step that sends, it asks whether the capture is still current:
//
//   auto session = ActiveControlSession::capture(ProviderReader::reading(container));
//   if (!session) return;                                   // nothing to control
//   ...
//   if (!session->isCurrent(ProviderReader::reading(container))) return;   // drop the work
//
// A capture stops being current when the arm is disconnected or replaced, when its coordinator
// is replaced, disposed or loses its link, or when the controller's runtime changes. Display
// code reads the captured arm's live joints, pose and gripper through the capture with a watch
// reader, by arm id when the arm has one and by slot otherwise.
//
// The same arm: equal non-empty arm ids, or (both without arm id) equal slot, serial and
// resource; in both cases equal runtime id, state epoch and end-effector name. A reconnection
// under a new runtime or state epoch is therefore another arm to a capture.
//
// An immutable value; it holds no resources and never fails.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/models/arm_connection.h"
#include "core/models/arm_enums.h"
#include "core/models/motor_state.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/pose.h"
#include "platform/providers/provider_reader.h"

namespace core {

class ArmCommandCoordinator;

// Whether `a` and `b` describe the same arm in the same runtime and state epoch.
bool _matchesConnection(const ArmConnection& a, const ArmConnection& b);

class ActiveControlSession {
 public:
  // The active arm (no slot) or the arm in `slot` with its coordinator; none when there is no
  // such arm, no coordinator, a disposed one, one without link, or one bound to another arm.
  static std::optional<ActiveControlSession> capture(const platform::ProviderReader& read,
                                                     std::optional<ArmSlot> slot = std::nullopt);

  // The arm's connection as read now, while the capture still holds: the same arm, the very
  // same coordinator, neither disposed nor without link, and the runtime still the captured one.
  std::optional<ArmConnection> currentConnection(const platform::ProviderReader& read) const;
  // Whether currentConnection has one; the arm's connection is not copied out of its provider (a
  // watch reader rebuilds when the answer changes).
  bool isCurrent(const platform::ProviderReader& read) const;
  // The coordinator's runtime is still the captured one, bound to the same arm.
  bool ownsCoordinatorRuntime() const;
  // The coordinator is neither disposed nor without link and owns the captured runtime (no
  // provider is read).
  bool holdsCoordinator() const;
  // Both hold the same coordinator in the same runtime generation, for the same arm.
  bool sameSession(const std::optional<ActiveControlSession>& other) const;

  // Live readings of the captured arm (a watch reader rebuilds only when the selected value
  // changes). Joints of an arm whose states have not arrived are an empty map.
  template <typename Selector>
  std::invoke_result_t<Selector&, const JointStates&> selectJoints(const platform::ProviderReader& read,
                                                                   Selector selector) const;
  // Calls `callback` with what `selector` picks of the captured arm's joints whenever that
  // changes (never at once); the subscription ends the listening.
  template <typename Selector, typename Callback>
  platform::Subscription listenJoints(platform::ProviderContainer& container, Selector selector,
                                      Callback callback) const;
  JointStates jointStates(const platform::ProviderReader& read) const;
  std::optional<Pose> pose(const platform::ProviderReader& read) const;
  std::optional<MotorState> gripper(const platform::ProviderReader& read) const;

  const ArmConnection& connection() const { return connection_; }
  const std::shared_ptr<ArmCommandCoordinator>& coordinator() const { return coordinator_; }
  // The slot asked for at capture; none stands for the active arm.
  const std::optional<ArmSlot>& slot() const { return slot_; }
  std::int64_t runtimeGeneration() const { return runtimeGeneration_; }

 private:
  ActiveControlSession(ArmConnection connection, std::shared_ptr<ArmCommandCoordinator> coordinator,
                       std::optional<ArmSlot> slot, std::int64_t runtimeGeneration)
      : connection_(std::move(connection)),
        coordinator_(std::move(coordinator)),
        slot_(slot),
        runtimeGeneration_(runtimeGeneration) {}

  ArmConnection connection_;
  std::shared_ptr<ArmCommandCoordinator> coordinator_;  // not owned
  std::optional<ArmSlot> slot_;
  std::int64_t runtimeGeneration_ = 0;
};

template <typename Selector>
std::invoke_result_t<Selector&, const JointStates&> ActiveControlSession::selectJoints(
    const platform::ProviderReader& read, Selector selector) const {
  const auto pick = [selector](const auto& byArm, const auto& key) {
    const JointStates* states = byArm.find(key);
    return selector(states != nullptr ? *states : JointStates{});
  };
  if (!connection_.armId.isEmpty()) {
    return read(jointStatesByArmIdProvider.select(
        [pick, armId = connection_.armId](const ByArmId<JointStates>& byArm) { return pick(byArm, armId); }));
  }
  return read(jointStatesBySlotProvider.select(
      [pick, slot = connection_.slot](const BySlot<JointStates>& bySlot) { return pick(bySlot, slot); }));
}

template <typename Selector, typename Callback>
platform::Subscription ActiveControlSession::listenJoints(platform::ProviderContainer& container, Selector selector,
                                                          Callback callback) const {
  using Value = std::invoke_result_t<Selector&, const JointStates&>;
  const auto forward = [callback](const Value& next) { callback(next); };
  if (!connection_.armId.isEmpty()) {
    return container.listen(jointStatesByArmIdProvider.select([selector, armId = connection_.armId](
                                                                  const ByArmId<JointStates>& byArm) {
      const JointStates* states = byArm.find(armId);
      return selector(states != nullptr ? *states : JointStates{});
    }),
                            forward);
  }
  return container.listen(jointStatesBySlotProvider.select([selector, slot = connection_.slot](
                                                               const BySlot<JointStates>& bySlot) {
    const JointStates* states = bySlot.find(slot);
    return selector(states != nullptr ? *states : JointStates{});
  }),
                          forward);
}

// After the session's link went: true once it holds its coordinator again (the arm's link back
// in the same runtime and state epoch), false as soon as it never can (the coordinator disposed,
// its runtime changed). Asked at once and at each state frame the coordinator takes; a session
// that holds its coordinator gives true at once. No time limit of its own: a lost link is opened
// again for as long as the arm stays connected, and disconnecting the arm disposes its
// coordinator.
QCoro::Task<bool> waitUntilSessionHeldAgain(ActiveControlSession session);

// How a page bound to the active arm follows the arm's session: `recheck` runs when the active
// arm's session status changes beyond its frame clock, and at every state frame of an arm while
// `holds` (whether the page's binding still holds its coordinator) is false: a restarted runtime
// may leave the status as it was, and a page without a binding looks for one at each frame. A
// still arm's frames cost a call of `holds` each.
std::vector<platform::Subscription> followActiveArmSession(platform::ProviderContainer& container,
                                                           std::function<bool()> holds,
                                                           std::function<void()> recheck);

}  // namespace core
