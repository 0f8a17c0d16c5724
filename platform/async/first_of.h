#pragma once

// "First of reply / cancel / time-out": a one-shot completer that the reply handler, a
// single-shot timer and the cancel path race to settle. The first path wins; later ones are
// ignored and return false. When the first path wins, the registered cleanups (signal
// connections to break, callbacks) run exactly once, before any waiter resumes, so no handler
// fires after the outcome is known. The time-out follows the current clock (timer.h).
//
//   OneShot<Reply> shot;
//   shot.addConnection(QObject::connect(socket, &Socket::reply, [&shot](const Reply& r) { shot.complete(r); }));
//   Reply reply = co_await shot.wait(kReplyTimeout.get());   // TimeoutError / CancelledError
//
// Destroying a pending OneShot runs the cleanups, stops the timer and abandons it (waiters get
// AbandonedError on the next turn of the event loop).

#include "platform/async/errors.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

namespace detail {

// The shared, non-template part: cleanups and the time-out timer.
class OneShotCore {
 public:
  OneShotCore();
  ~OneShotCore();
  OneShotCore(const OneShotCore&) = delete;
  OneShotCore& operator=(const OneShotCore&) = delete;

  void addCleanup(std::function<void()> cleanup);
  // Runs the cleanups (each once; a throwing cleanup is reported) and stops the timer.
  void runCleanups();
  bool cleanedUp() const noexcept { return cleanedUp_; }
  // Starts the single-shot timer unless one was started before; `onTimeout` runs when it fires.
  void armTimer(std::chrono::milliseconds timeout, std::function<void()> onTimeout);

 private:
  std::vector<std::function<void()>> cleanups_;
  bool cleanedUp_ = false;
  bool armed_ = false;
  Timer timer_;
};

}  // namespace detail

template <typename T>
class OneShot {
 public:
  using ValueArg = typename SharedResult<T>::ValueArg;

  // `resume`: whether waiters resume inside the winning path's call or on the next turn
  // (see SharedResult); cleanups run inside that call either way.
  explicit OneShot(std::string operation = {}, Resume resume = Resume::Immediately)
      : state_(std::make_shared<State>(resume)) {
    state_->operation = std::move(operation);
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() {
    if (!state_->settled) {
      state_->settled = true;
      state_->core.runCleanups();
    }
    // state_ goes; the SharedResult inside abandons its waiters when the last owner drops it.
  }

  // A callback that runs once when the first path wins (or at once if one already has).
  void addCleanup(std::function<void()> cleanup) {
    if (state_->settled) {
      runNow(std::move(cleanup));
      return;
    }
    state_->core.addCleanup(std::move(cleanup));
  }
  // A connection that is broken when the first path wins (or at once if one already has).
  void addConnection(QMetaObject::Connection connection) {
    addCleanup([connection]() { QObject::disconnect(connection); });
  }

  // A stream subscription that is cancelled when the first path wins (or at once).
  void addSubscription(Subscription subscription) {
    auto held = std::make_shared<Subscription>(std::move(subscription));
    addCleanup([held]() { held->cancel(); });
  }

  bool complete(ValueArg value)
    requires(!std::is_void_v<T>)
  {
    return settle(state_, [&](SharedResult<T>& r) { r.complete(std::move(value)); });
  }
  bool complete()
    requires std::is_void_v<T>
  {
    return settle(state_, [](SharedResult<T>& r) { r.complete(); });
  }
  bool fail(std::exception_ptr error) {
    return settle(state_, [&](SharedResult<T>& r) { r.fail(std::move(error)); });
  }
  bool cancel() { return fail(std::make_exception_ptr(CancelledError())); }

  bool isDone() const noexcept { return state_->settled; }

  // Waits for the first path without a time-out.
  QCoro::Task<T> wait() { return state_->result.wait(); }

  // Waits for the first path; arms the time-out on the first call (a later call joins the
  // same outcome and its own time-out is ignored). A time-out of zero or less fires on the
  // next turn of the event loop.
  QCoro::Task<T> wait(std::chrono::milliseconds timeout) {
    if (!state_->settled) {
      std::weak_ptr<State> weak = state_;
      state_->core.armTimer(timeout, [weak, timeout]() {
        if (auto state = weak.lock()) {
          settle(state, [&](SharedResult<T>& r) {
            r.fail(std::make_exception_ptr(TimeoutError(timeout, state->operation)));
          });
        }
      });
    }
    return state_->result.wait();
  }

 private:
  struct State {
    explicit State(Resume resume) : result(resume) {}
    SharedResult<T> result;
    detail::OneShotCore core;
    std::string operation;
    bool settled = false;
  };

  template <typename Apply>
  static bool settle(const std::shared_ptr<State>& owner, Apply apply) {
    auto state = owner;  // a waiter resumed below may destroy the OneShot
    if (state->settled) return false;
    state->settled = true;
    state->core.runCleanups();
    apply(state->result);
    return true;
  }

  static void runNow(std::function<void()> cleanup);

  std::shared_ptr<State> state_;
};

namespace detail {
void runCleanupReported(const std::function<void()>& cleanup) noexcept;
}

template <typename T>
void OneShot<T>::runNow(std::function<void()> cleanup) {
  detail::runCleanupReported(cleanup);
}

}  // namespace platform
