#pragma once

// The command coordinators of the connected arms, by arm id and by slot (the same coordinator may
// stand in both). The cache owns what it holds: removing an entry disposes its coordinator.

#include "core/models/arm_enums.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <map>
#include <memory>

namespace core {

class ArmCommandCoordinator;

class ArmCommandCoordinatorCache {
 public:
  ArmCommandCoordinatorCache() = default;
  ArmCommandCoordinatorCache(const ArmCommandCoordinatorCache&) = delete;
  ArmCommandCoordinatorCache& operator=(const ArmCommandCoordinatorCache&) = delete;

  // Store, replacing what was there without disposing it.
  void putSlot(ArmSlot slot, std::shared_ptr<ArmCommandCoordinator> coordinator);
  void putArm(const QString& armId, std::shared_ptr<ArmCommandCoordinator> coordinator);

  std::shared_ptr<ArmCommandCoordinator> slot(ArmSlot slot) const;
  std::shared_ptr<ArmCommandCoordinator> arm(const QString& armId) const;

  // Remove the entry and dispose its coordinator, if any.
  void removeSlot(ArmSlot slot);
  void removeArm(const QString& armId);

  // Empties both maps and disposes every coordinator once, one after another.
  QCoro::Task<void> dispose();

 private:
  std::map<QString, std::shared_ptr<ArmCommandCoordinator>> byArmId_;
  std::map<ArmSlot, std::shared_ptr<ArmCommandCoordinator>> bySlot_;
};

}  // namespace core
