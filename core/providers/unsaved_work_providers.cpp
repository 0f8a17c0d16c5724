/*
 * Keeps one list entry for each owner in the container's state and joins the kinds of work into
 * one text. A change is made on a copy of the list, which is then written back whole.
 */
#include "core/providers/unsaved_work_providers.h"

#include "platform/providers/providers.h"

#include <QStringList>

#include <algorithm>

namespace core {

const platform::StateProvider<std::vector<UnsavedWork>> unsavedWorkProvider{
    [](platform::Ref&) { return std::vector<UnsavedWork>{}; }};

quint64 nextUnsavedWorkOwner() {
  // Counting starts at 1, so 0, the default of `UnsavedWork::owner`, is not handed out first.
  static quint64 next = 0;
  return ++next;
}

void setUnsavedWork(platform::ProviderContainer& container, quint64 owner, const QString& what) {
  if (container.isDisposed()) return;
  const auto holder = container.notifier(unsavedWorkProvider);
  if (!holder.isAlive()) return;
  std::vector<UnsavedWork> work = holder.state();
  const auto found = std::find_if(work.begin(), work.end(), [owner](const UnsavedWork& w) { return w.owner == owner; });
  if (what.isEmpty()) {
    if (found == work.end()) return;
    work.erase(found);
  } else if (found == work.end()) {
    work.push_back(UnsavedWork{owner, what});
  } else {
    if (found->what == what) return;
    // Changed in place, so the owner keeps its position in the list.
    found->what = what;
  }
  holder.set(std::move(work));
}

QString unsavedWorkText(const std::vector<UnsavedWork>& work) {
  QStringList kinds;
  for (const UnsavedWork& w : work) {
    // Kinds A, B, A from three owners give "A和B".
    if (!kinds.contains(w.what)) kinds << w.what;
  }
  return kinds.join(QStringLiteral("和"));
}

}  // namespace core
