/*
 * Builds, rebinds and replaces the coordinators as provider rebuilds. The arm-id family does the
 * work and stores its results in the cache; the slot family and the active-arm provider lead to
 * it, so one arm yields the same coordinator by either route. A rebuild of the arm-id family that
 * keeps or makes a coordinator binds its callbacks to the new build, since those of a superseded
 * build do nothing. The callbacks write the error map by slot, which in turn drives the active
 * error and the stop-and-disable providers.
 */
#include "core/services/arm_command/arm_command_coordinator_providers.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_cache.h"
#include "platform/async/detach.h"

#include <utility>

namespace core {

using platform::Provider;
using platform::ProviderFamily;
using platform::Ref;
using platform::StateProvider;

namespace {

// The shared_ptr is taken by value so the coroutine frame keeps the cache alive until its disposal
// has finished.
QCoro::Task<void> disposeCache(std::shared_ptr<ArmCommandCoordinatorCache> cache) { co_await cache->dispose(); }

ArmCommandCoordinatorPtr buildForArmId(Ref& ref, const QString& armId) {
  // Only this arm's entries: another arm connecting or leaving does not rebuild this member.
  const std::optional<ArmConnection> connection = ref.watch(connectedArmInstancesProvider.select(
      [armId](const ByArmId<ArmConnection>& arms) { return arms.value(armId); }));
  const RobotCommunicatorPtr link = ref.watch(communicatorByArmIdProvider.select(
      [armId](const ByArmId<RobotCommunicatorPtr>& links) { return links.value(armId).value_or(nullptr); }));
  // Read, not watched: the cache is a store that this build itself changes, not an input that
  // should rebuild it.
  const std::shared_ptr<ArmCommandCoordinatorCache> cache = ref.read(armCommandCoordinatorCacheProvider);
  const ArmCommandCoordinatorPtr cached = cache->arm(armId);

  // With the connection gone the cached coordinator stays in use, but its callbacks must move to
  // this build or they fall silent. With nothing cached the result is null.
  if (!connection.has_value()) {
    if (cached) _bindArmIdCoordinatorCallbacks(ref, armId, cached);
    return cached;
  }
  if (cached && _sameCoordinatorDevice(cached->connection(), *connection)) {
    cached->rebindConnection(*connection);
    _bindArmIdCoordinatorCallbacks(ref, armId, cached);
    // A null link leaves the old communicator in place. The rebind is a coroutine and this build
    // cannot wait for it, so it is detached.
    if (link && link != cached->communicator()) {
      platform::detach(cached->rebindCommunicator(link), QStringLiteral("arm command coordinator rebind"));
    }
    return cached;
  }
  // Another device session: the old coordinator must not command the new one.
  if (cached) cache->removeArm(armId);
  // The link is watched above, so its arrival runs this build again.
  if (!link) return nullptr;
  ArmCommandCoordinatorPtr created = ArmCommandCoordinator::create(link, *connection, {});
  _bindArmIdCoordinatorCallbacks(ref, armId, created);
  cache->putArm(armId, created);
  return created;
}

ArmCommandCoordinatorPtr buildForSlot(Ref& ref, const ArmSlot& slot) {
  // Just the arm id is selected, so a connection change that keeps the id does not rebuild the
  // slot's provider here.
  const std::optional<QString> armId =
      ref.watch(connectedArmsProvider.select([slot](const BySlot<ArmConnection>& arms) -> std::optional<QString> {
        const ArmConnection* connection = arms.find(slot);
        if (connection == nullptr) return std::nullopt;
        return connection->armId;
      }));
  if (!armId.has_value()) return nullptr;
  return ref.watch(armCommandCoordinatorForArmIdProvider(*armId));
}

// The provider behind `ref` is worked out again once the pending stop-and-disable has settled.
QCoro::Task<void> followStopDisablePending(ArmCommandCoordinatorPtr coordinator, Ref ref) {
  try {
    co_await coordinator->stopAndDisableConfirmed();
  } catch (...) {
    // The coordinator went: nothing of it is pending any more.
  }
  // A superseded build has a successor that follows the state itself, so it must not invalidate
  // anything.
  if (ref.isCurrent()) ref.invalidateSelf();
}

bool buildStopDisablePending(Ref& ref, const ArmSlot& slot) {
  const ArmCommandCoordinatorPtr coordinator = ref.watch(armCommandCoordinatorForSlotProvider(slot));
  // An attempt's failure is reported as it is recorded (and the request stays pending).
  ref.watch(armCommandErrorBySlotProvider);
  // A pending request without a failed attempt reads as false; the watch above brings this build
  // back when a failure is stored.
  if (!coordinator || coordinator->disposed() || !coordinator->stopAndDisablePending() ||
      !coordinator->stopAndDisableFailure()) {
    return false;
  }
  platform::detach(followStopDisablePending(coordinator, ref), QStringLiteral("arm stop-and-disable pending"));
  return true;
}

}  // namespace

bool _sameCoordinatorDevice(const ArmConnection& a, const ArmConnection& b) {
  return a.armId == b.armId && a.serial == b.serial && a.slot == b.slot && a.resource == b.resource &&
         a.runtimeId == b.runtimeId;
}

void _bindArmIdCoordinatorCallbacks(const Ref& ref, const QString& armId, const ArmCommandCoordinatorPtr& coordinator) {
  // Weak: the coordinator holds these callbacks.
  const std::weak_ptr<ArmCommandCoordinator> weak = coordinator;
  // A copy, because the callbacks outlive the build whose `ref` was passed by reference.
  const Ref bound = ref;
  coordinator->rebindCallbacks(
      [bound, weak](const ArmCommandResult&) {
        const ArmCommandCoordinatorPtr self = weak.lock();
        if (!self || !bound.isCurrent()) return;
        // Written even when the slot had no failure: watchers hear of every accepted command.
        bound.notifier(armCommandErrorBySlotProvider)
            .set(bound.read(armCommandErrorBySlotProvider).without(self->connection().slot));
      },
      [bound, weak](const ArmCommandException& error) {
        const ArmCommandCoordinatorPtr self = weak.lock();
        if (!self || !bound.isCurrent()) return;
        bound.notifier(armCommandErrorBySlotProvider)
            .set(bound.read(armCommandErrorBySlotProvider).with(self->connection().slot, error));
      },
      [bound, armId]() {
        if (!bound.isCurrent()) return false;
        const ByArmId<ArmSessionStatus> statuses = bound.read(armSessionStatusByArmIdProvider);
        const ArmSessionStatus* status = statuses.find(armId);
        return status != nullptr && status->phase == ArmConnectionPhase::operational && status->motionReady;
      });
}

const Provider<std::shared_ptr<ArmCommandCoordinatorCache>> armCommandCoordinatorCacheProvider{[](Ref& ref) {
  auto cache = std::make_shared<ArmCommandCoordinatorCache>();
  ref.onDispose([cache] { return disposeCache(cache); });
  return cache;
}};

const ProviderFamily<ArmCommandCoordinatorPtr, QString> armCommandCoordinatorForArmIdProvider{buildForArmId};

const ProviderFamily<ArmCommandCoordinatorPtr, ArmSlot> armCommandCoordinatorForSlotProvider{buildForSlot};

const StateProvider<BySlot<ArmCommandException>> armCommandErrorBySlotProvider{BySlot<ArmCommandException>{}};

const ProviderFamily<bool, ArmSlot> armStopDisablePendingBySlotProvider{buildStopDisablePending};

const Provider<ArmCommandCoordinatorPtr> activeArmCommandCoordinatorProvider{[](Ref& ref) {
  // With an active arm id the active slot is not watched, so a slot change alone does not rebuild
  // this.
  if (const std::optional<QString> armId = ref.watch(activeArmIdProvider)) {
    return ref.watch(armCommandCoordinatorForArmIdProvider(*armId));
  }
  return ref.watch(armCommandCoordinatorForSlotProvider(ref.watch(activeArmSlotProvider)));
}};

const Provider<std::optional<ArmCommandException>> activeArmCommandErrorProvider{
    [](Ref& ref) -> std::optional<ArmCommandException> {
      const ArmSlot slot = ref.watch(activeArmSlotProvider);
      const BySlot<ArmCommandException> errors = ref.watch(armCommandErrorBySlotProvider);
      const std::optional<ArmConnection> connection = ref.watch(activeArmConnectionProvider);
      const ArmCommandException* error = errors.find(slot);
      if (error == nullptr) return std::nullopt;
      // A failure without a session id is shown whether or not an arm is connected.
      if (!error->sessionId().has_value()) return *error;
      if (connection.has_value() && error->sessionId()->isEmpty()) return *error;
      return std::nullopt;
    }};

const Provider<bool> activeArmStopDisablePendingProvider{
    [](Ref& ref) { return ref.watch(armStopDisablePendingBySlotProvider(ref.watch(activeArmSlotProvider))); }};

}  // namespace core
