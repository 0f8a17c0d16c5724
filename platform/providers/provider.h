#pragma once

// Computed providers (Provider<T>), writable state holders (StateProvider<T>) and selections.
// Declare each provider once at namespace scope:
//
//   inline const StateProvider<int> counterProvider{0};
//   inline const Provider<QString> counterTextProvider{[](Ref& ref) {
//     return QString::number(ref.watch(counterProvider));
//   }};
//
// A provider handle is cheap to copy; copies are the same provider.

#include "platform/providers/provider_core.h"

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

template <typename P, typename U>
class Selected;

namespace detail {

// Marks the constructor that wraps an existing core (family members).
struct CoreTag {};
inline constexpr CoreTag coreTag{};

template <typename T>
class ComputedCore : public ProviderCore {
 public:
  std::function<T(Ref&)> create;
  void build(BuildContext& context) const override {
    try {
      context.setValue(std::make_shared<const T>(create(context.ref())));
    } catch (...) {
      context.setError(std::current_exception());
    }
  }
};

// Common part of every provider handle: identity, options, selection.
template <typename Self, typename CoreT>
class ProviderHandle {
 public:
  const CorePtr& core() const { return erased_; }

  // Disposed once nothing listens to or watches it any more (after the current turn).
  Self autoDispose() && {
    core_->autoDispose = true;
    return std::move(static_cast<Self&>(*this));
  }
  // A name for error messages (cycles).
  Self named(std::string name) && {
    core_->name = std::move(name);
    return std::move(static_cast<Self&>(*this));
  }

  template <typename F>
  auto select(F fn) const {
    using U = std::remove_cvref_t<std::invoke_result_t<F&, const typename Self::Value&>>;
    return Selected<Self, U>(static_cast<const Self&>(*this), std::move(fn));
  }

 protected:
  explicit ProviderHandle(std::shared_ptr<CoreT> core) : core_(core), erased_(std::move(core)) {}
  std::shared_ptr<CoreT> core_;
  CorePtr erased_;
};

}  // namespace detail

// A selected part of a provider's value: watch/listen notify only when it changes (==).
template <typename P, typename U>
class Selected {
 public:
  using Value = U;
  template <typename F>
  Selected(P provider, F fn) : provider_(std::move(provider)) {
    using V = typename P::Value;
    selector_.select = [fn = std::move(fn)](const detail::Erased& value) -> detail::Erased {
      return std::make_shared<const U>(fn(detail::cast<V>(value)));
    };
    selector_.equal = [](const detail::Erased& a, const detail::Erased& b) {
      return detail::cast<U>(a) == detail::cast<U>(b);
    };
  }
  const detail::CorePtr& core() const { return provider_.core(); }
  const detail::Selector* selector() const { return &selector_; }

 private:
  P provider_;
  detail::Selector selector_;
};

template <Watchable P, typename F>
auto select(const P& provider, F fn) {
  return provider.select(std::move(fn));
}

// A value computed from other providers: T create(Ref&).
template <typename T>
class Provider : public detail::ProviderHandle<Provider<T>, detail::ComputedCore<T>> {
  using Base = detail::ProviderHandle<Provider<T>, detail::ComputedCore<T>>;

 public:
  using Value = T;
  using Core = detail::ComputedCore<T>;
  using Create = std::function<T(Ref&)>;

  template <typename F>
    requires std::is_invocable_r_v<T, F&, Ref&>
  Provider(F create) : Base(makeCore(Create(std::move(create)))) {}
  Provider(detail::CoreTag, std::shared_ptr<Core> core) : Base(std::move(core)) {}

  static std::shared_ptr<Core> makeCore(Create create) {
    auto core = std::make_shared<Core>();
    core->create = std::move(create);
    return core;
  }

  Override overrideWithValue(T value) const {
    return overrideWith([value = std::move(value)](Ref&) { return value; });
  }
  Override overrideWith(Create create) const {
    Override result;
    result.target = this->core_.get();
    result.keep = this->erased_;
    result.replacement = makeCore(std::move(create));
    return result;
  }
};

template <typename T>
class StateProvider;

// Reads and writes a state holder. Writing a state that is gone does nothing.
template <typename T>
class StateController {
 public:
  explicit StateController(detail::NodeRef node) : node_(std::move(node)) {}
  T state() const { return detail::cast<T>(detail::nodeValue(node_)); }
  // Stores `value` and notifies, also when it equals the current value.
  void set(T value) const { detail::nodeWrite(node_, std::make_shared<const T>(std::move(value))); }
  template <typename F>
  void update(F&& fn) const {
    set(std::forward<F>(fn)(state()));
  }
  bool isAlive() const { return detail::nodeAlive(node_); }

 private:
  detail::NodeRef node_;
};

// A writable value with an initial value (or an initial create function).
template <typename T>
class StateProvider : public detail::ProviderHandle<StateProvider<T>, detail::ComputedCore<T>> {
  using Base = detail::ProviderHandle<StateProvider<T>, detail::ComputedCore<T>>;

 public:
  using Value = T;
  using Core = detail::ComputedCore<T>;
  using Create = std::function<T(Ref&)>;

  template <typename F>
    requires std::is_invocable_r_v<T, F&, Ref&>
  StateProvider(F create) : Base(makeCore(Create(std::move(create)))) {}
  StateProvider(T initial) : Base(makeCore([value = std::move(initial)](Ref&) { return value; })) {}
  StateProvider(detail::CoreTag, std::shared_ptr<Core> core) : Base(std::move(core)) {}

  static std::shared_ptr<Core> makeCore(Create create) {
    auto core = std::make_shared<Core>();
    core->create = std::move(create);
    return core;
  }
  static StateController<T> notifierFor(detail::NodeRef node) { return StateController<T>(std::move(node)); }

  // Starts with `value` instead of the declared initial value.
  Override overrideWithValue(T value) const {
    return overrideWith([value = std::move(value)](Ref&) { return value; });
  }
  Override overrideWith(Create create) const {
    Override result;
    result.target = this->core_.get();
    result.keep = this->erased_;
    result.replacement = makeCore(std::move(create));
    return result;
  }
};

}  // namespace platform
