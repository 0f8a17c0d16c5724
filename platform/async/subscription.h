#pragma once

// A move-only handle to something that delivers callbacks (a stream listener, a signal
// connection). Destroying the handle or calling cancel() ends delivery; cancelling twice is a
// no-op. The handle may outlive the source: the cancel action must tolerate that.

#include <functional>

namespace platform {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancelAction);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;  // cancels what this held first
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Ends delivery. Safe to call from inside a delivered callback.
  void cancel();
  // Whether this handle still holds a subscription it has not cancelled.
  bool isActive() const noexcept { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace platform
