#pragma once

// Errors raised by the async helpers. Each carries a readable text form.

#include <chrono>
#include <stdexcept>
#include <string>

namespace platform {

// The owner of a pending result (a SharedResult, a OneShot, a SerialChain) was destroyed
// before the result was produced.
class AbandonedError : public std::runtime_error {
 public:
  AbandonedError();
  explicit AbandonedError(const std::string& message);
};

// A waiter was released by an explicit cancel.
class CancelledError : public std::runtime_error {
 public:
  CancelledError();
  explicit CancelledError(const std::string& message);
};

// No answer arrived within the allowed time. Text: "Timed out after 2000 ms" or
// "Timed out after 2000 ms waiting for <operation>".
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(std::chrono::milliseconds after, const std::string& operation = {});
  std::chrono::milliseconds after() const noexcept { return after_; }

 private:
  std::chrono::milliseconds after_;
};

}  // namespace platform
