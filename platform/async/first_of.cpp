/*
 * Runs a one-shot's cleanups once and holds its time-out timer, which the cleanups' run stops.
 */
#include "platform/async/first_of.h"

#include "platform/async/detach.h"

#include <algorithm>
#include <utility>

namespace platform::detail {

// Catching here lets the remaining cleanups run after one throws.
void runCleanupReported(const std::function<void()>& cleanup) noexcept {
  if (!cleanup) return;
  try {
    cleanup();
  } catch (...) {
    reportUncaughtError(QStringLiteral("one-shot cleanup"), std::current_exception());
  }
}

OneShotCore::OneShotCore() = default;

OneShotCore::~OneShotCore() = default;

void OneShotCore::addCleanup(std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); }

void OneShotCore::runCleanups() {
  if (cleanedUp_) return;
  // Set before any cleanup runs, so a cleanup that calls back in returns at once.
  cleanedUp_ = true;
  timer_.stop();
  auto cleanups = std::exchange(cleanups_, {});
  for (const auto& cleanup : cleanups) runCleanupReported(cleanup);
}

void OneShotCore::armTimer(std::chrono::milliseconds timeout, std::function<void()> onTimeout) {
  // After the cleanups nothing would stop a newly started timer.
  if (armed_ || cleanedUp_) return;
  armed_ = true;
  timer_.start(timeout, std::move(onTimeout));
}

}  // namespace platform::detail
