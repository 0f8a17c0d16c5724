// One end-camera frame on the UI thread, from the HTTP reply to the painted camera page and
// floating window: the preview state takes the frame, the presentation decodes it once, the
// page (its status card and picture) and the window's compact picture are rebuilt and painted.
// 1280×720 JPEGs drawn by the vision runtimes' peer at 30 a second, fetched over loopback HTTP
// before the measurement. The floor is a bare QImage decode of the same bytes.

#include "bench/bench_pairs.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/screens/vision/camera_view_screen.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/vision/camera_preview_service.h"
#include "core/widgets/camera/camera_preview_viewport.h"
#include "core/widgets/camera/live_camera_preview_viewport.h"
#include "core/communication/controller_endpoints.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// The preview state of an arm without a camera id (so that nothing is started), taking frames
// as the frame loop hands them over.
class FrameFeed : public core::CameraPreviewController {
 public:
  core::CameraPreviewViewState build(platform::Ref&) override {
    return core::CameraPreviewViewState::initial(core::TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                                               {QStringLiteral("serial"), QStringLiteral("SN")}});
  }
  void frame(const QByteArray& bytes) {
    const qint64 now = platform::clock().wallMicros();
    setState(state().copyWith({.frameBytes = bytes,
                               .statusMessage = QStringLiteral("末端画面已连接"),
                               .requestInFlight = false,
                               .starting = false,
                               .lastFrameReceivedAt = now,
                               .estimatedFps = 29.9,
                               .paused = false}));
  }
};

struct Stage {
  Stage() {
    vision_sim::VisionOptions options;
    options.previewPort = 0;
    options.capturePort = 0;
    options.calibrationPort = 0;
    options.frameWidth = 1280;
    options.frameHeight = 720;
    options.frameRateHz = 30;
    options.startupTime = std::chrono::milliseconds(0);
    sim = std::make_unique<vision_sim::VisionSimulator>(options);
    sim->start();
    sim->addCamera("SN", "camera");
    sim->handleControl(vision_sim::Json{{"type", "start_camera_preview"}, {"camera_id", "camera"}});
    core::ControllerEndpoints endpoints;
    endpoints.previewServicePort = sim->previewPort();
    endpoints.allowLoopbackControllers = true;
    core::ScopedControllerEndpoints scoped(endpoints);
    core::CameraPreviewService service;
    // Thirty different frames, as the runtime sends them.
    while (frames.size() < 30) {
      const qint64 drawn = sim->framesDrawn();
      testing_support::waitUntil([&] { return sim->framesDrawn() > drawn; });
      if (auto bytes = testing_support::runTask(service.fetchPreviewFrameBytes(QStringLiteral("camera"), QStringLiteral("127.0.0.1")))) {
        frames.push_back(*bytes);
      }
    }
    service.dispose();
    sim->stop();

    container = std::make_unique<platform::ProviderContainer>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(folder.path()),
        core::cameraPreviewControllerProvider.overrideWith([] { return std::make_shared<FrameFeed>(); })});
    page = std::make_unique<CameraViewScreen>(*container);
    page->resize(1280, 900);
    page->show();
    window = std::make_unique<LiveCameraPreviewViewport>(*container, true, 12);
    window->resize(280, 168);
    window->show();
    testing_support::spinFor(std::chrono::milliseconds(50));
    feed = std::static_pointer_cast<FrameFeed>(container->notifier(core::cameraPreviewControllerProvider));
  }

  std::unique_ptr<vision_sim::VisionSimulator> sim;
  std::vector<QByteArray> frames;
  QTemporaryDir folder;
  std::unique_ptr<platform::ProviderContainer> container;
  std::unique_ptr<CameraViewScreen> page;
  std::unique_ptr<LiveCameraPreviewViewport> window;
  std::shared_ptr<FrameFeed> feed;
};

std::unique_ptr<Stage>& stageSlot() {
  static std::unique_ptr<Stage> s;
  return s;
}
Stage& stage() {
  if (!stageSlot()) stageSlot() = std::make_unique<Stage>();
  return *stageSlot();
}

void BM_FrameToPaintedPageAndWindow(benchmark::State& state) {
  Stage& s = stage();
  std::size_t i = 0;
  for (auto _ : state) {
    s.feed->frame(s.frames[i++ % s.frames.size()]);
    s.page->preview()->viewport()->repaint();
    s.page->statusCard()->repaint();
    s.window->viewport()->repaint();
  }
}
BENCHMARK(BM_FrameToPaintedPageAndWindow)->Unit(benchmark::kMillisecond);

void BM_FloorDecode(benchmark::State& state) {
  Stage& s = stage();
  std::size_t i = 0;
  for (auto _ : state) {
    QImage image;
    image.loadFromData(s.frames[i++ % s.frames.size()], "JPEG");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_FloorDecode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Everything besides the decode may cost half of it again.
  const int code = bench::runWithFloorGoals(argc, argv, {{"BM_FrameToPaintedPageAndWindow", "BM_FloorDecode", 1.5}});
  stageSlot().reset();
  std::fflush(stdout);
  return code;
}
