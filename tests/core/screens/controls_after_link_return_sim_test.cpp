// Every page that commands an arm, as real widgets against the simulated controller on one time
// line with the application (live_sim::LiveSim), with the arm's link followed and brought back as
// the shell follows it: after a link blip, a stall of the state frames and a runtime restart, the
// page's controls are back within 1 s of the first fresh state, and a command given through them
// reaches the arm.

#include "core/communication/controller_endpoints.h"
#include "core/models/product_profile.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/screens/interactive/interactive_control_screen.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/screens/pose/pose_control_screen.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/screens/joint/joint_control_widgets.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/services/discovery/arm_link_reconnect.h"
#include "core/services/discovery/product_providers.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/text/json_decode.h"
#include "tests/core/services/live_sim_fixture.h"
#include "tests/support/widget_keys.h"

#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using live_sim::Json;
using testing_support::byKey;

// Puts every page of a table through every kind of outage inside one test body. For each pair it
// builds the page in a window of its own, waits until the page's control is enabled, breaks and
// restores the link, and then gives a command through the widget. The fixture holds the
// simulator's observer, the provider container and the window, and records the method names of the
// requests that arrive, by which the command is judged. The page must be up before the outage,
// because it is the recovery of a living page that is measured, not a first opening.
class SupportFolder {
 protected:
  QTemporaryDir folder;
};

// What happens to the arm's link.
enum class Outage { blip, stall, restart, fiveBlips, fiveStalls };

// Feeds the trace and the failure messages. The switch covers every enumerator, so the "?" stands
// for a value outside the enum.
const char* outageName(Outage outage) {
  switch (outage) {
    case Outage::blip:
      return "blip";
    case Outage::stall:
      return "stall";
    case Outage::restart:
      return "restart";
    case Outage::fiveBlips:
      return "five blips in a row";
    case Outage::fiveStalls:
      return "five stalls in a row";
  }
  return "?";
}

// The order of the bases matters: bases are constructed from left to right, so the temporary
// folder exists by the time LiveSim is given its path, and it is removed after LiveSim has been
// destroyed.
class ControlsAfterLinkReturnTest : public ::testing::Test, public SupportFolder, public live_sim::LiveSim {
 public:
  ControlsAfterLinkReturnTest()
      : LiveSim({core::applicationSupportFolderProvider.overrideWithValue(folder.path())}, {.stateRateHz = 50.0, .armCount = 1}) {
    // Built in the body, once the base has made the simulator and its port can be asked for, and
    // ahead of connect(0) below.
    endpoints.emplace(core::ControllerEndpoints{.controlPort = sim->controlPort(), .allowLoopbackControllers = true});
    const Json list = platform::decodeJson(QString::fromUtf8(sim->armsListReply()));
    const core::ProductProfile profile = core::ProductProfile::fromJson(list["product_profile"]);
    container.notifier(core::productProfileByArmIdProvider)
        .set(container.read(core::productProfileByArmIdProvider).with(armId(0), profile));
    reconnect = container.listen(core::armLinkReconnectProvider, [](const std::monostate&) {});
    // Keeps the methods of api_request messages alone, so other bridge traffic cannot pass for a
    // command. A request without a type reads as an empty string and is dropped. The lambda holds
    // this, which is why the destructor has to unset it.
    sim->observeBridgeRequests([this](int, const Json& request, std::chrono::steady_clock::time_point) {
      if (request.value("type", "") == "api_request") methods.push_back(request.value("method", ""));
    });
    connect(0);
    step(100ms);
  }
  // The observer goes first because it writes into a member of this object. The window is deleted
  // while the container its page was built on is still alive, and the step lets work left by the
  // page run out before the reconnect subscription is cancelled.
  ~ControlsAfterLinkReturnTest() override {
    sim->observeBridgeRequests(nullptr);
    delete window;
    step(50ms);
    reconnect.cancel();
  }

  // The layout hands the page to the window, so deleting the window deletes the page too. A failed
  // ASSERT only leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  void show(QWidget* page) {
    window = new QWidget();
    window->resize(1280, 860);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  }
  QWidget* control(const QString& key) { return byKey<QWidget>(window, key); }
  // A control that cannot be found counts as not offered, so the test can poll this while a page
  // is still building or rebuilding its widgets.
  bool enabled(const QString& key) {
    QWidget* shown = control(key);
    return shown != nullptr && shown->isEnabled();
  }

  // Brings about `outage` and steps until the arm's state is fresh again: operational, on a live
  // link, with a frame of the simulator's current runtime.
  void outageAndBack(Outage outage) {
    switch (outage) {
      case Outage::blip:
        sim->closeBridgeConnections(0);
        // The loss has to be seen first. Otherwise the wait at the end could be satisfied by the
        // state from before the blip.
        ASSERT_TRUE(stepUntil([&] { return !operational(0); }, 2s));
        break;
      case Outage::stall:
        sim->setFramesPaused(0, true);
        ASSERT_TRUE(stepUntil([&] { return status(0) && status(0)->phase == core::ArmConnectionPhase::stale; }, 2s));
        sim->setFramesPaused(0, false);
        break;
      case Outage::restart:
        // Needs no wait for the loss, as the final condition compares the runtime id with the one
        // the simulator has now.
        sim->restartRuntime(0);
        break;
      case Outage::fiveBlips:
      case Outage::fiveStalls:
        for (int i = 0; i < 5; ++i) {
          // Goes one level deep and comes fully back each time, so the five outages are separate
          // ones. The last inner call has already waited for fresh state, hence the return without
          // a further wait.
          ASSERT_NO_FATAL_FAILURE(outageAndBack(outage == Outage::fiveBlips ? Outage::blip : Outage::stall));
        }
        return;
    }
    ASSERT_TRUE(stepUntil(
        [&] {
          // Equal sequence numbers mean that the simulator's latest frame has arrived, not merely
          // some frame sent after the outage.
          return operational(0) && coordinator(0) && !coordinator(0)->transportLost() &&
                 coordinator(0)->effectiveRuntimeId() == QString::fromStdString(sim->arm(0).runtimeId()) &&
                 status(0)->stateSeq == sim->arm(0).stateSeq();
        },
        10s))
        << outageName(outage);
  }

  LumaverilMotionOverride still{false};
  std::optional<core::ScopedControllerEndpoints> endpoints;
  platform::Subscription reconnect;
  // Owned by hand: the test deletes it between rounds and sets it back to null, so that the
  // destructor does not delete it twice.
  QWidget* window = nullptr;
  std::vector<std::string> methods;
};

