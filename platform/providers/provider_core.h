#pragma once

// The provider container: the root scope that holds one state per provider, the reference
// (Ref) that a create function uses to watch, read and listen to other providers, and the
// type-erased core behind them. Everything runs on the one UI event loop; nothing here locks.
//
// Recompute rule: when a provider changes, every provider that watched it becomes dirty.
// A dirty provider that has listeners or watchers is recomputed at once (in dependency order,
// once per wave of changes, before the write that caused it returns); a dirty provider that
// nobody listens to or watches is recomputed on its next read. Either way its build ends as soon
// as it becomes dirty: its onDispose callbacks run, the subscriptions of its build end and its
// Refs stop being current. What it watched stays alive (for auto-disposed providers) until it
// is recomputed.
//
// Every write stores the new value and notifies, even when it equals the old one; a computed
// provider notifies on every recompute. Only select() filters by equality.
//
// Listeners are called synchronously, in subscription order, from a snapshot: a listener may
// cancel others, write providers or dispose the container. An exception thrown by a listener
// or an onDispose callback goes to the uncaught-error sink (reportUncaughtError) and the rest
// still run; one thrown by a fireImmediately call reaches the caller of listen().
//
// An exception thrown by a create function becomes the provider's error: read and watch
// rethrow it (a watcher's build fails with it too) until a recompute succeeds. A provider that
// reaches itself through watch/read fails with ProviderCycleError. A build that keeps changing
// what it watches stops after 100 rounds with a std::logic_error as its error.

#include "platform/async/subscription.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace QCoro {
template <typename T>
class Task;
}  // namespace QCoro

namespace platform {

class Ref;
class ProviderContainer;

// A provider was watched or read from its own create function, directly or through others.
class ProviderCycleError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

class ContainerCore;
class Node;
using Erased = std::shared_ptr<const void>;

class BuildContext;

// The part of a provider declaration that builds its state. One per provider or family member;
// its address is the provider's identity within a container.
class ProviderCore {
 public:
  virtual ~ProviderCore();
  // Computes the state of a (re)build and stores it through the context. Exceptions of the
  // create function are caught by the implementation and stored as the provider's error.
  virtual void build(BuildContext& context) const = 0;

  bool autoDispose = false;
  std::string name;
  const void* family = nullptr;                // identity of the family of a member
  std::shared_ptr<const void> familyArgument;  // the member's argument (an Arg copy)
};
using CorePtr = std::shared_ptr<const ProviderCore>;

// Selection used by watch/listen of `provider.select(fn)`.
struct Selector {
  std::function<Erased(const Erased&)> select;
  std::function<bool(const Erased&, const Erased&)> equal;
};

// What a build sees of its state.
class BuildContext {
 public:
  BuildContext(Node& node, Ref& ref, Erased previous) : node_(node), ref_(ref), previous_(std::move(previous)) {}
  Ref& ref() const { return ref_; }
  void setValue(Erased value) const;
  void setError(std::exception_ptr error) const;
  // The value of the previous build (empty for the first build or after an error).
  const Erased& previousValue() const { return previous_; }
  // Storage of this build's notifier instance: it lives until the state is rebuilt or
  // disposed (a rebuild starts with an empty slot).
  std::shared_ptr<void>& slot() const;

