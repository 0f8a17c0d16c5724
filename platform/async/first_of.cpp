#include "platform/async/first_of.h"

#include "platform/async/detach.h"

#include <QTimer>

#include <algorithm>
#include <utility>

namespace platform::detail {

void runCleanupReported(const std::function<void()>& cleanup) noexcept {
  if (!cleanup) return;
  try {
    cleanup();
  } catch (...) {
    reportUncaughtError(QStringLiteral("one-shot cleanup"), std::current_exception());
  }
}

OneShotCore::OneShotCore() = default;

OneShotCore::~OneShotCore() {
  if (timer_ != nullptr) {
    timer_->stop();
    // This may run inside the timer's own timeout handler.
    timer_->deleteLater();
  }
}

void OneShotCore::addCleanup(std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); }

void OneShotCore::runCleanups() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  if (timer_ != nullptr) timer_->stop();
  auto cleanups = std::exchange(cleanups_, {});
  for (const auto& cleanup : cleanups) runCleanupReported(cleanup);
}

void OneShotCore::armTimer(std::chrono::milliseconds timeout, std::function<void()> onTimeout) {
  if (timer_ != nullptr || cleanedUp_) return;
  timer_ = new QTimer();
  timer_->setSingleShot(true);
  QObject::connect(timer_, &QTimer::timeout, timer_, std::move(onTimeout));
  timer_->start(std::max(timeout, std::chrono::milliseconds(0)));
}

}  // namespace platform::detail
