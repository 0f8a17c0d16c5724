#pragma once

// A one-waiter wake-up with a time limit, for coroutines that wait on several Qt signals at once
// ("next chunk, end of body or error, whichever comes first, within N ms"):
//
//   WaitGate gate;                                   // connect signals to gate.open() first
//   while (!done()) {
//     if (!co_await gate.wait(limit)) throw ...;     // false: the limit passed first
//   }
//
// - open() wakes the waiter, or the next wait when nobody waits yet (one wake-up is kept).
//   Waiters re-check what they wait for after every wake-up, so a spare wake-up is harmless.
// - The waiter resumes on a later turn of the event loop, never inside open() (a signal).
// - The limit follows the current clock (timer.h). Destroying the gate forgets a suspended
//   waiter (it belongs to a coroutine frame being destroyed) and stops its timer.

#include "platform/async/timer.h"

#include <QtGlobal>

#include <chrono>
#include <coroutine>
#include <memory>

namespace platform {

class WaitGate {
 public:
  WaitGate();
  ~WaitGate();
  WaitGate(const WaitGate&) = delete;
  WaitGate& operator=(const WaitGate&) = delete;

  void open();

  // co_await gate.wait(limit) -> true when opened, false when `limit` passed first.
  auto wait(std::chrono::milliseconds limit) {
    struct Awaiter {
      std::shared_ptr<State> state;
      std::chrono::milliseconds limit;
      bool await_ready() { return WaitGate::takePending(*state); }
      void await_suspend(std::coroutine_handle<> handle) { WaitGate::suspend(state, handle, limit); }
      bool await_resume() const { return state->result; }
    };
    return Awaiter{state_, limit};
  }

 private:
  struct State {
    std::coroutine_handle<> waiter;
    Timer timer;
    quint64 generation = 0;
    bool pending = false;
    bool result = false;
    bool resumeQueued = false;
  };

  static bool takePending(State& state);
  static void suspend(const std::shared_ptr<State>& state, std::coroutine_handle<> handle,
                      std::chrono::milliseconds limit);
  static void resume(const std::shared_ptr<State>& state, quint64 generation, bool opened);

  std::shared_ptr<State> state_;
};

}  // namespace platform
