#pragma once

// A one-waiter wake-up with a time limit, for coroutines that wait on several Qt signals at once
// ("next chunk, end of body or error, whichever comes first, within N ms"). Signal handlers call
// open(); the waiter resumes on a later turn of the event loop, never inside the signal.

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

namespace core::detail {

class WaitGate {
 public:
  WaitGate() : state_(std::make_shared<State>()) {}
  ~WaitGate() {
    // A waiter still suspended here belongs to a coroutine frame being destroyed; forget it.
    state_->waiter = {};
    state_->timer.stop();
  }
  WaitGate(const WaitGate&) = delete;
  WaitGate& operator=(const WaitGate&) = delete;

  // Wakes the waiter (or the next wait, when nobody waits yet). Waiters re-check what they wait
  // for after every wake-up, so a spare wake-up is harmless.
  void open() {
    if (state_->waiter && !state_->resumeQueued) {
      resume(state_, state_->generation, true);
    } else {
      state_->pending = true;
    }
  }

  // co_await gate.wait(limit) -> true when opened, false when `limit` passed first.
  auto wait(std::chrono::milliseconds limit) {
    struct Awaiter {
      std::shared_ptr<State> state;
      std::chrono::milliseconds limit;
      bool await_ready() {
        if (state->pending) {
          state->pending = false;
          state->result = true;
          return true;
        }
        return false;
      }
      void await_suspend(std::coroutine_handle<> handle) {
        state->waiter = handle;
        const quint64 generation = ++state->generation;
        state->timer.disconnect();
        state->timer.setSingleShot(true);
        std::weak_ptr<State> weak = state;
        QObject::connect(&state->timer, &QTimer::timeout, [weak, generation] {
          if (auto s = weak.lock()) WaitGate::resume(s, generation, false);
        });
        state->timer.start(std::max(limit, std::chrono::milliseconds(0)));
      }
      bool await_resume() { return state->result; }
    };
    return Awaiter{state_, limit};
  }

 private:
  struct State {
    std::coroutine_handle<> waiter;
    QTimer timer;
    quint64 generation = 0;
    bool pending = false;
    bool result = false;
    bool resumeQueued = false;
  };

  static void resume(const std::shared_ptr<State>& state, quint64 generation, bool opened) {
    if (!state->waiter || state->generation != generation || state->resumeQueued) return;
    state->resumeQueued = true;
    state->result = opened;
    state->timer.stop();
    std::weak_ptr<State> weak = state;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, generation] {
          auto s = weak.lock();
          if (!s || s->generation != generation || !s->waiter) return;
          s->resumeQueued = false;
          auto handle = s->waiter;
          s->waiter = {};
          handle.resume();
        },
        Qt::QueuedConnection);
  }

  std::shared_ptr<State> state_;
};

}  // namespace core::detail
