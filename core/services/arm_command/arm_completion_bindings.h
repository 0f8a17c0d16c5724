#pragma once

// Who may wait for the end of each accepted operation, by completion key, in the order the
// bindings were made. Finding the oldest binding without waiters costs a walk from the oldest
// entry, not over every entry. The keys (which share their runtime's long prefix) are found by
// hash; the order lives in the walk's own map.

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace core {

struct ArmActiveSession;

// Who may wait for the end of an accepted operation.
struct ArmCompletionBinding {
  QString owner;
  std::int64_t ownerGeneration = 0;
  std::shared_ptr<ArmActiveSession> session;
  std::int64_t runtimeGeneration = 0;
  std::int64_t waiters = 0;  // a binding with waiters is never evicted
};

class ArmCompletionBindings {
 public:
  using Binding = std::shared_ptr<ArmCompletionBinding>;

  // The binding under `key`, or none.
  Binding find(const QString& key) const;
  bool contains(const QString& key) const { return byKey_.contains(key); }
  // Stores `binding` under `key` as the newest, unless a binding is there already.
  void insert(const QString& key, Binding binding);
  void eraseIf(const std::function<bool(const ArmCompletionBinding&)>& predicate);
  void clear();
  std::size_t size() const { return byKey_.size(); }
  // Removes the oldest binding without waiters; false when every binding has waiters.
  bool evictOldestIdle();

 private:
  struct Entry {
    std::uint64_t order = 0;
    Binding binding;
  };
  QHash<QString, Entry> byKey_;
  std::map<std::uint64_t, QString> byOrder_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace core
