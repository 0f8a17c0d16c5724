#pragma once

// The camera preview controller in a provider scope of its own, against the simulated
// controller's vision runtimes, with the controller's timers on a manual clock: polls happen
// when a test moves the clock, the network answers in real time.

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "tests/core/vision/vision_sim_fixture.h"

#include <QTemporaryDir>

namespace testing_support {

class PreviewControllerTest : public VisionSimTest {
 protected:
  // 2026-12-15 14:03:00 UTC.
  static constexpr qint64 kStartWallMicros = 1'797'343'380'000'000;

  void SetUp() override {
    VisionSimTest::SetUp();
    vision().setStartupTime(std::chrono::milliseconds(0));
    clock = std::make_unique<platform::ManualClock>(kStartWallMicros, 1'000'000);
    manual = std::make_unique<platform::ScopedClockOverride>(*clock);
    container = std::make_unique<platform::ProviderContainer>(
        std::vector<platform::Override>{core::applicationSupportFolderProvider.overrideWithValue(folder.path())});
  }
  void TearDown() override {
    watching_.cancel();
    container.reset();
    // Stop commands of the disposal go out on their own links.
    linksClosed();
    manual.reset();
    clock.reset();
  }

  core::TextMap arm(int index, const QString& mode = QStringLiteral("connected")) const {
    return core::TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("serial"), serial(index)},
                         {QStringLiteral("camera_id"), cameraId(index)},
                         {QStringLiteral("camera_connection_mode"), mode}};
  }
  // Selects `selected` and lets the controller follow it.
  void select(const std::optional<core::TextMap>& selected) {
    container->notifier(core::selectedRobotProvider).set(selected);
    controller();
    const std::optional<QString> cameraId =
        selected ? core::textMapValue(*selected, QStringLiteral("camera_id")) : std::nullopt;
    ASSERT_TRUE(waitUntil([&] { return state().cameraId == cameraId && synced_; }, std::chrono::seconds(5)));
  }
  std::shared_ptr<core::CameraPreviewController> controller() {
    auto c = container->notifier(core::cameraPreviewControllerProvider);
    if (!watching_.isActive()) {
      watching_ = container->listen(core::cameraPreviewControllerProvider,
                                    [this](const std::optional<core::CameraPreviewViewState>&, const core::CameraPreviewViewState& next) {
                                      synced_ = true;
                                      states.push_back(next);
                                      eventsAt.push_back(sim->vision()->events().size());
                                    });
    }
    return c;
  }
  core::CameraPreviewViewState state() { return container->read(core::cameraPreviewControllerProvider); }
  std::shared_ptr<core::CameraPreviewOverlayController> overlay() {
    return container->notifier(core::cameraPreviewOverlayProvider);
  }

  // Control commands of a type that the vision runtimes received ("start_camera_preview" ...).
  QStringList commands(const QString& type = {}) const {
    QStringList found;
    for (const QString& event : sim->vision()->events()) {
      if (event.startsWith(QStringLiteral("control ") + type)) found.push_back(event.mid(8));
    }
    return found;
  }

  // Moves the clock on one frame period at a time (letting the network answer in between) until
  // `predicate` holds; false after `ticks` periods.
  template <typename Predicate>
  bool pollUntil(Predicate predicate, int ticks = 300) {
    for (int i = 0; i < ticks; ++i) {
      if (waitUntil(predicate, std::chrono::milliseconds(40))) return true;
      if (!waitUntil([&] { return !state().requestInFlight; }, std::chrono::seconds(10))) return false;
      // An answer that came after the window above needs no further poll (nor leaves one on its way).
      if (predicate()) return true;
      clock->advance(core::kCameraPreviewFrameInterval.get());
    }
    return predicate();
  }
  bool live() { return pollUntil([&] { return state().statusMessage == QStringLiteral("末端画面已连接") && state().frameBytes; }); }
  // The poll under way has been answered.
  bool settled() { return waitUntil([&] { return !state().requestInFlight; }, std::chrono::seconds(10)); }

  QTemporaryDir folder;
  std::unique_ptr<platform::ManualClock> clock;
  std::unique_ptr<platform::ScopedClockOverride> manual;
  std::unique_ptr<platform::ProviderContainer> container;
  // Every state published, and how many vision events had happened by then.
  std::vector<core::CameraPreviewViewState> states;
  std::vector<qsizetype> eventsAt;
  platform::Subscription watching_;
  bool synced_ = false;
};

}  // namespace testing_support
