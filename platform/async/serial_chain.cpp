#include "platform/async/serial_chain.h"

#include "platform/async/next_turn.h"

namespace platform {

namespace detail {

void SerialChainState::drain() {
  if (draining) return;  // the loop below is already on the stack and will continue
  draining = true;
  while (!waiters.empty() && (!alive || !busy)) {
    Waiter next = waiters.front();
    waiters.pop_front();
    if (alive) {
      busy = true;
      *next.granted = true;
    }
    next.handle.resume();
  }
  draining = false;
}

}  // namespace detail

SerialChain::SerialChain() : state_(std::make_shared<detail::SerialChainState>()) {}

SerialChain::~SerialChain() {
  state_->alive = false;
  if (state_->waiters.empty()) return;
  postToNextTurn([state = state_]() { state->drain(); });
}

QCoro::Task<void> SerialChain::idle() {
  try {
    co_await run<void>([]() -> QCoro::Task<void> { co_return; });
  } catch (const AbandonedError&) {
    // The chain is gone: nothing queued before us will run any more.
  }
}

}  // namespace platform
