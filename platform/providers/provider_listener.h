#pragma once

// A widget's provider subscriptions, ended with the widget. Hold it as the widget's last member,
// made with the widget as its owner, so that it is destroyed first: no callback reaches the
// widget once its members start to go (a destructor body that may start a provider wave calls
// clear() first):
//
//   platform::ProviderListener providers_{this};  // the last member
//   providers_.watch(counterProvider, [this](int value) { label_->setNum(value); });
//
// (A listener made with `new ProviderListener(this)` ends only in QObject's destructor, after
// the widget's own members and destructor body are gone.)
//
// A follower that must go while a provider wave runs (its connection went away, a rebuild drops
// it) is taken down with retire(), never deleted there: one of its own callbacks may be running
// further up the stack (a read inside it settled the change that led here) and returns into it.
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
  Q_OBJECT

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

  // Takes `owner` down from inside a provider wave: every ProviderListener it owns (itself, its
  // children and theirs) ends its subscriptions now, so nothing of this wave or a later one
  // reaches it, and the owner is deleted after the current event, so that a callback of its own
  // that is still running returns into a live object. A widget leaves its layout and hides
  // itself first where it must vanish at once.
  static void retire(QObject* owner);

 private:
  std::vector<Subscription> subscriptions_;
};

}  // namespace platform
