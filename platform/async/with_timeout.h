#pragma once

// Races a task against a time limit:
//
//   Reply reply = co_await withTimeout(request(), kReplyTimeout.get(), "the reply");
//
// - The task's result or error when it ends within `limit`; otherwise TimeoutError (with the
//   limit and the operation's name) once the limit has passed on the current clock.
// - The loser is left harmlessly: a task that ends after the limit runs to its end and its
//   result or error is dropped without a report; a task that ends in time stops the timer.
// - A task that has already ended when called never waits; a limit of zero or less lets a
//   pending task lose on the next turn.

#include "platform/async/detach.h"
#include "platform/async/first_of.h"
#include "platform/async/task_outcome.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

namespace detail {
// Settles `shot` with the task's outcome. The waiters resume outside any catch block.
template <typename T>
QCoro::Task<void> relayInto(QCoro::Task<T> task, std::shared_ptr<OneShot<T>> shot) {
  TaskOutcome<T> outcome = co_await TaskOutcome<T>::of([&task] { return std::move(task); });
  outcome.settle(*shot);
}
}  // namespace detail

template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, std::string operation = {}) {
  auto shot = std::make_shared<OneShot<T>>(std::move(operation));
  // Catches everything itself; runs on by itself when the limit wins.
  detail::relayInto<T>(std::move(task), shot);
  QCoro::Task<T> outcome = shot->wait(limit);
  co_return co_await std::move(outcome);
}

}  // namespace platform
