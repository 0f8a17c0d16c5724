#pragma once

// A result that completes once and can be waited for by any number of coroutines.
//
//   SharedResult<int> closed;
//   ... co_await closed.wait();      // in several places, before or after completion
//   closed.complete(0);              // first completion wins; later ones return false
//
// Resumption: complete()/fail() resume the coroutines waiting at that moment synchronously,
// in the order they started waiting, before returning. The list is taken out first, so a
// resumed coroutine may wait again (it gets the stored result at once), complete again (no-op)
// or destroy this object. A coroutine that starts waiting after completion does not suspend.
// With Resume::NextTurn the result is stored at once (isCompleted() is true, later waiters
// take it without suspending) but the waiters of that moment resume on the next turn of the
// event loop, in order: the code that completed (a signal handler, a stream delivery) runs to
// its end first.
//
// Destruction: destroying a pending SharedResult abandons it: its waiters get AbandonedError,
// resumed on the next turn of the event loop (never from inside the destructor, so that an
// owner in the middle of its own destruction is not re-entered).

#include "platform/async/errors.h"
#include "platform/async/next_turn.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// When waiters resume after a completion: inside complete()/fail(), or on the next turn.
enum class Resume { Immediately, NextTurn };

namespace detail {

struct Unit {};

// Resumes each handle in order (the caller has already detached the list from its owner).
inline void resumeAll(std::vector<std::coroutine_handle<>> waiters) {
  for (auto handle : waiters) handle.resume();
}

// Resumes the handles on the next turn of the event loop.
inline void resumeAllLater(std::vector<std::coroutine_handle<>> waiters) {
  if (waiters.empty()) return;
  postToNextTurn([waiters = std::move(waiters)]() { resumeAll(waiters); });
}

template <typename T>
struct SharedResultState {
  using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
  bool completed = false;
  Resume resume = Resume::Immediately;
  std::optional<Stored> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;
};

template <typename T>
struct SharedResultAwaiter {
  SharedResultState<T>* state;
  bool await_ready() const noexcept { return state->completed; }
  void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
  void await_resume() const noexcept {}
};

}  // namespace detail

template <typename T>
class SharedResult {
 public:
  using ValueArg = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;

  explicit SharedResult(Resume resume = Resume::Immediately)
      : state_(std::make_shared<detail::SharedResultState<T>>()) {
    state_->resume = resume;
  }
  SharedResult(const SharedResult&) = delete;
  SharedResult& operator=(const SharedResult&) = delete;
  SharedResult(SharedResult&& other) noexcept = default;
  SharedResult& operator=(SharedResult&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SharedResult() { abandon(); }

  // Completes with `value`; false (and nothing changes) when already completed.
  bool complete(ValueArg value)
    requires(!std::is_void_v<T>)
  {
    return settle([&](auto& state) { state.value.emplace(std::move(value)); });
  }
  bool complete()
    requires std::is_void_v<T>
  {
    return settle([](auto& state) { state.value.emplace(); });
  }

  // Completes with an error (a null error is replaced by std::invalid_argument);
  // false when already completed.
  bool fail(std::exception_ptr error) {
    if (!error) error = std::make_exception_ptr(std::invalid_argument("SharedResult failed without an error"));
    return settle([&](auto& state) { state.error = std::move(error); });
  }

  bool isCompleted() const noexcept { return !state_ || state_->completed; }

  // Waits for the result: a copy of the value, or the stored error rethrown. May be called
  // any number of times; the wait survives the destruction of this object (AbandonedError).
  QCoro::Task<T> wait() const {
    auto state = state_;
    if (!state) throw std::logic_error("SharedResult was moved from");
    if (!state->completed) co_await detail::SharedResultAwaiter<T>{state.get()};
    if (state->error) std::rethrow_exception(state->error);
    // A fresh copy: QCoro's return_value(U&&) moves from an lvalue, which would empty the
    // stored value for the next waiter.
    if constexpr (!std::is_void_v<T>) co_return T(*state->value);
  }

 private:
  template <typename Store>
  bool settle(Store store) {
    auto state = state_;  // keeps the state alive even if a waiter destroys this object
    if (!state || state->completed) return false;
    state->completed = true;
    store(*state);
    if (state->resume == Resume::NextTurn) {
      detail::resumeAllLater(std::exchange(state->waiters, {}));
    } else {
      detail::resumeAll(std::exchange(state->waiters, {}));
    }
    return true;
  }

  void abandon() noexcept {
    if (!state_ || state_->completed) return;
    state_->completed = true;
    state_->error = std::make_exception_ptr(AbandonedError());
    detail::resumeAllLater(std::exchange(state_->waiters, {}));
  }

  std::shared_ptr<detail::SharedResultState<T>> state_;
};

}  // namespace platform
