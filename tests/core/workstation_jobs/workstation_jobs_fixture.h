#pragma once

// The workstation jobs' arm side against the simulated controller in stepped time: the live
// providers and coordinators (live_sim::LiveSim), the controller's vision runtimes, and a second
// loopback address (127.0.0.2) under which an arm can reconnect to the same controller. The
// application's controller endpoints point at the simulator's ports.
//
// JobState is a job page's state as the tests drive it: `result` stands for the page's
// arm-derived results, which `_clearArmResults` clears.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/workstation_jobs/workstation_job_state.h"
#include "tools/vision_sim/vision_simulator.h"

#include "../services/live_sim_fixture.h"
#include "tests/support/qstring_printer.h"

#include <QHostAddress>
#include <QTemporaryDir>

#include <ostream>
#include <vector>

namespace workstation_jobs_test {

using namespace std::chrono_literals;
using Json = platform::ordered_json;
using live_sim::Background;

inline const QString kSecondHost = QStringLiteral("127.0.0.2");

class JobState : public core::WorkstationJobState {
 public:
  using WorkstationJobState::WorkstationJobState;
  std::optional<QString> result;
  int clears = 0;
  void _clearArmResults() override {
    result.reset();
    ++clears;
  }
};

// The application-support folder of a test: the device configurations live there.
struct SupportFolder {
  QTemporaryDir supportFolder;
};

class JobSim : private SupportFolder, public live_sim::LiveSim {
 public:
  JobSim()
      : LiveSim({core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path())},
                {.stateRateHz = 100.0,
                 .gripperVelocity = 2.0,
                 .vision = true,
                 .secondAddress = QHostAddress(kSecondHost)}) {
    core::ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.captureServicePort = sim->vision()->capturePort();
    loopback.previewServicePort = sim->vision()->previewPort();
    loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    endpoints = std::make_unique<core::ScopedControllerEndpoints>(loopback);
    sim->observeBridgeRequests([this](int arm, const Json& request, std::chrono::steady_clock::time_point) {
      if (arm == 0) requests.push_back(request);
    });
  }
  ~JobSim() { sim->observeBridgeRequests({}); }

  vision_sim::VisionSimulator& vision() { return *sim->vision(); }

  // The device configuration of the arm (in memory, as the connect dialog leaves it).
  void useDeviceConfig(int arm, const core::DeviceConfig& config) {
    const auto configs = container.notifier(core::robotDeviceConfigsProvider);
    testing_support::runTask(configs->firstLoadDone());
    configs->observeConfigForSerial(config, serial(arm));
  }
  static core::DeviceConfig gripperConfig() {
    core::DeviceConfig config;
    config.endEffectorType = core::EndEffectorType::gripper;
    config.gripperModel = core::GripperModel::standardParallel;
    return config;
  }

  // The arm reconnects to the same runtime under `host`: its link closes, and the connect step
  // runs again to the controller at that address.
  core::ArmConnection reconnect(int arm, const QString& host) {
    if (const auto link = newestLink.find(arm); link != newestLink.end()) {
      testing_support::runTask(link->second->dispose());
    }
    testing_support::SimArmAddress to = address(arm);
    to.host = host;
    return finish(Background(testing_support::connectSimArm(container, to, [this, arm](const core::RobotCommunicatorPtr& link) {
      links.push_back(link);
      newestLink[arm] = link;
    })));
  }

  // The bridge requests of the first arm whose method is `method`, in order.
  std::vector<Json> requestsOf(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& request : requests) {
      if (request.value("method", std::string()) == method) out.push_back(request);
    }
    return out;
  }

  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
  std::vector<Json> requests;  // every bridge request of the first arm, in order
};

class JobSimTest : public ::testing::Test, public JobSim {};

}  // namespace workstation_jobs_test
