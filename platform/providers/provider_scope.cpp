/*
 * Keeps a process-wide list of live scopes, to which each scope adds itself once its container is
 * built and from which lookups take the newest.
 */
#include "platform/providers/provider_scope.h"

#include <algorithm>
#include <stdexcept>

namespace platform {

namespace {
// Live scopes, oldest first; the last one is the root.
std::vector<ProviderScope*>& liveScopes() {
  static std::vector<ProviderScope*> scopes;
  return scopes;
}
}  // namespace

ProviderScope::ProviderScope(std::vector<Override> overrides) : container_(std::move(overrides)) {
  liveScopes().push_back(this);
}

ProviderScope::~ProviderScope() {
  // Leaving the list before disposal means lookups made meanwhile no longer find this container.
  std::erase(liveScopes(), this);
  container_.dispose();
}

ProviderContainer& rootContainer() {
  if (liveScopes().empty()) throw std::logic_error("no ProviderScope is active");
  return liveScopes().back()->container();
}

bool hasRootContainer() { return !liveScopes().empty(); }

}  // namespace platform
