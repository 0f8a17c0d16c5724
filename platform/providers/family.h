#pragma once

// Families: one provider per argument. `family(arg)` gives the member for `arg`; the same
// argument gives the same provider. Arguments are keyed by value (ordered with < when Arg has it,
// else compared with ==), except pointers and shared_ptrs, which
// are keyed by identity (the address of the object). A member keeps its argument (and so a
// shared_ptr argument's object) alive while it has a state somewhere.
//
// Members are kept for the life of the container unless the family is declared .autoDispose():
// then a member is disposed after the turn in which its last listener or watcher went away.
//
//   inline const ProviderFamily<QString, int> labelProvider{[](Ref&, const int& id) { ... }};
//   ref.watch(labelProvider(7));
//
// FutureProviderFamily is in future_provider.h.

#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

namespace detail {

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <typename Arg>
constexpr bool keyedByIdentity = std::is_pointer_v<Arg> || IsSharedPtr<Arg>::value;

template <typename Arg>
auto familyKey(const Arg& arg) {
  if constexpr (std::is_pointer_v<Arg>) {
    return static_cast<const void*>(arg);
  } else if constexpr (IsSharedPtr<Arg>::value) {
    return static_cast<const void*>(arg.get());
  } else {
    return arg;
  }
}

template <typename Key>
concept Ordered = requires(const Key& a, const Key& b) {
  { a < b } -> std::convertible_to<bool>;
};

// Weak index from key to member core; expired entries are swept as the index grows.
template <typename Key>
class FamilyIndex {
 public:
  std::shared_ptr<ProviderCore> find(const Key& key) {
    if constexpr (Ordered<Key>) {
      auto it = map_.find(key);
      return it == map_.end() ? nullptr : it->second.lock();
    } else {
      for (auto& [k, v] : list_) {
        if (k == key) return v.lock();
      }
      return nullptr;
    }
  }
  void put(const Key& key, const std::shared_ptr<ProviderCore>& core) {
    if constexpr (Ordered<Key>) {
      map_[key] = core;
      if (map_.size() > sweepAt_) {
        std::erase_if(map_, [](const auto& entry) { return entry.second.expired(); });
        sweepAt_ = map_.size() * 2 + 16;
      }
    } else {
      for (auto& [k, v] : list_) {
        if (k == key) {
          v = core;
          return;
        }
      }
      std::erase_if(list_, [](const auto& entry) { return entry.second.expired(); });
      list_.emplace_back(key, core);
    }
  }

 private:
  // Keys with operator< go into an ordered map, all others into a list compared with ==.
  // std::hash is deliberately not consulted: whether a specialisation is visible can depend on
  // what the including file happened to include before (QString's lives in <QHashFunctions>),
  // which would give one key type two layouts and two lookups in different files.
  std::map<Key, std::weak_ptr<ProviderCore>> map_;
  std::vector<std::pair<Key, std::weak_ptr<ProviderCore>>> list_;
  std::size_t sweepAt_ = 16;
};

// Kind: the member provider type (Provider<T>, StateProvider<T>, ...). Binder turns an argument
// into the member's create function.
template <typename Kind, typename Arg>
class FamilyBase {
 public:
  using Binder = std::function<typename Kind::Create(const Arg&)>;

  Kind operator()(const Arg& arg) const {
    auto key = familyKey(arg);
    if (auto existing = state_->index.find(key)) {
      return Kind(coreTag, std::static_pointer_cast<typename Kind::Core>(existing));
    }
    auto core = Kind::makeCore(state_->bind(arg));
    core->autoDispose = state_->autoDispose;
    core->name = state_->name;
    core->family = state_.get();
    core->familyArgument = std::make_shared<const Arg>(arg);
    state_->index.put(key, core);
    return Kind(coreTag, std::move(core));
  }

  const void* identity() const { return state_.get(); }

 protected:
  explicit FamilyBase(Binder bind) : state_(std::make_shared<State>()) { state_->bind = std::move(bind); }

