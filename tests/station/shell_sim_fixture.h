#pragma once

// The shell's fixture with the simulated controller in this process on loopback (one arm) and
// the live state listener running, for pictures of the connected pages. Arms connect through
// arms.connectArm(container(), arm).

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "tests/station/shell_test_support.h"
#include "tests/support/sim_arms.h"

namespace shell_test {

class ShellSimTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0, .armCount = 1, .timeContractScale = 8.0}, &error)) << error.toStdString();
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  }
  void TearDown() override {
    delete shell.data();
    settle();
    live.cancel();
    arms.disposeLinks();
    ShellTest::TearDown();
  }

  // The simulator sends its state frames on this process's own event loop, and a busy machine
  // holds that loop up for seconds while the shell paints: its silence is then this process's,
  // not the arm's. No picture here shows a silent arm, so the watchdog's limit leaves room.
  platform::ScopedDurationOverride silence{core::kArmStateStaleAfter, std::chrono::seconds(5)};
  // Its replies wait on the same loop: no test here waits for a reply that never comes.
  platform::ScopedDurationOverride replies{core::kArmCommandReplyTimeout, std::chrono::seconds(10)};
  testing_support::SimArms arms;
  platform::Subscription live;
};

}  // namespace shell_test
