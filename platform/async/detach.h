#pragma once

// Runs coroutines that nobody awaits ("detached"). Every exception that such a coroutine lets
// escape goes to the uncaught-error sink; nothing ever crosses the event loop.

#include "platform/async/uncaught_error.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <concepts>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace platform {

// Lets `task` run to its end without an awaiter; an exception it throws is reported.
void detach(QCoro::Task<void>&& task, QString context = {});

namespace detail {
QCoro::Task<void> guardDetached(std::function<QCoro::Task<void>()> start, QString context);
}  // namespace detail

// As above for a task with a value (the value is dropped).
template <typename T>
void detach(QCoro::Task<T>&& task, QString context = {}) {
  detach([](QCoro::Task<T> inner) -> QCoro::Task<void> { co_await std::move(inner); }(std::move(task)),
         std::move(context));
}

// Calls `start` (which returns a Task) and detaches the task; an exception thrown by `start`
// itself is reported too. Capture copies in `start`, never a raw `this` of a short-lived owner.
template <typename F>
  requires std::invocable<F&> && (!std::is_same_v<std::remove_cvref_t<F>, QCoro::Task<void>>)
void detach(F&& start, QString context = {}) {
  std::function<QCoro::Task<void>()> wrapped =
      [fn = std::forward<F>(start)]() mutable -> QCoro::Task<void> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_same_v<R, QCoro::Task<void>>) {
      co_await fn();
    } else {
      co_await fn();  // Task<T>: the value is dropped
    }
  };
  detail::guardDetached(std::move(wrapped), std::move(context));
}

}  // namespace platform
