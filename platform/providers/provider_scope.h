#pragma once

// The application's one container. main() creates a ProviderScope for the life of the
// application; widgets reach it through rootContainer(). A test may create its own scope (with
// overrides); scopes nest, and the newest live scope is the root until it ends.

#include "platform/providers/provider_core.h"

#include <vector>

namespace platform {

class ProviderScope {
 public:
  explicit ProviderScope(std::vector<Override> overrides = {});
  ~ProviderScope();
  ProviderScope(const ProviderScope&) = delete;
  ProviderScope& operator=(const ProviderScope&) = delete;

  ProviderContainer& container() { return container_; }

 private:
  ProviderContainer container_;
};

// The container of the newest live ProviderScope; throws std::logic_error without one.
ProviderContainer& rootContainer();
bool hasRootContainer();

}  // namespace platform
