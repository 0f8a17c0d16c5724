#pragma once

// The shell's fixture with the simulated controller in this process on loopback (one arm) and
// the live state listener running, for pictures of the connected pages. Arms connect through
// arms.connectArm(container(), arm).

#include "core/services/arm_command/robot_state_listener.h"
#include "tests/station/shell_test_support.h"
#include "tests/support/sim_arms.h"

namespace shell_test {

class ShellSimTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0, .armCount = 1}, &error)) << error.toStdString();
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  }
  void TearDown() override {
    delete shell.data();
    settle();
    live.cancel();
    arms.disposeLinks();
    ShellTest::TearDown();
  }

  testing_support::SimArms arms;
  platform::Subscription live;
};

}  // namespace shell_test
