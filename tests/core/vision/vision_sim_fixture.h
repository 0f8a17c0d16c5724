#pragma once

// The simulated controller with its vision runtimes in this process, on free loopback ports,
// and the endpoints that aim the application's clients at it.

#include "core/communication/controller_endpoints.h"
#include "platform/testing/test_support.h"
#include "platform/text/text_form.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"
#include "tools/vision_sim/vision_simulator.h"
#include "tests/support/qstring_printer.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

// Lists of texts in test messages as text.
inline void PrintTo(const QStringList& texts, std::ostream* out) {
  *out << '[' << texts.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace testing_support {

class VisionSimTest : public ::testing::Test {
 public:
  void SetUp() override { startSim(true); }

  void startSim(bool vision) {
    endpoints.reset();
    sim.reset();
    arm_sim::SimOptions options;
    options.controlPort = 0;
    options.bridgeBasePort = 0;
    options.secondBridgePort = 0;
    options.vision = vision;
    options.previewPort = 0;
    options.capturePort = 0;
    options.calibrationPort = 0;
    sim = std::make_unique<arm_sim::ArmSimulator>(options);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    core::ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    if (vision) {
      loopback.captureServicePort = sim->vision()->capturePort();
      loopback.previewServicePort = sim->vision()->previewPort();
      loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    }
    endpoints = std::make_unique<core::ScopedControllerEndpoints>(loopback);
  }

  vision_sim::VisionSimulator& vision() { return *sim->vision(); }
  QString serial(int arm) const { return QString::fromStdString(sim->arm(arm).serial()); }
  QString cameraId(int arm) const { return QStringLiteral("camera_") + QString::fromStdString(sim->arm(arm).spec().armId); }
  // Every control link the clients opened has been closed again.
  bool linksClosed() {
    return waitUntil([&] { return sim->controlConnectionCount() == 0; }, std::chrono::seconds(10));
  }

  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
};

// The failure of a task as its text form, or "ok".
template <typename T>
QString failureOf(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  try {
    runTask(std::move(task), deadline);
    return QStringLiteral("ok");
  } catch (const std::exception& error) {
    return platform::errorText(error);
  }
}

}  // namespace testing_support
