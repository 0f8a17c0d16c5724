/*
 * Builds the message texts of the async errors and hands them to std::runtime_error.
 */
#include "platform/async/errors.h"

namespace platform {

AbandonedError::AbandonedError()
    : std::runtime_error("Abandoned: the owner of the result was destroyed before completing it") {}
AbandonedError::AbandonedError(const std::string& message) : std::runtime_error(message) {}

CancelledError::CancelledError() : std::runtime_error("Cancelled") {}
CancelledError::CancelledError(const std::string& message) : std::runtime_error(message) {}

namespace {
// An empty operation drops the suffix; 50 ms with "reply" gives "Timed out after 50 ms waiting for
// reply".
std::string timeoutText(std::chrono::milliseconds after, const std::string& operation) {
  std::string text = "Timed out after " + std::to_string(after.count()) + " ms";
  if (!operation.empty()) text += " waiting for " + operation;
  return text;
}
}  // namespace

// The duration is also kept as a number, so callers need not parse the text.
TimeoutError::TimeoutError(std::chrono::milliseconds after, const std::string& operation)
    : std::runtime_error(timeoutText(after, operation)), after_(after) {}

}  // namespace platform
