/*
 * Keeps one process-wide endpoint set, which scoped objects replace and put back.
 */
#include "core/communication/controller_endpoints.h"

namespace core {
namespace {
ControllerEndpoints& current() {
  static ControllerEndpoints endpoints;
  return endpoints;
}
}  // namespace

const ControllerEndpoints& controllerEndpoints() { return current(); }

// previous_ is copied before the body overwrites the set; nested scopes must end in reverse order.
ScopedControllerEndpoints::ScopedControllerEndpoints(ControllerEndpoints endpoints) : previous_(current()) {
  current() = endpoints;
}

ScopedControllerEndpoints::~ScopedControllerEndpoints() { current() = previous_; }

}  // namespace core