  // Replaces every member's create function in one container.
  Override overrideBinder(Binder bind) const {
    Override result;
    result.target = state_.get();
    result.keep = state_;
    result.family = true;
    result.familyReplacement = [bind = std::move(bind)](const ProviderCore& member) -> CorePtr {
      const Arg& arg = *static_cast<const Arg*>(member.familyArgument.get());
      auto core = Kind::makeCore(bind(arg));
      core->autoDispose = member.autoDispose;
      core->name = member.name;
      return core;
    };
    return result;
  }

  struct State {
    Binder bind;
    bool autoDispose = false;
    std::string name;
    FamilyIndex<decltype(familyKey(std::declval<const Arg&>()))> index;
  };
  std::shared_ptr<State> state_;
};

}  // namespace detail

// Declares a family's autoDispose() and named() (both on an rvalue, at declaration).
#define PLATFORM_FAMILY_OPTIONS(Self)                   \
  Self autoDispose() && {                               \
    this->state_->autoDispose = true;                   \
    return std::move(*this);                            \
  }                                                     \
  Self named(std::string name) && {                     \
    this->state_->name = std::move(name);               \
    return std::move(*this);                            \
  }

// Family of computed providers: T create(Ref&, const Arg&).
template <typename T, typename Arg>
class ProviderFamily : public detail::FamilyBase<Provider<T>, Arg> {
  using Base = detail::FamilyBase<Provider<T>, Arg>;

 public:
  using Create = std::function<T(Ref&, const Arg&)>;
  template <typename F>
    requires std::is_invocable_r_v<T, F&, Ref&, const Arg&>
  ProviderFamily(F create) : Base(binder(Create(std::move(create)))) {}
  Override overrideWith(Create create) const { return this->overrideBinder(binder(std::move(create))); }
  PLATFORM_FAMILY_OPTIONS(ProviderFamily)

 private:
  static typename Base::Binder binder(Create create) {
    return [create = std::move(create)](const Arg& arg) {
      return [create, arg](Ref& ref) { return create(ref, arg); };
    };
  }
};

// Family of state holders: initial value T create(Ref&, const Arg&).
template <typename T, typename Arg>
class StateProviderFamily : public detail::FamilyBase<StateProvider<T>, Arg> {
  using Base = detail::FamilyBase<StateProvider<T>, Arg>;

 public:
  using Create = std::function<T(Ref&, const Arg&)>;
  template <typename F>
    requires std::is_invocable_r_v<T, F&, Ref&, const Arg&>
  StateProviderFamily(F create) : Base(binder(Create(std::move(create)))) {}
  Override overrideWith(Create create) const { return this->overrideBinder(binder(std::move(create))); }
  PLATFORM_FAMILY_OPTIONS(StateProviderFamily)

 private:
  static typename Base::Binder binder(Create create) {
    return [create = std::move(create)](const Arg& arg) {
      return [create, arg](Ref& ref) { return create(ref, arg); };
    };
  }
};

// Family of notifier classes; by default each member's instance is N(arg).
template <typename N, typename Arg>
class NotifierProviderFamily : public detail::FamilyBase<NotifierProvider<N>, Arg> {
  using Base = detail::FamilyBase<NotifierProvider<N>, Arg>;

 public:
  using Create = std::function<std::shared_ptr<N>(const Arg&)>;
  NotifierProviderFamily()
    requires std::is_constructible_v<N, const Arg&>
      : Base(binder([](const Arg& arg) { return std::make_shared<N>(arg); })) {}
  template <typename F>
    requires std::is_invocable_r_v<std::shared_ptr<N>, F&, const Arg&>
  NotifierProviderFamily(F factory) : Base(binder(Create(std::move(factory)))) {}
  Override overrideWith(Create factory) const { return this->overrideBinder(binder(std::move(factory))); }
  PLATFORM_FAMILY_OPTIONS(NotifierProviderFamily)

 private:
  static typename Base::Binder binder(Create factory) {
    return [factory = std::move(factory)](const Arg& arg) { return [factory, arg] { return factory(arg); }; };
  }
};

}  // namespace platform
