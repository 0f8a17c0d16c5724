#pragma once

// Start once and share: one running attempt of some work whose result every caller awaits.
//
//   SharedAttempt<void> stopping;                   // a member of the owner
//   co_await stopping.run([=] { return stopAndDisable(); });   // joins a running attempt
//
// - run(start): while an attempt is held, joins it (start is not called); otherwise calls
//   start() now and holds the task it returns as the new attempt. Every caller gets the same
//   value or error.
// - Keep::UntilDone: the attempt is let go when it ends, before its callers resume, so a caller
//   that runs again starts a fresh attempt. Keep::UntilCleared: the ended attempt stays and
//   later callers get its result at once, until clear().
// - clear() lets the held attempt go at once (it runs on for the callers that joined it); an
//   attempt that ends never lets go of a newer one (identity, not a flag).
// - Destroying the owner does not stop a running attempt; its callers still get its result.

#include "platform/async/detach.h"
#include "platform/async/shared_result.h"
#include "platform/async/task_outcome.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace platform {

template <typename T>
class SharedAttempt {
 public:
  enum class Keep { UntilDone, UntilCleared };

  explicit SharedAttempt(Keep keep = Keep::UntilDone) : holder_(std::make_shared<Holder>()) { holder_->keep = keep; }
  SharedAttempt(const SharedAttempt&) = delete;
  SharedAttempt& operator=(const SharedAttempt&) = delete;

  QCoro::Task<T> run(std::function<QCoro::Task<T>()> start) {
    if (holder_->current) return holder_->current->wait();
    auto attempt = std::make_shared<SharedResult<T>>();
    holder_->current = attempt;
    drive(std::move(start), attempt, holder_);
    return attempt->wait();
  }

  // The held attempt's result; std::logic_error when none is held.
  QCoro::Task<T> join() const {
    if (!holder_->current) throw std::logic_error("no attempt is held");
    return holder_->current->wait();
  }

  // Whether an attempt is held (running, or ended and kept until cleared).
  bool isHeld() const noexcept { return static_cast<bool>(holder_->current); }
  // Whether an attempt is held and has not ended yet.
  bool isRunning() const noexcept { return holder_->current && !holder_->current->isCompleted(); }
  void clear() { holder_->current.reset(); }

 private:
  struct Holder {
    Keep keep = Keep::UntilDone;
    std::shared_ptr<SharedResult<T>> current;
  };

  static QCoro::Task<void> drive(std::function<QCoro::Task<T>()> start, std::shared_ptr<SharedResult<T>> attempt,
                                 std::weak_ptr<Holder> weakHolder) {
    detail::TaskOutcome<T> outcome = co_await detail::TaskOutcome<T>::of(std::move(start));
    if (auto holder = weakHolder.lock(); holder && holder->keep == Keep::UntilDone && holder->current == attempt) {
      holder->current.reset();
    }
    outcome.settle(*attempt);
  }

  std::shared_ptr<Holder> holder_;
};

}  // namespace platform
