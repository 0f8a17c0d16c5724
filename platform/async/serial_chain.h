#pragma once

// Runs the operations of one owner one at a time, in call order.
//
//   SerialChain chain;                         // a member of the owner
//   int n = co_await chain.run<int>([=]() -> QCoro::Task<int> { ... });
//
// - An operation starts when every operation queued before it has finished (successfully or
//   not); its factory is called only then.
// - A failing operation does not break the chain: only its own caller sees the error.
// - When an operation finishes, the next one starts at once (before the finished operation's
//   caller resumes). Operations that finish synchronously are handed over in a loop, so a long
//   queue does not grow the stack.
// - idle() waits until everything queued before the call has finished.
// - Destruction rule: destroying the chain never cancels the operation that is running (it
//   finishes and its caller gets its result). Operations that have not started yet never start:
//   their callers get AbandonedError and idle() waiters resume normally, when the running
//   operation ends or on the next turn of the event loop, whichever comes first; never from
//   inside the destructor.

#include "platform/async/errors.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

namespace detail {

struct SerialChainState {
  bool alive = true;
  bool busy = false;      // an operation holds the turn
  bool draining = false;  // drain() is on the stack
  int queued = 0;         // operations waiting for or holding the turn
  struct Waiter {
    std::coroutine_handle<> handle;
    bool* granted;
  };
  std::deque<Waiter> waiters;

  // Hands the turn to waiting operations while nobody holds it; once the chain is dead,
  // releases every waiter without the turn.
  void drain();
};

// Awaits the turn; await_resume() tells whether it was granted (false: the chain died).
// Holds a plain pointer (the awaiting frame keeps the state alive): awaiter temporaries with
// non-trivial destructors are not reliably destroyed exactly once by every compiler.
struct SerialTurn {
  SerialChainState* state;
  bool granted = false;
  bool await_ready() {
    if (state->alive && !state->busy && state->waiters.empty()) {
      state->busy = true;
      granted = true;
      return true;
    }
    return !state->alive;
  }
  void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back({handle, &granted}); }
  bool await_resume() const noexcept { return granted; }
};

struct SerialUnit {};

}  // namespace detail

class SerialChain {
 public:
  SerialChain();
  ~SerialChain();
  SerialChain(const SerialChain&) = delete;
  SerialChain& operator=(const SerialChain&) = delete;

  // Queues `op`; it is called when its turn comes and its result (or error) is returned.
  template <typename T>
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> op) {
    using Stored = std::conditional_t<std::is_void_v<T>, detail::SerialUnit, T>;
    std::shared_ptr<detail::SerialChainState> state = state_;
    ++state->queued;
    const bool granted = co_await detail::SerialTurn{state.get()};
    std::exception_ptr error;
    std::optional<Stored> value;
    if (granted) {
      // The error is caught here and the turn handed on in normal flow: the next operation is
      // never resumed while an exception is unwinding this frame.
      try {
        QCoro::Task<T> task = op();
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          value.emplace(co_await std::move(task));
        }
      } catch (...) {
        error = std::current_exception();
      }
      --state->queued;
      state->busy = false;
      state->drain();
    } else {
      --state->queued;
      error = std::make_exception_ptr(AbandonedError("operation chain destroyed before the operation started"));
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  // Waits for everything queued before this call to finish.
  QCoro::Task<void> idle();

  // Operations waiting or running.
  int pending() const noexcept { return state_->queued; }

 private:
  std::shared_ptr<detail::SerialChainState> state_;
};

}  // namespace platform
