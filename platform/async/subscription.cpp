#include "platform/async/subscription.h"

#include <utility>

namespace platform {

Subscription::Subscription(std::function<void()> cancelAction) : cancel_(std::move(cancelAction)) {}

Subscription::Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    cancel_ = std::exchange(other.cancel_, {});
  }
  return *this;
}

Subscription::~Subscription() { cancel(); }

void Subscription::cancel() {
  // Taken out first: the action may run code that touches this handle again.
  if (auto action = std::exchange(cancel_, {})) action();
}

}  // namespace platform
