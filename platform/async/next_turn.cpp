/*
 * Both ways onto a later loop turn share one queue here, so a resumed coroutine keeps its place
 * among the other posted calls.
 */
#include "platform/async/next_turn.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <utility>

namespace platform {

void postToNextTurn(std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !call) return;
  QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

namespace {
struct NextTurnAwaiter {
  // Suspends unconditionally; returning true would continue in the current turn.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    postToNextTurn([handle]() { handle.resume(); });
  }
  void await_resume() const noexcept {}
};
}  // namespace

QCoro::Task<void> nextTurn() { co_await NextTurnAwaiter{}; }

}  // namespace platform
