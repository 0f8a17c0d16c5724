#pragma once

// The simulated controller in this process on free loopback ports, and the bridge links a test
// opens to its arms as the connect step opens them. Every link opened through it is disposed with
// it, or earlier by disposeLinks().
//
//   class MyTest : public ::testing::Test, public testing_support::SimArms {
//     void SetUp() override { ASSERT_TRUE(start({.stateRateHz = 100.0}, &error)); }
//   };
//   const SimArmLink arm = runTask(openSession(0));           // a link and its session
//   runTask(connectArm(container, 1));                        // ... handed over to the providers

#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/support/sim_connect.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace testing_support {

struct SimSetup {
  double stateRateHz = 50.0;  // state frames a second and arm
  bool steppedTime = false;   // time moves only by sim->advance()
  int armCount = 2;
  bool startRuntimes = true;  // the arms' runtimes run from the start
  std::optional<double> gripperVelocity;  // position moves of the end effector (none: the default)
  double timeContractScale = 1.0;         // target and anchor lifetimes, times this
  bool vision = false;  // the vision runtimes too, each on a free port (sim->vision())
  std::vector<std::string> cameraCapabilities = {"rgb_preview"};  // of each arm's camera in the product profile
  // A second loopback address (127.0.0.2) on which the controller answers too (see SimOptions).
  std::optional<QHostAddress> secondAddress;
};

// An arm's bridge link and its connection record from the session handshake.
struct SimArmLink {
  core::RobotCommunicatorPtr link;
  core::ArmConnection connection;
};

class SimArms {
 public:
  using Json = platform::ordered_json;

  SimArms() = default;
  SimArms(const SimArms&) = delete;
  SimArms& operator=(const SimArms&) = delete;
  ~SimArms() { disposeLinks(); }

  // Starts the simulator, every bridge on a free port; false (with `error` set) when it cannot listen.
  bool start(const SimSetup& setup, QString* error = nullptr) {
    arm_sim::SimOptions options;
    options.controlPort = 0;
    options.bridgeBasePort = 0;
    options.armCount = setup.armCount;
    options.stateRateHz = setup.stateRateHz;
    options.steppedTime = setup.steppedTime;
    options.gripperVelocity = setup.gripperVelocity;
    options.timeContractScale = setup.timeContractScale;
    options.vision = setup.vision;
    options.cameraCapabilities = setup.cameraCapabilities;
    options.secondAddress = setup.secondAddress;
    options.previewPort = 0;
    options.capturePort = 0;
    options.calibrationPort = 0;
    sim = std::make_unique<arm_sim::ArmSimulator>(options);
    if (!sim->start(error)) return false;
    if (setup.startRuntimes) {
      for (int arm = 0; arm < sim->armCount(); ++arm) sim->startRuntime(arm);
    }
    return true;
  }

  void disposeLinks() {
    const std::vector<core::RobotCommunicatorPtr> open = std::exchange(links, {});
    newestLink.clear();
    for (const core::RobotCommunicatorPtr& link : open) runTask(link->dispose());
  }

  QString serial(int arm) const { return QString::fromStdString(sim->arm(arm).serial()); }
  QString armId(int arm) const { return QString::fromStdString(sim->arm(arm).spec().armId); }
  // The first arm is the left one, the second the right one.
  SimArmAddress address(int arm) const {
    return SimArmAddress{arm == 0 ? core::ArmSlot::left : core::ArmSlot::right, sim->bridgePort(arm), serial(arm),
                         armId(arm), QString::fromStdString(sim->arm(arm).spec().displayName)};
  }

  // The arm's bridge link, kept in `links` and `newestLink`.
  QCoro::Task<core::RobotCommunicatorPtr> openBridge(int arm) {
    const core::RobotCommunicatorPtr link = co_await openSimBridge(address(arm));
    opened(arm, link);
    co_return link;
  }
  QCoro::Task<core::ArmOperationalSession> waitForSession(core::RobotCommunicatorPtr link, int arm) const {
    return waitForSimSession(std::move(link), address(arm));
  }
  core::ArmConnection connection(int arm, const core::ArmOperationalSession& session) const {
    return simArmConnection(address(arm), session);
  }
  // A fresh bridge link of the arm and its connection from the session handshake.
  QCoro::Task<SimArmLink> openSession(int arm) {
    SimArmLink out;
    out.link = co_await openBridge(arm);
    out.connection = connection(arm, co_await waitForSession(out.link, arm));
    co_return out;
  }
  // The connect step from the bridge link on, into `container`.
  // `cameraId`: the arm has an end camera of that id (the shell then offers its camera tab).
  QCoro::Task<core::ArmConnection> connectArm(platform::ProviderContainer& container, int arm,
                                              std::optional<QString> cameraId = std::nullopt) {
    SimArmAddress at = address(arm);
    at.cameraId = std::move(cameraId);
    return connectSimArm(container, at, [this, arm](const core::RobotCommunicatorPtr& link) { opened(arm, link); });
  }

  // A joint target `delta` radians from the arm's initial pose on joint 1, and a move to it.
  Json jointTarget(int arm, double delta) const {
    Json q = sim->arm(arm).initialPose();
    q[0] = q[0].get<double>() + delta;
    return Json{{"type", "JOINT"}, {"q_rad", q}};
  }
  Json jointMove(int arm, double delta, double speedScale = 1.0) const {
    return Json{{"type", "move_once"}, {"target", jointTarget(arm, delta)}, {"requirements", {{"speed_scale", speedScale}}}};
  }

  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::vector<core::RobotCommunicatorPtr> links;         // every link opened, in order
  std::map<int, core::RobotCommunicatorPtr> newestLink;  // the last link opened, by arm

 private:
  void opened(int arm, const core::RobotCommunicatorPtr& link) {
    links.push_back(link);
    newestLink[arm] = link;
  }
};

}  // namespace testing_support
