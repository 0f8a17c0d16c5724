// One end-camera frame, from the HTTP reply to the painted camera page and floating window: the
// preview state takes the frame, the worker decodes it and scales it to both pictures' sizes,
// the result comes back on the loop and the pictures are painted by the event loop as the
// application paints them (only what the code asks to be painted again).
// 1280×720 JPEGs drawn by the vision runtimes' peer at 30 a second, fetched over loopback HTTP
// before the measurement. The floor is a bare QImage decode of the same bytes.
//
// BM_FrameToPaintedPageAndWindow's wall time is the latency from arrival to both pictures painted;
// its CPU time is the UI thread's own cost per frame (the worker's is not in it). The goal is on
// the UI thread's cost; BM_WorkerDecodeAndScale is what the worker does per frame.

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
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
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
    // Thirty different frames, as the runtime sends them (each newly drawn, with its own counter).
    while (frames.size() < static_cast<std::size_t>(bench::smokeOr(30, 3))) {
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
    for (QWidget* view : {static_cast<QWidget*>(page->preview()->viewport()), static_cast<QWidget*>(window->viewport())}) {
      painted.push_back(std::make_unique<PaintCounter>(view));
    }
    // Told before the pictures take the decoded frame: every paint after this one shows it.
    decoded = container->listen(core::cameraPreviewFrameProvider,
                                [this](const std::shared_ptr<const core::DecodedCameraFrame>& frame) {
                                  if (!frame) return;
                                  lastDecoded = frame->bytes;
                                  paintsAtDecode.clear();
                                  for (const auto& counter : painted) paintsAtDecode.push_back(counter->count);
                                  if (waiting) waiting->quit();
                                });
    // The pictures tell the decoder their sizes when the first decoded frame reaches them.
    warm = show(frames[frames.size() - 2]) && show(frames.back());
  }

  // The frames in turn, across the benchmark's runs: each differs from the one shown before it
  // (a frame the preview already shows is neither decoded nor painted again, so a run that
  // started over at the first frame would wait for nothing after a run that ended on it).
  const QByteArray& nextFrame() { return frames[next++ % frames.size()]; }

  // Counts the paints of a view or its parts (the frame has a layer of its own) and ends the
  // wait of a frame when it may be over.
  class PaintCounter : public QObject {
   public:
    explicit PaintCounter(QWidget* view) : parts_(view->findChildren<QWidget*>()) {
      parts_.append(view);
      for (QWidget* part : parts_) part->installEventFilter(this);
    }
    ~PaintCounter() override {
      for (QWidget* part : parts_) part->removeEventFilter(this);
    }
    int count = 0;
    QEventLoop* loop = nullptr;

   protected:
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) {
        ++count;
        if (loop) loop->quit();
      }
      return false;
    }

   private:
    QList<QWidget*> parts_;
  };

  // Hands `bytes` over as the newest frame and lets the loop run (asleep while the worker
  // decodes) until the decoded frame has come back and both pictures have been painted after it
  // (a paint before it, of a status text that changed with the frame's arrival or asked for with
  // an earlier frame, does not show it); false when that took longer than any machine needs (the
  // benchmark then stops with an error).
  bool show(const QByteArray& bytes) {
    lastDecoded = QByteArray();
    feed->frame(bytes);
    QEventLoop loop;
    waiting = &loop;
    for (const auto& counter : painted) counter->loop = &loop;
    const auto decodedHere = [&] { return lastDecoded.constData() == bytes.constData(); };
    const auto done = [&] {
      if (!decodedHere()) return false;
      for (std::size_t i = 0; i < painted.size(); ++i) {
        if (painted[i]->count == paintsAtDecode[i]) return false;
      }
      return true;
    };
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(std::chrono::seconds(30));
    while (!done() && limit.isActive()) loop.exec();
    waiting = nullptr;
    for (const auto& counter : painted) counter->loop = nullptr;
    if (done()) return true;
    missing = decodedHere() ? "a paint of both pictures" : "the decoded frame";
    return false;
  }

  std::unique_ptr<vision_sim::VisionSimulator> sim;
  std::vector<QByteArray> frames;
  QTemporaryDir folder;
  std::unique_ptr<platform::ProviderContainer> container;
  std::unique_ptr<CameraViewScreen> page;
  std::unique_ptr<LiveCameraPreviewViewport> window;
  std::shared_ptr<FrameFeed> feed;
  std::vector<std::unique_ptr<PaintCounter>> painted;
  platform::Subscription decoded;
  QByteArray lastDecoded;           // the bytes of the last decoded frame handed over
  std::vector<int> paintsAtDecode;  // the paints of each picture counted then
  std::size_t next = 0;             // nextFrame()'s place
  QEventLoop* waiting = nullptr;
  bool warm = false;
  std::string missing;  // what the last frame that took too long was still waiting for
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
  if (!s.warm) {
    state.SkipWithError(("the first frames were not shown within 30 s: no " + s.missing).c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.show(s.nextFrame())) {
      state.SkipWithError(("a frame was not shown within 30 s: no " + s.missing).c_str());
      break;
    }
  }
}
BENCHMARK(BM_FrameToPaintedPageAndWindow)->Unit(benchmark::kMillisecond);

// The worker's part of a frame: the decode and the scaling to both pictures' sizes.
void BM_WorkerDecodeAndScale(benchmark::State& state) {
  Stage& s = stage();
  const std::vector<core::CameraFrameArea> areas{*s.page->preview()->viewport()->frameArea(),
                                                 *s.window->viewport()->frameArea()};
  std::size_t i = 0;
  for (auto _ : state) {
    core::DecodedCameraFrame frame = core::decodeCameraFrame(s.frames[i++ % s.frames.size()], areas);
    if (frame.scaled.size() != 2) state.SkipWithError("not scaled to both pictures");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_WorkerDecodeAndScale)->Unit(benchmark::kMillisecond);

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
  // The UI thread's cost of a frame, everything included, may be half a decode more than the decode
  // alone. The latency and the worker's part are shown beside the same floor, without a goal.
  const int code = bench::runWithFloorGoals(
      argc, argv,
      {{"BM_FrameToPaintedPageAndWindow cpu", "BM_FloorDecode cpu", 1.5},
       {"BM_FrameToPaintedPageAndWindow", "BM_FloorDecode", 0},
       {"BM_WorkerDecodeAndScale", "BM_FloorDecode", 0}});
  stageSlot().reset();
  std::fflush(stdout);
  return code;
}