 private:
  Node& node_;
  Ref& ref_;
  Erased previous_;
};

// A built state in a container, as held by controllers and notifiers.
struct NodeRef {
  std::weak_ptr<ContainerCore> container;
  std::weak_ptr<Node> node;
};

using ListenerFn = std::function<void(const Erased& previous, const Erased& next)>;

Erased containerRead(const std::shared_ptr<ContainerCore>& core, const CorePtr& provider, const Selector* selector);
Subscription containerListen(const std::shared_ptr<ContainerCore>& core, const CorePtr& provider,
                             const Selector* selector, ListenerFn onChange, bool fireImmediately);
NodeRef containerNode(const std::shared_ptr<ContainerCore>& core, const CorePtr& provider);
void containerInvalidate(const std::shared_ptr<ContainerCore>& core, const CorePtr& provider);
bool containerExists(const std::shared_ptr<ContainerCore>& core, const CorePtr& provider);

// Current value of a state (recomputed first when dirty); rethrows its error; throws
// std::logic_error when the state is gone.
Erased nodeValue(const NodeRef& ref);
// Stores and notifies. Dropped when the state or its container is gone (or being disposed), and
// when `writer` (the build generation of a notifier instance) is no longer the state's build.
void nodeWrite(const NodeRef& ref, Erased value, std::optional<std::uint64_t> writer = std::nullopt);
void containerBeginBatch(const std::shared_ptr<ContainerCore>& core);
void containerEndBatch(const std::shared_ptr<ContainerCore>& core);
bool nodeAlive(const NodeRef& ref);
std::shared_ptr<void> nodeSlot(const NodeRef& ref);

struct RefAccess;

template <typename V>
const V& cast(const Erased& value) {
  return *static_cast<const V*>(value.get());
}

template <typename P>
const Selector* selectorOf(const P& provider) {
  if constexpr (requires { provider.selector(); }) {
    return provider.selector();
  } else {
    return nullptr;
  }
}

// Adapts a typed callback: (const std::optional<V>& previous, const V& next) or (const V& next).
template <typename V, typename F>
ListenerFn wrapListener(F&& callback) {
  return [cb = std::forward<F>(callback)](const Erased& previous, const Erased& next) mutable {
    if constexpr (std::is_invocable_v<F&, const std::optional<V>&, const V&>) {
      std::optional<V> before;
      if (previous) before.emplace(cast<V>(previous));
      cb(before, cast<V>(next));
    } else {
      static_assert(std::is_invocable_v<F&, const V&>,
                    "listener must take (const std::optional<T>& previous, const T& next) or (const T& next)");
      cb(cast<V>(next));
    }
  };
}

}  // namespace detail

// Anything that can be watched, read or listened to: a provider, a family member or a selection.
template <typename P>
concept Watchable = requires(const P& p) {
  typename P::Value;
  { p.core() } -> std::convertible_to<detail::CorePtr>;
};

// Replaces a provider (or a whole family) in one container. Made by the providers'
// overrideWithValue / overrideWith.
class Override {
 public:
  const void* target = nullptr;
  bool family = false;
  std::shared_ptr<const void> keep;  // keeps the target alive (a family member made on the fly)
  detail::CorePtr replacement;                                                    // single provider
  std::function<detail::CorePtr(const detail::ProviderCore&)> familyReplacement;  // family member
};

// Keeps an auto-disposed provider alive until closed (or until the provider is recomputed).
// Copies share one link: closing any of them closes it.
class KeepAliveLink {
 public:
  KeepAliveLink() = default;
  void close();
  bool isOpen() const;

 private:
  friend struct detail::RefAccess;
  struct State {
    std::weak_ptr<detail::ContainerCore> container;
    std::weak_ptr<detail::Node> node;
    std::uint64_t generation = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// A provider's view of the container during (and after) one build. Copyable: a callback that a
// provider hands out captures a copy and checks isCurrent() before acting.
class Ref {
 public:
  Ref() = default;

  // Value of `provider`, and this provider is recomputed when it changes (for a selection,
  // only when the selected value changes).
  template <Watchable P>
  typename P::Value watch(const P& provider) const;
  // Value of `provider` without a dependency.
  template <Watchable P>
  typename P::Value read(const P& provider) const;
  // The same value shared instead of copied (never null): for a reader that only looks at a
  // large value, such as comparing it with what it would write. Values are immutable.
  template <Watchable P>
  std::shared_ptr<const typename P::Value> readShared(const P& provider) const;
  // Calls `callback` on every change of `provider` until this build ends.
  template <Watchable P, typename F>
  void listen(const P& provider, F&& callback, bool fireImmediately = false) const;
  // The controller of a state holder or the instance of a notifier class.
  template <Watchable P>
  auto notifier(const P& provider) const;
  template <Watchable P>
  void invalidate(const P& provider) const;

