#pragma once

// The state of a value that arrives asynchronously: loading, data or error. A provider that is
// recomputed while it already had data goes back to loading but keeps that data, so a page can
// go on showing it (isRefreshing()). An error drops any earlier data.

#include "platform/text/text_form.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace platform {

template <typename T>
class AsyncValue {
 public:
  using ValueType = T;

  // Loading, with no value yet.
  AsyncValue() = default;

  static AsyncValue loading() { return AsyncValue(); }
  static AsyncValue data(T value) {
    AsyncValue result;
    result.loading_ = false;
    result.value_.emplace(std::move(value));
    return result;
  }
  static AsyncValue error(std::exception_ptr error) {
    AsyncValue result;
    result.loading_ = false;
    result.error_ = std::move(error);
    return result;
  }

  // Loading again, keeping the value known so far (if any).
  AsyncValue asLoading() const {
    AsyncValue result;
    result.value_ = value_;
    return result;
  }

  bool isLoading() const noexcept { return loading_; }
  bool hasValue() const noexcept { return value_.has_value(); }
  bool hasError() const noexcept { return static_cast<bool>(error_); }
  // Loading while an earlier value is still shown.
  bool isRefreshing() const noexcept { return loading_ && value_.has_value(); }

  // The value. Without one, rethrows the error, or throws std::logic_error while loading.
  const T& value() const {
    if (value_) return *value_;
    if (error_) std::rethrow_exception(error_);
    throw std::logic_error("AsyncValue has no value yet (still loading)");
  }
  const T* valueOrNull() const noexcept { return value_ ? &*value_ : nullptr; }
  std::exception_ptr error() const noexcept { return error_; }
  // The error's text form (empty without an error).
  QString errorText() const { return error_ ? platform::errorText(error_) : QString(); }

  // Calls exactly one of the three: data (value) when not loading and a value exists, or when
  // refreshing; error (exception_ptr) on failure; loading () otherwise.
  template <typename OnData, typename OnError, typename OnLoading>
  decltype(auto) when(OnData&& onData, OnError&& onError, OnLoading&& onLoading) const {
    if (error_) return std::forward<OnError>(onError)(error_);
    if (value_) return std::forward<OnData>(onData)(*value_);
    return std::forward<OnLoading>(onLoading)();
  }

  // Same state, same value and the same error object.
  friend bool operator==(const AsyncValue& a, const AsyncValue& b)
    requires requires(const T& x) { x == x; }
  {
    return a.loading_ == b.loading_ && a.error_ == b.error_ && a.value_ == b.value_;
  }

 private:
  bool loading_ = true;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace platform
