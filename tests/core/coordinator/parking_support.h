#pragma once

// Helpers of the stop, parking and maintenance tests: a task run in the background while a test
// moves time, and the phases of the "shutdown" events a recorder kept.

#include "core/services/arm_command_result.h"
#include "platform/async/detach.h"
#include "platform/text/json.h"
#include "tests/support/recording_diagnostics.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace coordinator_test {

// A task that runs on by itself; the test looks at its outcome once it is done.
template <typename T>
class Background {
 public:
  explicit Background(QCoro::Task<T> task) : state_(std::make_shared<State>()) {
    platform::detach(track(std::move(task), state_), QStringLiteral("test background task"));
  }
  bool done() const { return state_->done; }
  bool failed() const { return state_->done && state_->error; }
  // The value (rethrows the task's error).
  auto value() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }
  // The task's reason; an unfinished task or one that did not fail is a test failure.
  QString reason() const {
    if (!state_->done || !state_->error) {
      ADD_FAILURE() << (state_->done ? "the task did not fail" : "the task has not ended");
      return QStringLiteral("<none>");
    }
    try {
      std::rethrow_exception(state_->error);
    } catch (const core::ArmCommandException& e) {
      return e.reason();
    } catch (const std::exception& e) {
      return QStringLiteral("<other> ") + QString::fromUtf8(e.what());
    }
  }
  std::exception_ptr error() const { return state_->error; }

 private:
  struct State {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };
  static QCoro::Task<void> track(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }
  std::shared_ptr<State> state_;
};

using testing_support::RecordingDiagnostics;

// A recorder of the "shutdown" events, current while the handle lives.
struct ShutdownRecorder : RecordingDiagnostics::Installed {
  ShutdownRecorder() : Installed(QStringLiteral("shutdown")) {}
};

// The phases of the kept "shutdown" events, of one arm's serial or of all.
inline std::vector<std::string> shutdownPhases(const RecordingDiagnostics& recorder, const std::string& serial = {}) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events) {
    if (serial.empty() || e.data.value("serial", std::string()) == serial) out.push_back(e.data.value("phase", std::string()));
  }
  return out;
}

}  // namespace coordinator_test
