#pragma once

// A task that runs on by itself while a test moves time or turns the loop; the test looks at
// its outcome once it is done. Copies share the one outcome.
//
//   Background move(coordinator->send(move, owner));
//   ASSERT_TRUE(waitUntil([&] { return move.done(); }));
//   EXPECT_EQ(move.reason(), QStringLiteral("motion_busy"));

#include "core/services/arm_command/arm_command_result.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace testing_support {

template <typename T>
class Background {
 public:
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  using Value = std::conditional_t<std::is_void_v<T>, Nothing, T>;

  explicit Background(QCoro::Task<T> task) : state_(std::make_shared<State>()) {
    platform::detach(track(std::move(task), state_), QStringLiteral("test background task"));
  }

  bool done() const { return state_->done; }
  bool failed() const { return state_->done && state_->error; }
  std::exception_ptr error() const { return state_->error; }
  // The value once the task succeeded; none while it runs or when it failed.
  const std::optional<Value>& result() const { return state_->value; }
  // The value (rethrows the task's error).
  auto value() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }
  // When the task ended, on the monotonic clock (a test's manual clock where one is set).
  qint64 endedAtMicros() const { return state_->endedAtMicros; }

  // The reason the task failed with; an unfinished task or one that did not fail is a test failure.
  QString reason() const {
    if (!state_->done || !state_->error) {
      ADD_FAILURE() << (state_->done ? "the task did not fail" : "the task has not ended");
      return QStringLiteral("<none>");
    }
    return failureReason();
  }
  // The reason the task failed with, or "" while it runs or when it did not fail.
  QString failureReason() const {
    if (!state_->error) return {};
    try {
      std::rethrow_exception(state_->error);
    } catch (const core::ArmCommandException& e) {
      return e.reason();
    } catch (const core::ArmSessionReadinessException& e) {
      return e.reason();
    } catch (const std::exception& e) {
      return QStringLiteral("<other: ") + QString::fromUtf8(e.what()) + QLatin1Char('>');
    } catch (...) {
      return QStringLiteral("<other>");
    }
  }

 private:
  struct State {
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
    qint64 endedAtMicros = 0;
  };
  static QCoro::Task<void> track(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->value.emplace();
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    state->endedAtMicros = platform::clock().monotonicMicros();
  }
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
