#pragma once

// A read or watch function handed to code that reads providers on a caller's behalf (a helper
// that captures the active arm, say): the helper reads through it, and the caller decides
// whether that read makes a dependency.
//
//   auto session = ActiveSession::capture(ProviderReader::watching(ref));   // in a build
//   if (session->isCurrent(ProviderReader::reading(container))) ...         // in an action
//
// A reader holds a copy of the Ref (or the container's core), so it may be kept; using it
// after its build ended or its container was disposed fails like the Ref or container would.

#include "platform/providers/provider_core.h"

#include <functional>
#include <memory>
#include <utility>

namespace platform {

class ProviderReader {
 public:
  // ProviderContainer::read.
  static ProviderReader reading(ProviderContainer& container) {
    return ProviderReader([core = container.core()](const detail::CorePtr& provider, const detail::Selector* selector) {
      return detail::containerRead(core, provider, selector);
    });
  }
  // Ref::read: no dependency.
  static ProviderReader reading(const Ref& ref) {
    return ProviderReader([ref](const detail::CorePtr& provider, const detail::Selector* selector) {
      return detail::RefAccess::read(ref, provider, selector);
    });
  }
  // Ref::watch: the reading build is recomputed when what it read changes (for a selection,
  // when the selected value changes).
  static ProviderReader watching(const Ref& ref) {
    return ProviderReader([ref](const detail::CorePtr& provider, const detail::Selector* selector) {
      return detail::RefAccess::watch(ref, provider, selector);
    });
  }

  // The provider's (or selection's) current value through the chosen function.
  template <Watchable P>
  typename P::Value operator()(const P& provider) const {
    return detail::cast<typename P::Value>(read_(provider.core(), detail::selectorOf(provider)));
  }

 private:
  using ReadFn = std::function<detail::Erased(const detail::CorePtr&, const detail::Selector*)>;
  explicit ProviderReader(ReadFn read) : read_(std::move(read)) {}
  ReadFn read_;
};

}  // namespace platform
