#pragma once

// AsyncNotifier<T>: a notifier class whose build is a coroutine (QCoro::Task<T> build(Ref)) and
// whose state is an AsyncValue<T>: loading (keeping an earlier value) while build runs, then
// data or error. Its operations write with setState / setData. A build result that arrives
// after the provider was recomputed or disposed is dropped; like Notifier, each build has a
// fresh instance and an old instance writes nothing.

#include "platform/providers/async_value.h"
#include "platform/providers/notifier.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <utility>

namespace platform {

template <typename T>
class AsyncNotifier {
 public:
  using State = AsyncValue<T>;
  using ValueType = T;
  virtual ~AsyncNotifier() = default;
  // Takes its Ref by value: it stays valid across co_await.
  virtual QCoro::Task<T> build(Ref ref) = 0;

  AsyncValue<T> state() const {
    return detail::cast<AsyncValue<T>>(detail::notifierState(detail::RefAccess::self(ref_)));
  }

 protected:
  void setState(AsyncValue<T> value) {
    detail::nodeWrite(detail::RefAccess::self(ref_), std::make_shared<const AsyncValue<T>>(std::move(value)),
                      detail::RefAccess::generation(ref_));
  }
  void setData(T value) { setState(AsyncValue<T>::data(std::move(value))); }
  const Ref& ref() const { return ref_; }

 private:
  friend struct detail::NotifierAccess;
  Ref ref_;
};

namespace detail {

template <typename N>
QCoro::Task<void> runAsyncNotifier(std::shared_ptr<N> notifier, Ref ref) {
  using T = typename N::ValueType;
  Erased result;
  try {
    T value = co_await notifier->build(ref);
    result = std::make_shared<const AsyncValue<T>>(AsyncValue<T>::data(std::move(value)));
  } catch (...) {
    result = std::make_shared<const AsyncValue<T>>(AsyncValue<T>::error(std::current_exception()));
  }
  RefAccess::completeAsync(ref, std::move(result));
}

template <typename N>
class AsyncNotifierCore : public ProviderCore {
 public:
  using T = typename N::ValueType;
  std::function<std::shared_ptr<N>()> factory;
  void build(BuildContext& context) const override {
    Erased previous = context.previousValue();
    context.setValue(previous ? std::make_shared<const AsyncValue<T>>(cast<AsyncValue<T>>(previous).asLoading())
                              : std::make_shared<const AsyncValue<T>>());
    std::shared_ptr<N> notifier;
    try {
      auto& slot = context.slot();
      if (!slot) slot = factory();
      notifier = std::static_pointer_cast<N>(slot);
    } catch (...) {
      context.setValue(std::make_shared<const AsyncValue<T>>(AsyncValue<T>::error(std::current_exception())));
      return;
    }
    NotifierAccess::attach(*notifier, context.ref());
    runAsyncNotifier<N>(std::move(notifier), context.ref());
  }
};

}  // namespace detail

template <typename N>
class AsyncNotifierProvider
    : public detail::NotifierProviderBase<AsyncNotifierProvider<N>, N, detail::AsyncNotifierCore<N>> {
 public:
  using detail::NotifierProviderBase<AsyncNotifierProvider<N>, N,
                                     detail::AsyncNotifierCore<N>>::NotifierProviderBase;
};

}  // namespace platform
