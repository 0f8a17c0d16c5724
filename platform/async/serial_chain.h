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
//   their callers get AbandonedError, and idle() waiters resume normally, on the next turn of
//   the event loop (never from inside the destructor).

#include "platform/async/errors.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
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
struct SerialTurn {
  std::shared_ptr<SerialChainState> state;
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

// Gives the turn back when the operation ends (normally or by an exception).
class SerialTurnRelease {
 public:
  explicit SerialTurnRelease(std::shared_ptr<SerialChainState> state) : state_(std::move(state)) {}
  SerialTurnRelease(const SerialTurnRelease&) = delete;
  SerialTurnRelease& operator=(const SerialTurnRelease&) = delete;
  ~SerialTurnRelease() {
    state_->busy = false;
    state_->drain();
  }

 private:
  std::shared_ptr<SerialChainState> state_;
};

// Counts an operation as queued from its call until it ends.
class SerialQueuedCount {
 public:
  explicit SerialQueuedCount(SerialChainState* state) : state_(state) { ++state_->queued; }
  SerialQueuedCount(const SerialQueuedCount&) = delete;
  SerialQueuedCount& operator=(const SerialQueuedCount&) = delete;
  ~SerialQueuedCount() { --state_->queued; }

 private:
  SerialChainState* state_;
};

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
    auto state = state_;
    detail::SerialQueuedCount counted(state.get());
    if (!co_await detail::SerialTurn{state}) throw AbandonedError("operation chain destroyed before the operation started");
    detail::SerialTurnRelease release(state);
    if constexpr (std::is_void_v<T>) {
      co_await op();
    } else {
      co_return co_await op();
    }
  }

  // Waits for everything queued before this call to finish.
  QCoro::Task<void> idle();

  // Operations waiting or running.
  int pending() const noexcept { return state_->queued; }

 private:
  std::shared_ptr<detail::SerialChainState> state_;
};

}  // namespace platform
