#pragma once

// Work on the shared thread pool, its result awaited on the event loop.
//
//   std::vector<float> hull = co_await platform::runInBackground([points = std::move(points)] {
//     return convexHull(points);
//   });
//
// - `work` runs on a pool thread (QtConcurrent). It must own what it touches: copied or moved-in
//   values, never a reference to an object of the loop's thread.
// - The task resumes on the thread that started it (which runs a Qt event loop), on a turn after
//   the one in which the work ended: never inside a signal, and never in the turn that started
//   the work, even when the work was done at once.
// - What `work` throws is rethrown to the awaiting coroutine, as it was thrown.
// - The task resumes whether or not the one who started it still exists: a caller that may go
//   away meanwhile checks its weak pointer (or QPointer) and its generation right after the
//   co_await and drops the result. Dropping the task itself does not stop the work; its result is
//   destroyed once it has come back.
//
// - The work runs on the application's own pool (backgroundPool()), never on Qt's global pool:
//   Qt's painting hands parts of large fills and image conversions to the global pool and waits
//   for them on the loop, so a file decode there held the loop until it ended. Its threads keep
//   the loop's priority: at a lower one, other programs' load starved the work (an install's
//   registry write, a decode) for minutes.
//
// Include this header only where it is used: it brings in QtConcurrent.

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// The pool that runInBackground runs its work on (as many threads as the process may use cores).
QThreadPool& backgroundPool();

namespace detail {

// Resumes on a later turn of the calling thread's loop once `future` has finished.
QCoro::Task<void> afterBackgroundWork(QFuture<void> future);

template <typename R>
struct BackgroundOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

template <typename Work, typename R = std::invoke_result_t<std::decay_t<Work>&>>
QCoro::Task<R> runInBackground(Work work) {
  using Outcome = detail::BackgroundOutcome<R>;
  QFuture<Outcome> running = QtConcurrent::run(&backgroundPool(), [work = std::move(work)]() mutable {
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        outcome.value.emplace(true);
      } else {
        outcome.value.emplace(work());
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  });
  co_await detail::afterBackgroundWork(QFuture<void>(running));
  Outcome outcome = running.takeResult();
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace platform
