/*
 * Keeps two maps in step: an entry in byKey_ carries the order number under which byOrder_ lists
 * its key, so inserting, erasing and evicting must change both.
 */
#include "core/services/arm_command/arm_completion_bindings.h"

namespace core {

ArmCompletionBindings::Binding ArmCompletionBindings::find(const QString& key) const {
  const auto it = byKey_.constFind(key);
  return it == byKey_.cend() ? nullptr : it->binding;
}

void ArmCompletionBindings::insert(const QString& key, Binding binding) {
  if (byKey_.contains(key)) return;
  // Numbers only grow, so the first entry of byOrder_ is the oldest.
  const std::uint64_t order = nextOrder_++;
  byKey_.insert(key, Entry{order, std::move(binding)});
  byOrder_.emplace(order, key);
}

void ArmCompletionBindings::eraseIf(const std::function<bool(const ArmCompletionBinding&)>& predicate) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    if (predicate(*it->binding)) {
      // Must come before the erase below, which destroys the entry holding the order number.
      byOrder_.erase(it->order);
      it = byKey_.erase(it);
    } else {
      ++it;
    }
  }
}

void ArmCompletionBindings::clear() {
  byKey_.clear();
  byOrder_.clear();
}

bool ArmCompletionBindings::evictOldestIdle() {
  for (auto it = byOrder_.begin(); it != byOrder_.end(); ++it) {
    const auto entry = byKey_.find(it->second);
    if (entry->binding->waiters != 0) continue;
    byKey_.erase(entry);
    byOrder_.erase(it);
    return true;
  }
  return false;
}

}  // namespace core