  // Runs `callback` when this build ends (the state becomes dirty, is recomputed or disposed);
  // callbacks run in reverse order of registration. A callback that returns QCoro::Task<void>
  // is started then and runs on by itself; ProviderContainer::disposeAsync() waits for it.
  template <typename F>
  void onDispose(F&& callback) const {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, QCoro::Task<void>>) {
      addAsyncDisposer(std::function<QCoro::Task<void>()>(std::forward<F>(callback)));
    } else {
      addDisposer(std::function<void()>(std::forward<F>(callback)));
    }
  }
  // Marks this provider dirty (recomputed at once if listened to, otherwise at its next read).
  // Ignored while this provider is being built.
  void invalidateSelf() const;
  // Keeps an auto-disposed provider alive while the link is open.
  KeepAliveLink keepAlive() const;
  // Whether this build is still the live one: not dirty, recomputed or disposed, and the
  // container is alive.
  bool isCurrent() const;
  // Whether the container is alive and not being disposed (this build may be stale).
  bool isContainerOpen() const;

 private:
  friend struct detail::RefAccess;
  friend class detail::ContainerCore;
  Ref(std::weak_ptr<detail::ContainerCore> container, std::weak_ptr<detail::Node> node, std::uint64_t generation)
      : container_(std::move(container)), node_(std::move(node)), generation_(generation) {}

  std::shared_ptr<detail::ContainerCore> lockContainer() const;
  void addDisposer(std::function<void()> callback) const;
  void addAsyncDisposer(std::function<QCoro::Task<void>()> callback) const;

  std::weak_ptr<detail::ContainerCore> container_;
  std::weak_ptr<detail::Node> node_;
  std::uint64_t generation_ = 0;
};

namespace detail {
struct RefAccess {
  static Erased watch(const Ref& ref, const CorePtr& provider, const Selector* selector);
  static Erased read(const Ref& ref, const CorePtr& provider, const Selector* selector);
  static void listen(const Ref& ref, const CorePtr& provider, const Selector* selector, ListenerFn onChange,
                     bool fireImmediately);
  static std::shared_ptr<ContainerCore> container(const Ref& ref) { return ref.lockContainer(); }
  static NodeRef self(const Ref& ref) { return NodeRef{ref.container_, ref.node_}; }
  static std::uint64_t generation(const Ref& ref) { return ref.generation_; }
  // Stores the result of an asynchronous build; dropped when `ref` is no longer current.
  static void completeAsync(const Ref& ref, Erased value);
  static KeepAliveLink makeLink(const Ref& ref);
};
}  // namespace detail

// The root scope. Tests create their own; the application has one (ProviderScope).
class ProviderContainer {
 public:
  ProviderContainer();
  explicit ProviderContainer(std::vector<Override> overrides);
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  template <Watchable P>
  typename P::Value read(const P& provider) {
    return detail::cast<typename P::Value>(
        detail::containerRead(core_, provider.core(), detail::selectorOf(provider)));
  }
  // The same value shared instead of copied (see Ref::readShared).
  template <Watchable P>
  std::shared_ptr<const typename P::Value> readShared(const P& provider) {
    return std::static_pointer_cast<const typename P::Value>(
        detail::containerRead(core_, provider.core(), detail::selectorOf(provider)));
  }

  // Calls `callback(previous, next)` on each change until the subscription ends; with
  // fireImmediately, first with (no previous, current value). A change whose recompute fails
  // is not delivered. `previous` is the last value this listener was given (selected value for
  // a selection).
  template <Watchable P, typename F>
  [[nodiscard]] Subscription listen(const P& provider, F&& callback, bool fireImmediately = false) {
    return detail::containerListen(core_, provider.core(), detail::selectorOf(provider),
                                   detail::wrapListener<typename P::Value>(std::forward<F>(callback)),
                                   fireImmediately);
  }

