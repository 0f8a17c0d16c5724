#pragma once

// The outcome of a task run to its end (its value or its error), kept so that a completer can be
// settled with it after the catch block has been left: waiters then never resume inside one.
//
//   TaskOutcome<int> outcome = co_await TaskOutcome<int>::of([&] { return compute(); });
//   outcome.settle(*sharedResult);

#include "platform/async/shared_result.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::detail {

template <typename T>
class TaskOutcome {
 public:
  // Starts the task that `start` gives and waits for it; an error thrown by `start` itself counts
  // as the task's error.
  template <typename Start>
  static QCoro::Task<TaskOutcome> of(Start start) {
    TaskOutcome outcome;
    try {
      QCoro::Task<T> task = start();
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome.value_.emplace();
      } else {
        outcome.value_.emplace(co_await std::move(task));
      }
    } catch (...) {
      outcome.error_ = std::current_exception();
    }
    co_return outcome;
  }

  // Completes or fails `completer` (a SharedResult or a OneShot) with the outcome.
  template <typename Completer>
  void settle(Completer& completer) {
    if (error_) {
      completer.fail(error_);
    } else if constexpr (std::is_void_v<T>) {
      completer.complete();
    } else {
      completer.complete(std::move(*value_));
    }
  }

 private:
  std::exception_ptr error_;
  std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> value_;
};

}  // namespace platform::detail
