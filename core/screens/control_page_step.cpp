#include "core/screens/control_page_step.h"

#include "core/services/arm_command/arm_command_result.h"

#include <exception>

namespace core {

QCoro::Task<void> runControlPageStep(std::function<QCoro::Task<void>()> step, std::function<void(bool failed)> settle) {
  std::exception_ptr other;
  try {
    co_await step();
  } catch (const ArmCommandException&) {
    // Shown, when the coordinator reports it, by the page's command-error listener.
  } catch (...) {
    other = std::current_exception();
  }
  settle(other != nullptr);
  if (other) std::rethrow_exception(other);
}

}  // namespace core
