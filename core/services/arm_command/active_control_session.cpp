/*
 * Captures an arm's connection, its coordinator and the coordinator's runtime generation at one
 * moment, and later tells whether these still hold. currentConnection and isCurrent read the
 * providers again, while holdsCoordinator and ownsCoordinatorRuntime ask only the captured
 * coordinator. All of them compare arms through _matchesConnection. The waiting and following
 * functions use these answers to notice when a session is lost or held again, and the state
 * readers look up values under the captured arm's id or slot.
 */
#include "core/services/arm_command/active_control_session.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "platform/async/first_of.h"

namespace core {

namespace {

struct Reading {
  std::optional<ArmConnection> connection;
  ArmCommandCoordinatorPtr coordinator;
};

// The arm's connection and coordinator as a capture reads them: the active arm's, or the slot's.
Reading readArm(const platform::ProviderReader& read, const std::optional<ArmSlot>& slot) {
  Reading reading;
  // Without a slot the reading follows whichever arm is active now, so a session captured that way
  // stops being current when a different arm becomes active.
  if (!slot) {
    reading.connection = read(activeArmConnectionProvider);
    if (reading.connection) reading.coordinator = read(activeArmCommandCoordinatorProvider);
    return reading;
  }
  reading.connection = read(
      connectedArmsProvider.select([slot = *slot](const BySlot<ArmConnection>& arms) { return arms.value(slot); }));
  if (reading.connection) reading.coordinator = read(armCommandCoordinatorForSlotProvider(*slot));
  return reading;
}

bool usable(const ArmCommandCoordinatorPtr& coordinator) {
  return coordinator && !coordinator->disposed() && !coordinator->transportLost();
}

// What _matchesConnection compares of an arm, and nothing else (cheap to copy).
ArmConnection identityOf(const ArmConnection& arm) {
  ArmConnection identity;
  identity.slot = arm.slot;
  identity.serial = arm.serial;
  identity.resource = arm.resource;
  identity.armId = arm.armId;
  identity.runtimeId = arm.runtimeId;
  identity.stateEpoch = arm.stateEpoch;
  identity.eefName = arm.eefName;
  return identity;
}

}  // namespace

// An arm id on either side decides which fields count. Two equal ids match even if slot, serial or
// resource differ; an id against an empty one never matches; with both empty, slot, serial and
// resource must all agree. Runtime id, state epoch and eefName must be equal in either case.
bool _matchesConnection(const ArmConnection& a, const ArmConnection& b) {
  if (!a.armId.isEmpty()) {
    if (a.armId != b.armId) return false;
  } else if (!b.armId.isEmpty() || a.slot != b.slot || a.serial != b.serial || a.resource != b.resource) {
    return false;
  }
  return a.runtimeId == b.runtimeId && a.stateEpoch == b.stateEpoch && a.eefName == b.eefName;
}

std::optional<ActiveControlSession> ActiveControlSession::capture(const platform::ProviderReader& read,
                                                                  std::optional<ArmSlot> slot) {
  Reading reading = readArm(read, slot);
  // The provider and the coordinator each hold a connection; while the two disagree, no session is
  // given out.
  if (!reading.connection || !usable(reading.coordinator) ||
      !_matchesConnection(*reading.connection, reading.coordinator->connection())) {
    return std::nullopt;
  }
  // Read before the call below because arguments are evaluated in no fixed order, and the
  // coordinator pointer may already have been moved from.
  const std::int64_t generation = reading.coordinator->runtimeGeneration();
  return ActiveControlSession(std::move(*reading.connection), std::move(reading.coordinator), slot, generation);
}

std::optional<ArmConnection> ActiveControlSession::currentConnection(const platform::ProviderReader& read) const {
  Reading reading = readArm(read, slot_);
  if (!reading.connection || !_matchesConnection(*reading.connection, connection_)) return std::nullopt;
  if (reading.coordinator != coordinator_ || !usable(coordinator_) || !ownsCoordinatorRuntime()) return std::nullopt;
  // The connection as just read, not the captured one, so fields that _matchesConnection leaves
  // out are up to date.
  return reading.connection;
}

bool ActiveControlSession::isCurrent(const platform::ProviderReader& read) const {
  // Read as readArm reads: whether there is an arm (none: no coordinator is read) and whether it
  // is the captured one.
  const auto sameArm = [identity = identityOf(connection_)](const ArmConnection* arm) -> std::optional<bool> {
    if (arm == nullptr) return std::nullopt;
    return _matchesConnection(*arm, identity);
  };
  std::optional<bool> same;
  ArmCommandCoordinatorPtr coordinator;
  if (!slot_) {
    same = read(activeArmConnectionProvider.select(
        [sameArm](const std::optional<ArmConnection>& arm) { return sameArm(arm ? &*arm : nullptr); }));
    // Tests whether there is an arm, not whether it matches: false also counts as a value here, so
    // the coordinator is read for a different arm too, as in readArm.
    if (same) coordinator = read(activeArmCommandCoordinatorProvider);
  } else {
    same = read(connectedArmsProvider.select(
        [sameArm, slot = *slot_](const BySlot<ArmConnection>& arms) { return sameArm(arms.find(slot)); }));
    if (same) coordinator = read(armCommandCoordinatorForSlotProvider(*slot_));
  }
  return same.value_or(false) && coordinator == coordinator_ && usable(coordinator_) && ownsCoordinatorRuntime();
}

// Says nothing about the link: when only the transport is lost this stays true while
// holdsCoordinator turns false. waitUntilSessionHeldAgain relies on that difference.
bool ActiveControlSession::ownsCoordinatorRuntime() const {
  return coordinator_->runtimeGeneration() == runtimeGeneration_ &&
         _matchesConnection(coordinator_->connection(), connection_);
}

bool ActiveControlSession::holdsCoordinator() const { return usable(coordinator_) && ownsCoordinatorRuntime(); }

// Takes the session by value because the coroutine suspends, and a reference could outlive the
// caller's object.
QCoro::Task<bool> waitUntilSessionHeldAgain(ActiveControlSession session) {
  const std::shared_ptr<ArmCommandCoordinator> coordinator = session.coordinator();
  // False once the coordinator is disposed or its runtime is no longer the captured one, true once
  // the session is held, and empty while only the link is missing, which is the one case worth
  // waiting for.
  const auto decided = [&session, &coordinator]() -> std::optional<bool> {
    if (coordinator->disposed() || !session.ownsCoordinatorRuntime()) return false;
    if (session.holdsCoordinator()) return true;
    return std::nullopt;
  };
  // Asked before subscribing, so that a session already decided does not wait for a frame.
  if (const std::optional<bool> now = decided()) co_return *now;
  // The waiter resumes after the frame's delivery has ended.
  auto shot = std::make_shared<platform::OneShot<bool>>("the arm's link back", platform::Resume::NextTurn);
  // The shot keeps the subscription, and the subscription keeps its callbacks; a strong pointer in
  // them would close a cycle. They copy the session and coordinator instead of using decided,
  // which refers to this coroutine's locals.
  const std::weak_ptr<platform::OneShot<bool>> weak = shot;
  shot->addSubscription(coordinator->stateFrames().listen(
      [weak, session, coordinator](const platform::ordered_json&) {
        const auto waiting = weak.lock();
        if (!waiting || waiting->isDone()) return;
        if (coordinator->disposed() || !session.ownsCoordinatorRuntime()) {
          waiting->complete(false);
        } else if (session.holdsCoordinator()) {
          waiting->complete(true);
        }
      },
      [weak]() {
        // This callback gets no frame to judge by and answers false, so the waiter is not left
        // pending.
        if (const auto waiting = weak.lock()) waiting->complete(false);
      }));
  co_return co_await shot->wait();
}

std::vector<platform::Subscription> followActiveArmSession(platform::ProviderContainer& container,
                                                           std::function<bool()> holds,
                                                           std::function<void()> recheck) {
  std::vector<platform::Subscription> subscriptions;
  subscriptions.push_back(
      container.listen(activeArmSessionStatusApartFromFrameClockProvider, [recheck](const auto&) { recheck(); }));
  // Every state frame writes its arm's status by slot (by arm id as well where it has one).
  subscriptions.push_back(container.listen(armSessionStatusBySlotProvider, [holds, recheck](const auto&) {
    // Runs at the rate of the state frames, so a held session costs one holds call and the recheck
    // is kept for a session that is not held, whose return a frame may show.
    if (!holds()) recheck();
  }));
  return subscriptions;
}

// Coordinators are compared by pointer. The requested slot is not compared, so a session captured
// for the active arm equals one captured by slot for the same arm and runtime.
bool ActiveControlSession::sameSession(const std::optional<ActiveControlSession>& other) const {
  return other && other->coordinator_ == coordinator_ && other->runtimeGeneration_ == runtimeGeneration_ &&
         _matchesConnection(connection_, other->connection_);
}

JointStates ActiveControlSession::jointStates(const platform::ProviderReader& read) const {
  return selectJoints(read, [](const JointStates& states) { return states; });
}

std::optional<Pose> ActiveControlSession::pose(const platform::ProviderReader& read) const {
  // The arm id comes first, as in _matchesConnection; the slot serves only an arm without one. The
  // key is the captured arm's, and whether the session is still current is not checked here.
  if (!connection_.armId.isEmpty()) {
    return read(endEffectorPoseByArmIdProvider.select(
        [armId = connection_.armId](const ByArmId<Pose>& byArm) { return byArm.value(armId); }));
  }
  return read(endEffectorPoseBySlotProvider.select(
      [slot = connection_.slot](const BySlot<Pose>& bySlot) { return bySlot.value(slot); }));
}

std::optional<MotorState> ActiveControlSession::gripper(const platform::ProviderReader& read) const {
  // Chooses the key as pose does, so both readings belong to the same arm.
  if (!connection_.armId.isEmpty()) {
    return read(gripperStateByArmIdProvider.select(
        [armId = connection_.armId](const ByArmId<MotorState>& byArm) { return byArm.value(armId); }));
  }
  return read(gripperStateBySlotProvider.select(
      [slot = connection_.slot](const BySlot<MotorState>& bySlot) { return bySlot.value(slot); }));
}

}  // namespace core
