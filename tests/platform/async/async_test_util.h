#pragma once

// Small helpers shared by the async tests.

#include "platform/async/next_turn.h"
#include "platform/testing/test_support.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <string>
#include <typeinfo>

namespace async_test {

// The outcome of a task as text: "value:<v>", "done" or "error:<what>".
template <typename T>
QCoro::Task<std::string> outcomeOf(QCoro::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::string("done");
    } else {
      auto value = co_await std::move(task);
      if constexpr (std::is_same_v<T, std::string>) {
        co_return "value:" + value;
      } else {
        co_return "value:" + std::to_string(value);
      }
    }
  } catch (const std::exception& e) {
    co_return std::string("error:") + e.what();
  }
}

// Lets a few turns of the event loop pass (queued calls posted so far, and the ones they post).
inline void drainTurns(int turns = 3) {
  for (int i = 0; i < turns; ++i) testing_support::runTask(platform::nextTurn());
}

}  // namespace async_test
