#pragma once

// Parallel joins: wait for several tasks that already run side by side.
//
//   std::vector<QCoro::Task<bool>> stops;
//   for (auto& arm : arms) stops.push_back(arm->stopForParking());   // all started now
//   std::vector<bool> enabled = co_await whenAll(std::move(stops));
//
// - The values come in the order of the tasks.
// - Failure::AfterAll (the default): waits until every task has ended, then throws the error
//   of the task that failed first in time. Failure::AtOnce: the first failure ends the join at
//   once; the other tasks run on and their outcomes are dropped.
// - An empty list completes at once.
// - whenAllSettled waits for every task and gives each one's value or error.

#include "platform/async/shared_result.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

enum class Failure { AfterAll, AtOnce };

// The outcome of one task of whenAllSettled: a value (none for void tasks) or an error.
template <typename T>
struct Settled {
  std::optional<std::conditional_t<std::is_void_v<T>, detail::Unit, T>> value;
  std::exception_ptr error;
  bool failed() const noexcept { return static_cast<bool>(error); }
};

namespace detail {

template <typename T>
struct JoinState {
  std::vector<Settled<T>> outcomes;
  std::size_t left = 0;
  std::exception_ptr firstError;
  Failure failure = Failure::AfterAll;
  SharedResult<void> done;
};

template <typename T>
QCoro::Task<void> joinArm(QCoro::Task<T> task, std::shared_ptr<JoinState<T>> state, std::size_t index) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->outcomes[index].value.emplace();
    } else {
      state->outcomes[index].value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->outcomes[index].error = std::current_exception();
    if (!state->firstError) state->firstError = state->outcomes[index].error;
  }
  // The joiner resumes outside any catch block.
  const bool endsNow = state->outcomes[index].error && state->failure == Failure::AtOnce;
  if (--state->left == 0 || endsNow) state->done.complete();
}

template <typename T>
QCoro::Task<std::shared_ptr<JoinState<T>>> join(std::vector<QCoro::Task<T>> tasks, Failure failure) {
  auto state = std::make_shared<JoinState<T>>();
  state->outcomes.resize(tasks.size());
  state->left = tasks.size();
  state->failure = failure;
  if (tasks.empty()) co_return state;
  for (std::size_t i = 0; i < tasks.size(); ++i) joinArm<T>(std::move(tasks[i]), state, i);
  QCoro::Task<void> done = state->done.wait();
  co_await std::move(done);
  co_return state;
}

}  // namespace detail

template <typename T>
QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks, Failure failure = Failure::AfterAll)
  requires(!std::is_void_v<T>)
{
  auto state = co_await detail::join<T>(std::move(tasks), failure);
  if (state->firstError) std::rethrow_exception(state->firstError);
  std::vector<T> values;
  values.reserve(state->outcomes.size());
  for (auto& outcome : state->outcomes) values.push_back(std::move(*outcome.value));
  co_return values;
}

inline QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks, Failure failure = Failure::AfterAll) {
  auto state = co_await detail::join<void>(std::move(tasks), failure);
  if (state->firstError) std::rethrow_exception(state->firstError);
}

template <typename T>
QCoro::Task<std::vector<Settled<T>>> whenAllSettled(std::vector<QCoro::Task<T>> tasks) {
  auto state = co_await detail::join<T>(std::move(tasks), Failure::AfterAll);
  co_return std::move(state->outcomes);
}

}  // namespace platform
