#pragma once

// The selected arm's camera preview against the simulated controller on loopback: one arm with
// its vision runtimes (frames of the size asked for, from the first request on), the controller's
// endpoints pointed at them, and a provider scope in which that arm, its camera connected, is
// selected.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "platform/providers/providers.h"
#include "tests/support/sim_arms.h"

#include <QSize>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace testing_support {

class CameraPreviewSim : public SimArms {
 protected:
  // False, with the reason in `error`, when the simulator does not start.
  bool startPreview(QSize frameSize, QString* error) {
    if (!start({.armCount = 1, .vision = true}, error)) return false;
    sim->vision()->setStartupTime(std::chrono::milliseconds(0));
    sim->vision()->setFrameSize(frameSize.width(), frameSize.height());
    core::ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.previewServicePort = sim->vision()->previewPort();
    endpoints.emplace(loopback);
    container = std::make_unique<platform::ProviderContainer>(
        std::vector<platform::Override>{core::applicationSupportFolderProvider.overrideWithValue(folder.path())});
    container->notifier(core::selectedRobotProvider)
        .set(core::TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("serial"), serial(0)},
                           {QStringLiteral("camera_id"), QStringLiteral("camera_") + armId(0)},
                           {QStringLiteral("camera_connection_mode"), QStringLiteral("connected")}});
    return true;
  }

  std::optional<core::ScopedControllerEndpoints> endpoints;
  QTemporaryDir folder;
  std::unique_ptr<platform::ProviderContainer> container;
};

}  // namespace testing_support