// A page that commands the arm: how it is made, the control that must be offered, and a command
// given through it (with the methods of which one must reach the arm).
struct PageRow {
  const char* name;
  std::function<QWidget*(platform::ProviderContainer&)> make;
  QString control;
  std::function<void(ControlsAfterLinkReturnTest&)> command;
  std::vector<std::string> sent;
};

void clickControl(ControlsAfterLinkReturnTest& test, const QString& key) {
  QWidget* shown = test.control(key);
  ASSERT_NE(shown, nullptr) << key.toStdString();
  testing_support::click(shown);
}

const std::vector<PageRow>& pageRows() {
  static const std::vector<PageRow> rows = {
      {"joint", [](platform::ProviderContainer& c) -> QWidget* { return new JointControlScreen(c, nullptr, false); },
       QStringLiteral("joint.mode.normal"),
       [](ControlsAfterLinkReturnTest& t) { clickControl(t, QStringLiteral("joint.mode.normal")); },
       {"enable_hold"}},
      {"pose", [](platform::ProviderContainer& c) -> QWidget* { return new PoseControlScreen(c); },
       QStringLiteral("pose.axis.x"),
       [](ControlsAfterLinkReturnTest& t) {
         auto* page = t.window->findChild<PoseControlScreen*>();
         ASSERT_NE(page, nullptr);
         // Press, change and release come in the order a drag gives them. The change is relative,
         // so it is a real move from whatever value the page shows after the outage.
         LumaverilSlider* knob = page->slider(core::kPoseX)->slider();
         knob->setSliderDown(true);
         knob->setValue(knob->value() - 20);
         knob->setSliderDown(false);
       },
       {"move_once"}},
      {"gizmo", [](platform::ProviderContainer& c) -> QWidget* { return new InteractiveControlScreen(c); },
       QStringLiteral("interactive-arm-enable-button"),
       [](ControlsAfterLinkReturnTest& t) { clickControl(t, QStringLiteral("interactive-arm-enable-button")); },
       {"enable_hold", "disable", "stop"}},
      {"blocks",
       [](platform::ProviderContainer& c) -> QWidget* {
         // One block makes the program non-empty, and running it is expected to send a move_once.
         const core::Program program(QStringLiteral("p"), QStringLiteral("归零"), QStringLiteral("test"), std::nullopt,
                                     {core::Block(QStringLiteral("b1"), core::BlockType::backToZero)});
         return new BlockProgrammingScreen(c, program);
       },
       QStringLiteral("blocks.run"),
       [](ControlsAfterLinkReturnTest& t) { clickControl(t, QStringLiteral("blocks.run")); },
       {"move_once"}},
      {"teaching", [](platform::ProviderContainer& c) -> QWidget* { return new TrajectoryTeachingScreen(c, nullptr, false); },
       QStringLiteral("teaching.record"),
       [](ControlsAfterLinkReturnTest& t) { clickControl(t, QStringLiteral("teaching.record")); },
       {"start_gravity_compensation"}},
  };
  return rows;
}

TEST_F(ControlsAfterLinkReturnTest, EveryPageTakesCommandsAgainSoonAfterFreshState) {
  for (const PageRow& row : pageRows()) {
    // Five pages by five outages make 25 rounds on one connection, so whatever a round leaves
    // behind is met by the next.
    for (Outage outage : {Outage::blip, Outage::stall, Outage::restart, Outage::fiveBlips, Outage::fiveStalls}) {
      SCOPED_TRACE(std::string(row.name) + " after a " + outageName(outage));
      delete window;
      window = nullptr;
      step(100ms);
      ASSERT_NO_FATAL_FAILURE(show(row.make(container)));
      ASSERT_TRUE(stepUntil([&] { return enabled(row.control); }, 5s)) << "never offered";
      ASSERT_NO_FATAL_FAILURE(outageAndBack(outage));
      // An EXPECT, so a late control is reported and the command is still tried. The second is
      // counted from the return of outageAndBack, when the state is already fresh.
      EXPECT_TRUE(stepUntil([&] { return enabled(row.control); }, 1s)) << "not offered within 1 s of fresh state";
      // Drops what the page and the reconnect sent so far. Without this an earlier request with a
      // matching name would pass for the command.
      methods.clear();
      ASSERT_NO_FATAL_FAILURE(row.command(*this));
      const auto sentOne = [&] {
        for (const std::string& method : methods) {
          if (std::find(row.sent.begin(), row.sent.end(), method) != row.sent.end()) return true;
        }
        return false;
      };
      EXPECT_TRUE(stepUntil(sentOne, 2s)) << "sent: " << ::testing::PrintToString(methods);
      // Whatever the command started ends before the next row.
      delete window;
      window = nullptr;
      // The arm is shared by all rounds, so a motion still running would carry over into the next
      // page's checks.
      ASSERT_TRUE(stepUntil([&] { return standingStill(0); }, 10s));
    }
  }
}

}  // namespace
