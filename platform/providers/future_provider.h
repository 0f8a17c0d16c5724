#pragma once

// A provider whose value arrives asynchronously: its create function is a coroutine
// QCoro::Task<T>(Ref) and its value an AsyncValue<T> (loading, then data or error). The create
// function takes its Ref by value so that the reference stays valid across co_await; after each
// co_await it may check ref.isCurrent(). A result that arrives after the provider was
// recomputed or disposed is dropped.

#include "platform/async/shared_result.h"
#include "platform/providers/async_value.h"
#include "platform/providers/family.h"
#include "platform/providers/provider.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <utility>

namespace platform {

namespace detail {

template <typename T>
QCoro::Task<void> runFuture(std::function<QCoro::Task<T>(Ref)> create, Ref ref) {
  Erased result;
  try {
    T value = co_await create(ref);
    result = std::make_shared<const AsyncValue<T>>(AsyncValue<T>::data(std::move(value)));
  } catch (...) {
    result = std::make_shared<const AsyncValue<T>>(AsyncValue<T>::error(std::current_exception()));
  }
  RefAccess::completeAsync(ref, std::move(result));
}

// Loading (keeping an earlier value) for a new build.
template <typename T>
Erased loadingAfter(const Erased& previous) {
  if (!previous) return std::make_shared<const AsyncValue<T>>();
  return std::make_shared<const AsyncValue<T>>(cast<AsyncValue<T>>(previous).asLoading());
}

template <typename T>
class FutureCore : public ProviderCore {
 public:
  std::function<QCoro::Task<T>(Ref)> create;
  void build(BuildContext& context) const override {
    context.setValue(loadingAfter<T>(context.previousValue()));
    // The task's frame is released when it finishes; a synchronous result is stored at once.
    runFuture<T>(create, context.ref());
  }
};

}  // namespace detail

template <typename T>
class FutureProvider : public detail::ProviderHandle<FutureProvider<T>, detail::FutureCore<T>> {
  using Base = detail::ProviderHandle<FutureProvider<T>, detail::FutureCore<T>>;

 public:
  using Value = AsyncValue<T>;
  using Core = detail::FutureCore<T>;
  using Create = std::function<QCoro::Task<T>(Ref)>;

  template <typename F>
    requires std::is_invocable_r_v<QCoro::Task<T>, F&, Ref>
  FutureProvider(F create) : Base(makeCore(Create(std::move(create)))) {}
  FutureProvider(detail::CoreTag, std::shared_ptr<Core> core) : Base(std::move(core)) {}

  static std::shared_ptr<Core> makeCore(Create create) {
    auto core = std::make_shared<Core>();
    core->create = std::move(create);
    return core;
  }

  // Data at once.
  Override overrideWithValue(T value) const {
    return overrideWith([value = std::move(value)](Ref) -> QCoro::Task<T> { co_return value; });
  }
  Override overrideWith(Create create) const {
    Override result;
    result.target = this->core_.get();
    result.keep = this->erased_;
    result.replacement = makeCore(std::move(create));
    return result;
  }
};

// Family of asynchronous providers: QCoro::Task<T> create(Ref, Arg) (both by value).
template <typename T, typename Arg>
class FutureProviderFamily : public detail::FamilyBase<FutureProvider<T>, Arg> {
  using Base = detail::FamilyBase<FutureProvider<T>, Arg>;

 public:
  using Create = std::function<QCoro::Task<T>(Ref, Arg)>;
  template <typename F>
    requires std::is_invocable_r_v<QCoro::Task<T>, F&, Ref, Arg>
  FutureProviderFamily(F create) : Base(binder(Create(std::move(create)))) {}
  Override overrideWith(Create create) const { return this->overrideBinder(binder(std::move(create))); }
  PLATFORM_FAMILY_OPTIONS(FutureProviderFamily)

 private:
  static typename Base::Binder binder(Create create) {
    return [create = std::move(create)](const Arg& arg) {
      return [create, arg](Ref ref) { return create(std::move(ref), arg); };
    };
  }
};

namespace detail {
template <typename T>
QCoro::Task<T> awaitDataIn(std::shared_ptr<ContainerCore> core, CorePtr provider) {
  const Erased now = containerRead(core, provider, nullptr);
  const auto& current = cast<AsyncValue<T>>(now);
  if (!current.isLoading()) co_return current.value();
  auto result = std::make_shared<SharedResult<T>>();
  auto waiting = result->wait();
  // Only the listener holds the result: when the state is disposed first, the listener goes
  // and the waiter gets AbandonedError.
  Subscription subscription = containerListen(
      core, provider, nullptr,
      [result](const Erased&, const Erased& next) {
        const auto& value = cast<AsyncValue<T>>(next);
        if (value.isLoading()) return;
        if (value.hasValue()) {
          result->complete(value.value());
        } else {
          result->fail(value.error());
        }
      },
      false);
  result.reset();
  core.reset();
  co_return co_await std::move(waiting);
}
}  // namespace detail

// Waits until the provider is no longer loading: its value, or its error thrown. Does not make
// a dependency; inside a create function, watch the provider as well when its changes matter.
template <typename T>
QCoro::Task<T> awaitData(ProviderContainer& container, const FutureProvider<T>& provider) {
  return detail::awaitDataIn<T>(container.core(), provider.core());
}
template <typename T>
QCoro::Task<T> awaitData(const Ref& ref, const FutureProvider<T>& provider) {
  return detail::awaitDataIn<T>(detail::RefAccess::container(ref), provider.core());
}

}  // namespace platform
