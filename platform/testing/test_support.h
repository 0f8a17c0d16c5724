#pragma once

// Test harness shared by every test executable: run a coroutine to completion under a
// deadline on the Qt event loop, temporary folders, and where screenshots go.

#include <QCoro/QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace testing_support {

// Raised when a coroutine run by runTask does not finish before its deadline.
class DeadlineExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct RunState {
  QEventLoop* loop = nullptr;
  bool done = false;
  std::exception_ptr error;
};
struct Unit {};

template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<RunState> state,
                        std::shared_ptr<std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->emplace();
    } else {
      out->emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  if (state->loop != nullptr) state->loop->quit();
}
}  // namespace detail

// Runs `task` on a local event loop until it completes, rethrowing its error. Throws
// DeadlineExceeded when it is still pending after `deadline` (the coroutine is left suspended;
// it owns nothing of the caller's stack, so a late resume is harmless).
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  using Stored = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;
  auto state = std::make_shared<detail::RunState>();
  auto out = std::make_shared<std::optional<Stored>>();
  QEventLoop loop;
  state->loop = &loop;
  auto driver = detail::drive<T>(std::move(task), state, out);
  if (!state->done) {
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(deadline);
    loop.exec();
  }
  state->loop = nullptr;
  if (!state->done) throw DeadlineExceeded("coroutine did not finish before the deadline");
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// Spins the event loop until `predicate` holds or `deadline` passes; returns whether it held. The
// default bound is generous: a busy machine runs far slower than an idle one, and only a wait
// that fails takes that long.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  if (predicate()) return true;
  QEventLoop loop;
  QTimer poll;
  // Once seen, the condition is the answer: the loop stops only after the current turn, whose
  // later events may change what the predicate reads (a ticker's next call, say).
  bool held = false;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (!held && predicate()) {
      held = true;
      loop.quit();
    }
  });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(1);
  limit.start(deadline);
  loop.exec();
  return held || predicate();
}

// Lets the event loop run for `duration` (queued calls, timers, socket events).
void spinFor(std::chrono::milliseconds duration);

// Folder where tests leave screenshots and other artefacts for a person to look at.
QDir artefactDir();

// A fresh temporary folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  QTemporaryDir tempDir;
  QString path(const QString& name) const { return tempDir.filePath(name); }
};

}  // namespace testing_support
