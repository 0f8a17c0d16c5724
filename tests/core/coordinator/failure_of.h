#pragma once

#include "core/services/arm_command/arm_command_result.h"
#include "platform/testing/test_support.h"
#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

#include <ostream>

namespace coordinator_test {

// Runs `task` and gives its ArmCommandException; a task that does not fail is a test failure.
template <typename T>
core::ArmCommandException failureOf(QCoro::Task<T> task) {
  try {
    testing_support::runTask(std::move(task));
  } catch (const core::ArmCommandException& e) {
    return e;
  }
  ADD_FAILURE() << "the command did not fail";
  return core::ArmCommandException(QStringLiteral("<no failure>"));
}

}  // namespace coordinator_test
