#pragma once

// The application's live side against the simulated controller over loopback, on one time line:
// the simulator runs in stepped time and the application on a ManualClock, and step() moves both
// together, letting the loopback traffic through after each small step. Limits of seconds pass
// in a fraction of that in real time, and nothing waits them out.
//
//   LiveSim (LiveSimTest as a fixture): connect(0) opens the arm's bridge link, waits for its operational session and
//   hands it over to the providers, with the state listener and the active coordinator watched
//   as the shell watches them.

#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_cache.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "platform/async/clock.h"
#include "platform/async/detached_tasks.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/sim_arms.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace live_sim {

using namespace std::chrono_literals;
using Json = platform::ordered_json;
using std::chrono::milliseconds;

// A coroutine started by the test and driven by stepping: Background(task), whether it ended,
// how, and when (manual time).
using testing_support::Background;

inline const QString kOwner = QStringLiteral("tessel_gui:live_test:1");

// One simulated controller with two arms and the application's providers, both on one time line.
class LiveSim : public testing_support::SimArms {
 public:
  static constexpr milliseconds kStep{10};

  // `overrides` go to the container (a test's own storage folder, ...).
  explicit LiveSim(std::vector<platform::Override> overrides = {})
      : LiveSim(std::move(overrides), {.stateRateHz = 100.0, .steppedTime = true}) {}
  // `setup` in stepped time (the vision runtimes, a second address, ...).
  LiveSim(std::vector<platform::Override> overrides, testing_support::SimSetup setup) : container(std::move(overrides)) {
    QString error;
    setup.steppedTime = true;
    if (!start(setup, &error)) ADD_FAILURE() << error.toStdString();
    live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    activeCoordinator = container.listen(core::activeArmCommandCoordinatorProvider, [](const core::ArmCommandCoordinatorPtr&) {});
  }

  ~LiveSim() {
    live.cancel();
    activeCoordinator.cancel();
    testing_support::runTask(container.disposeAsync());
    disposeLinks();
    endDetachedWork();
    sim->stop();
  }

  // Work the application left running on its own waits on this clock (a reconnect between two
  // attempts), which stops with the test, or on a thread of its own (the 3D view's set-up): the
  // clock is moved on and the loop turned until each has seen the container gone and ended,
  // instead of staying suspended, frame and link held, until the process exits. Bounded.
  void endDetachedWork() {
    QElapsedTimer elapsed;
    elapsed.start();
    while (platform::liveDetachedTasks() > detachedAtStart && elapsed.elapsed() < 60'000) {
      clock.advance(100ms);
      QCoreApplication::processEvents();
      testing_support::spinFor(1ms);
    }
    EXPECT_LE(platform::liveDetachedTasks(), detachedAtStart)
        << "work left running after the application was disposed";
  }

  // Moves the simulator and the application clock forward by `duration`, in steps of `slice`.
  void step(milliseconds duration, milliseconds slice = kStep) {
    for (milliseconds done{0}; done < duration; done += slice) {
      const milliseconds part = std::min(slice, duration - done);
      sim->advance(part);
      clock.advance(part);
      settle();
    }
  }
  // Lets what the last step set off travel over loopback and be handled: every arm whose state
  // the listener follows has taken the simulator's newest frame (and with it every reply sent
  // before that frame). Before any arm is followed, the loop turns for a moment.
  void settle() {
    QCoreApplication::processEvents();
    if (followedArms().empty()) {
      testing_support::spinFor(1ms);
      return;
    }
    waitForEvents([&] { return framesCaughtUp(); }, 100ms);
  }
  // Handles events as they come (without polling) until `done` holds or `limit` has passed.
  template <typename P>
  static void waitForEvents(P done, milliseconds limit) {
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    while (!done() && elapsed.elapsed() < limit.count()) {
      QTimer wake;  // a turn of the loop at least every few milliseconds
      wake.start(5);
      loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  // Arms whose newest link is the one the providers hold, with the simulator still serving it.
  std::vector<int> followedArms() {
    std::vector<int> arms;
    const auto statuses = container.read(core::armSessionStatusByArmIdProvider);
    const auto handedOver = container.read(core::communicatorByArmIdProvider);
    for (int arm = 0; arm < sim->armCount(); ++arm) {
      const auto link = newestLink.find(arm);
      if (link == newestLink.end() || handedOver.value(armId(arm)) != link->second) continue;
      if (statuses.contains(armId(arm)) && sim->bridgeConnectionCount(arm) == 1) arms.push_back(arm);
    }
    return arms;
  }
  bool framesCaughtUp() {
    for (int arm : followedArms()) {
      if (status(arm)->stateSeq != sim->arm(arm).stateSeq()) return false;
    }
    return true;
  }
  // Steps until `done` holds or `limit` has passed; returns whether it holds.
  template <typename P>
  bool stepUntil(P done, milliseconds limit, milliseconds slice = kStep) {
    QCoreApplication::processEvents();
    for (milliseconds passed{0}; !done(); passed += slice) {
      if (passed >= limit) return false;
      step(slice, slice);
    }
    return true;
  }
  template <typename T>
  T finish(const Background<T>& task, milliseconds limit = 20s) {
    EXPECT_TRUE(stepUntil([&] { return task.done(); }, limit)) << "still running";
    return task.value();
  }

  // The connect step from the bridge link on: statuses, the link, the session wait, the hand-over.
  QCoro::Task<core::ArmConnection> connectTask(int arm) { return connectArm(container, arm); }
  core::ArmConnection connect(int arm) { return finish(Background(connectTask(arm))); }

  core::ArmCommandCoordinatorPtr coordinator(int arm) {
    return container.read(core::armCommandCoordinatorForArmIdProvider(armId(arm)));
  }
  std::optional<core::ArmSessionStatus> status(int arm) {
    return container.read(core::armSessionStatusByArmIdProvider).value(armId(arm));
  }
  bool operational(int arm) {
    const auto s = status(arm);
    return s && s->phase == core::ArmConnectionPhase::operational && s->motionReady;
  }

  bool standingStill(int arm) { return sim->arm(arm).stopState() == "CONFIRMED"; }

  const std::size_t detachedAtStart = platform::liveDetachedTasks();
  platform::ManualClock clock{1'700'000'000'000'000, 1'000'000};
  platform::ScopedClockOverride useClock{clock};
  platform::ProviderContainer container;
  platform::Subscription live;
  platform::Subscription activeCoordinator;
};

class LiveSimTest : public ::testing::Test, public LiveSim {};

}  // namespace live_sim
