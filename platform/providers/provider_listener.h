#pragma once

// A widget's provider subscriptions. Create it as a child of the widget (or as a member) so
// that its subscriptions end with the widget:
//
//   auto* providers = new ProviderListener(this);
//   providers->watch(counterProvider, [this](int value) { label_->setNum(value); });
//
// listen/watch without a container use rootContainer(). A subscription outliving its container
// is harmless.

#include "platform/providers/provider_core.h"
#include "platform/providers/provider_scope.h"

#include <QObject>

#include <utility>
#include <vector>

namespace platform {

class ProviderListener : public QObject {
 public:
  explicit ProviderListener(QObject* owner = nullptr);
  ~ProviderListener() override;

  // callback(previous, next) or callback(next) on each change (see ProviderContainer::listen).
  template <Watchable P, typename F>
  void listen(ProviderContainer& container, const P& provider, F&& callback, bool fireImmediately = false) {
    subscriptions_.push_back(container.listen(provider, std::forward<F>(callback), fireImmediately));
  }
  template <Watchable P, typename F>
  void listen(const P& provider, F&& callback, bool fireImmediately = false) {
    listen(rootContainer(), provider, std::forward<F>(callback), fireImmediately);
  }

  // callback(value) now and on every change.
  template <Watchable P, typename F>
  void watch(ProviderContainer& container, const P& provider, F&& callback) {
    using V = typename P::Value;
    listen(container, provider, [cb = std::forward<F>(callback)](const V& value) mutable { cb(value); }, true);
  }
  template <Watchable P, typename F>
  void watch(const P& provider, F&& callback) {
    watch(rootContainer(), provider, std::forward<F>(callback));
  }

  // Ends every subscription held so far.
  void clear();
  std::size_t size() const { return subscriptions_.size(); }

 private:
  std::vector<Subscription> subscriptions_;
};

}  // namespace platform
