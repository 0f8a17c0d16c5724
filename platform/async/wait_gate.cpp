/*
 * Lets one coroutine wait until open() is called or a time limit passes, whichever comes first.
 * Both paths meet in resume(), which records the result and posts the actual resumption to the
 * next turn.
 */
#include "platform/async/wait_gate.h"

#include "platform/async/next_turn.h"

#include <algorithm>
#include <utility>

namespace platform {

WaitGate::WaitGate() : state_(std::make_shared<State>()) {}

WaitGate::~WaitGate() {
  // A resumption already posted finds no waiter and returns without touching the handle.
  state_->waiter = {};
  state_->timer.stop();
}

void WaitGate::open() {
  if (state_->waiter && !state_->resumeQueued) {
    resume(state_, state_->generation, true);
  } else {
    // Also reached while a resumption is queued: this opening is then kept for the next
    // takePending().
    state_->pending = true;
  }
}

bool WaitGate::takePending(State& state) {
  if (!state.pending) return false;
  state.pending = false;
  state.result = true;
  return true;
}

void WaitGate::suspend(const std::shared_ptr<State>& state, std::coroutine_handle<> handle,
                       std::chrono::milliseconds limit) {
  state->waiter = handle;
  // A new number per wait makes a late timer or posted call from an earlier wait return without
  // effect.
  const quint64 generation = ++state->generation;
  std::weak_ptr<State> weak = state;
  state->timer.start(std::max(limit, std::chrono::milliseconds(0)), [weak, generation] {
    if (auto s = weak.lock()) resume(s, generation, false);
  });
}

void WaitGate::resume(const std::shared_ptr<State>& state, quint64 generation, bool opened) {
  if (!state->waiter || state->generation != generation || state->resumeQueued) return;
  state->resumeQueued = true;
  state->result = opened;
  state->timer.stop();
  std::weak_ptr<State> weak = state;
  postToNextTurn([weak, generation] {
    auto s = weak.lock();
    if (!s || s->generation != generation || !s->waiter) return;
    s->resumeQueued = false;
    auto handle = std::exchange(s->waiter, {});
    handle.resume();
  });
}

}  // namespace platform
