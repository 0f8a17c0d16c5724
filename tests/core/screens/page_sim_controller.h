#pragma once

// The connection page's tests talk to a simulated controller in this process: every port free on
// loopback, and the page's controller endpoints aimed at it for as long as the returned scope lives.

#include "core/communication/controller_endpoints.h"
#include "tools/arm_sim/arm_simulator.h"

#include <gtest/gtest.h>

#include <memory>

namespace discovery_test {

// Starts the simulator with `options` (its ports replaced by free ones); a failed start fails the
// calling test (wrap the call in ASSERT_NO_FATAL_FAILURE).
inline void startPageSim(arm_sim::SimOptions options, std::unique_ptr<arm_sim::ArmSimulator>& sim,
                         std::unique_ptr<core::ScopedControllerEndpoints>& ports, bool allowLoopback = true) {
  options.controlPort = 0;
  options.bridgeBasePort = 0;
  options.secondBridgePort = 0;
  sim = std::make_unique<arm_sim::ArmSimulator>(options);
  QString error;
  ASSERT_TRUE(sim->start(&error)) << error.toStdString();
  core::ControllerEndpoints endpoints;
  endpoints.controlPort = sim->controlPort();
  endpoints.fallbackBridgePort = sim->bridgePort(0);
  endpoints.allowLoopbackControllers = allowLoopback;
  ports = std::make_unique<core::ScopedControllerEndpoints>(endpoints);
}

}  // namespace discovery_test
