#pragma once

// Notifier classes: a state whose operations live in a class.
//
//   class CounterNotifier : public Notifier<int> {
//    public:
//     int build(Ref&) override { return 0; }
//     void increment() { setState(state() + 1); }
//   };
//   inline const NotifierProvider<CounterNotifier> counterProvider;
//
// Each build has its own instance: a recompute (something it watched changed, or an
// invalidate) makes a fresh one and runs its build(), so nothing of the old instance's fields
// survives. container.notifier(p) / ref.notifier(p) give the current instance
// (std::shared_ptr<N>); read/watch give the state. setState on an instance that is no longer
// current (rebuilt or disposed) does nothing.
//
// AsyncNotifier<T> (async_notifier.h) is the same with an asynchronous build.

#include "platform/providers/provider.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace platform {

namespace detail {
struct NotifierAccess {
  template <typename N>
  static void attach(N& notifier, const Ref& ref) {
    notifier.ref_ = ref;
  }
};
Erased notifierState(const NodeRef& node);
}  // namespace detail

template <typename T>
class Notifier {
 public:
  using State = T;
  virtual ~Notifier() = default;
  virtual T build(Ref& ref) = 0;

  // The current state; throws std::logic_error before the first build has produced one.
  T state() const { return detail::cast<T>(detail::notifierState(detail::RefAccess::self(ref_))); }

 protected:
  // Stores and notifies, also when equal to the current state.
  void setState(T value) {
    detail::nodeWrite(detail::RefAccess::self(ref_), std::make_shared<const T>(std::move(value)),
                      detail::RefAccess::generation(ref_));
  }
  // The reference of the latest build.
  const Ref& ref() const { return ref_; }

 private:
  friend struct detail::NotifierAccess;
  Ref ref_;
};

namespace detail {

template <typename N>
class NotifierCore : public ProviderCore {
 public:
  using State = typename N::State;
  std::function<std::shared_ptr<N>()> factory;
  void build(BuildContext& context) const override {
    try {
      auto& slot = context.slot();
      if (!slot) slot = factory();
      N& notifier = *static_cast<N*>(slot.get());
      NotifierAccess::attach(notifier, context.ref());
      context.setValue(std::make_shared<const State>(notifier.build(context.ref())));
    } catch (...) {
      context.setError(std::current_exception());
    }
  }
};

}  // namespace detail

namespace detail {

// What the synchronous and the asynchronous notifier providers share: made from a factory of
// notifier instances, overridable with another factory.
template <typename Self, typename N, typename CoreT>
class NotifierProviderBase : public ProviderHandle<Self, CoreT> {
  using Base = ProviderHandle<Self, CoreT>;

 public:
  using Value = typename N::State;
  using Core = CoreT;
  using Create = std::function<std::shared_ptr<N>()>;

  NotifierProviderBase()
    requires std::is_default_constructible_v<N>
      : Base(makeCore([] { return std::make_shared<N>(); })) {}
  template <typename F>
    requires std::is_invocable_r_v<std::shared_ptr<N>, F&>
  NotifierProviderBase(F factory) : Base(makeCore(Create(std::move(factory)))) {}
  NotifierProviderBase(CoreTag, std::shared_ptr<Core> core) : Base(std::move(core)) {}

  static std::shared_ptr<Core> makeCore(Create factory) {
    auto core = std::make_shared<Core>();
    core->factory = std::move(factory);
    return core;
  }
  static std::shared_ptr<N> notifierFor(NodeRef node) { return std::static_pointer_cast<N>(nodeSlot(node)); }

  // Uses another instance (for example a subclass with a fixed build()).
  Override overrideWith(Create factory) const {
    Override result;
    result.target = this->core_.get();
    result.keep = this->erased_;
    result.replacement = makeCore(std::move(factory));
    return result;
  }
};

}  // namespace detail

template <typename N>
class NotifierProvider : public detail::NotifierProviderBase<NotifierProvider<N>, N, detail::NotifierCore<N>> {
 public:
  using detail::NotifierProviderBase<NotifierProvider<N>, N, detail::NotifierCore<N>>::NotifierProviderBase;
};

}  // namespace platform