  // The controller of a state holder (StateController<T>) or the notifier instance
  // (std::shared_ptr<N>) of a notifier provider.
  template <Watchable P>
  auto notifier(const P& provider) {
    return P::notifierFor(detail::containerNode(core_, provider.core()));
  }

  // Marks the provider dirty (see the recompute rule above).
  template <Watchable P>
  void invalidate(const P& provider) {
    detail::containerInvalidate(core_, provider.core());
  }
  template <Watchable P>
  typename P::Value refresh(const P& provider) {
    invalidate(provider);
    return read(provider);
  }
  // Whether the provider currently has a state in this container.
  template <Watchable P>
  bool exists(const P& provider) const {
    return detail::containerExists(core_, provider.core());
  }

  // Disposes every state, dependents before what they depend on, otherwise newest first.
  // The container cannot create states afterwards. Called by the destructor. Awaitable
  // onDispose callbacks are started and run on by themselves.
  void dispose();
  // dispose(), then waits until every awaitable onDispose callback started so far (also by
  // earlier rebuilds) has ended; their errors go to the uncaught-error sink.
  QCoro::Task<void> disposeAsync();
  bool isDisposed() const;

  const std::shared_ptr<detail::ContainerCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::ContainerCore> core_;
};

// Writes made while a batch is open are stored at once (reads see them) but tell their
// listeners once, when the outermost batch of the container closes (each listener gets the last
// value), and what depends on them is recomputed once then:
//
//   { ProviderBatch batch(container); holderA.set(a); holderB.set(b); }   // one wave
//
// Closing happens in the destructor; errors of listeners go to the uncaught-error sink. Keep a
// batch within one turn: never across a co_await (everyone else's writes would wait with it).
class ProviderBatch {
 public:
  explicit ProviderBatch(ProviderContainer& container) : core_(container.core()) {
    detail::containerBeginBatch(core_);
  }
  explicit ProviderBatch(const Ref& ref) : core_(detail::RefAccess::container(ref)) {
    detail::containerBeginBatch(core_);
  }
  ~ProviderBatch() { detail::containerEndBatch(core_); }
  ProviderBatch(const ProviderBatch&) = delete;
  ProviderBatch& operator=(const ProviderBatch&) = delete;

 private:
  std::shared_ptr<detail::ContainerCore> core_;
};

// ---- Ref templates ----

template <Watchable P>
typename P::Value Ref::watch(const P& provider) const {
  return detail::cast<typename P::Value>(
      detail::RefAccess::watch(*this, provider.core(), detail::selectorOf(provider)));
}

template <Watchable P>
typename P::Value Ref::read(const P& provider) const {
  return detail::cast<typename P::Value>(detail::RefAccess::read(*this, provider.core(), detail::selectorOf(provider)));
}

template <Watchable P>
std::shared_ptr<const typename P::Value> Ref::readShared(const P& provider) const {
  return std::static_pointer_cast<const typename P::Value>(
      detail::RefAccess::read(*this, provider.core(), detail::selectorOf(provider)));
}

template <Watchable P, typename F>
void Ref::listen(const P& provider, F&& callback, bool fireImmediately) const {
  detail::RefAccess::listen(*this, provider.core(), detail::selectorOf(provider),
                            detail::wrapListener<typename P::Value>(std::forward<F>(callback)), fireImmediately);
}

template <Watchable P>
auto Ref::notifier(const P& provider) const {
  return P::notifierFor(detail::containerNode(lockContainer(), provider.core()));
}

template <Watchable P>
void Ref::invalidate(const P& provider) const {
  detail::containerInvalidate(lockContainer(), provider.core());
}

}  // namespace platform
