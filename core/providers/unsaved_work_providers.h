#pragma once

// Work that a page holds in memory only and that would be lost with the page: a block program
// changed since it was last saved or opened, a teaching recording not yet saved. Pages say so
// here while it lasts; whatever would end such a page asks first (the shell's tab switch, the
// window's close).

#include "platform/providers/provider.h"

#include <QString>

#include <vector>

namespace platform {
class ProviderContainer;
}

namespace core {

struct UnsavedWork {
  quint64 owner = 0;  // the page's number (nextUnsavedWorkOwner)
  QString what;       // what would be lost, as the operator calls it ("积木程序", "示教录制")
  bool operator==(const UnsavedWork&) const = default;
};

// Every page's unsaved work, in the order it began.
extern const platform::StateProvider<std::vector<UnsavedWork>> unsavedWorkProvider;

// A number for a page that reports unsaved work.
quint64 nextUnsavedWorkOwner();
// Records that `owner` holds unsaved work `what` (an empty `what`: none). Writes only when that
// changes; nothing once the container is gone.
void setUnsavedWork(platform::ProviderContainer& container, quint64 owner, const QString& what);

// "积木程序" or "积木程序和示教录制" (each kind once, in order); empty for none.
QString unsavedWorkText(const std::vector<UnsavedWork>& work);

}  // namespace core
