/*
 * Holds shared coordinators in two maps and starts their disposal when an entry is removed.
 * Lookups give null for an unknown key. The two maps are independent: putting or removing under
 * one key leaves the other map as it is, so a caller that stores a coordinator in both has both
 * entries to look after. dispose() drains the two maps together.
 */
#include "core/services/arm_command/arm_command_coordinator_cache.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/async/detach.h"

#include <algorithm>
#include <vector>

namespace core {

namespace {

void disposeLater(std::shared_ptr<ArmCommandCoordinator> coordinator) {
  if (coordinator) platform::detach(coordinator->dispose(), QStringLiteral("arm command coordinator dispose"));
}

}  // namespace

void ArmCommandCoordinatorCache::putSlot(ArmSlot slot, std::shared_ptr<ArmCommandCoordinator> coordinator) {
  bySlot_[slot] = std::move(coordinator);
}

void ArmCommandCoordinatorCache::putArm(const QString& armId, std::shared_ptr<ArmCommandCoordinator> coordinator) {
  byArmId_[armId] = std::move(coordinator);
}

std::shared_ptr<ArmCommandCoordinator> ArmCommandCoordinatorCache::slot(ArmSlot slot) const {
  const auto it = bySlot_.find(slot);
  return it == bySlot_.end() ? nullptr : it->second;
}

std::shared_ptr<ArmCommandCoordinator> ArmCommandCoordinatorCache::arm(const QString& armId) const {
  const auto it = byArmId_.find(armId);
  return it == byArmId_.end() ? nullptr : it->second;
}

void ArmCommandCoordinatorCache::removeSlot(ArmSlot slot) {
  const auto it = bySlot_.find(slot);
  if (it == bySlot_.end()) return;
  // Taken out before the erase, which destroys the map node and ends the iterator's use.
  std::shared_ptr<ArmCommandCoordinator> removed = std::move(it->second);
  bySlot_.erase(it);
  disposeLater(std::move(removed));
}

void ArmCommandCoordinatorCache::removeArm(const QString& armId) {
  const auto it = byArmId_.find(armId);
  if (it == byArmId_.end()) return;
  std::shared_ptr<ArmCommandCoordinator> removed = std::move(it->second);
  byArmId_.erase(it);
  disposeLater(std::move(removed));
}

QCoro::Task<void> ArmCommandCoordinatorCache::dispose() {
  std::vector<std::shared_ptr<ArmCommandCoordinator>> coordinators;
  const auto gather = [&](const auto& map) {
    for (const auto& [key, coordinator] : map) {
      // Compared by pointer, so a coordinator stored under an arm id and a slot is gathered once.
      if (coordinator && std::find(coordinators.begin(), coordinators.end(), coordinator) == coordinators.end()) {
        coordinators.push_back(coordinator);
      }
    }
  };
  gather(byArmId_);
  gather(bySlot_);
  // The maps are emptied before the first co_await, so a lookup made while the disposals run finds
  // nothing.
  byArmId_.clear();
  bySlot_.clear();
  for (const auto& coordinator : coordinators) co_await coordinator->dispose();
}

}  // namespace core
