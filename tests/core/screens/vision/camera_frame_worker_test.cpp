// Camera frames decoded on a worker: one decode in flight per stream with the newest frame
// waiting, no late result after a clear, copies scaled to the views' sizes; the camera page and
// the floating window going while their frame is on the worker (the simulated controller's
// preview runtime on loopback); a frame that does not decode shown as it always was.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/vision/camera_view_screen.h"
#include "core/services/camera/camera_frame_decoder.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/widgets/camera/camera_preview_viewport.h"
#include "core/widgets/camera/live_camera_preview_viewport.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/camera_frame_checks.h"
#include "tests/support/camera_preview_sim.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// A plain JPEG of the given size: the size tells the frames apart.
QByteArray jpegOfSize(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(QColor(40, 90, 140));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return bytes;
}

TEST(CameraFrameDecoderTest, OneDecodeInFlightTheNewestWaitingAndNothingLateAfterAClear) {
  std::vector<std::shared_ptr<const DecodedCameraFrame>> handed;
  CameraFrameDecoder decoder([&](std::shared_ptr<const DecodedCameraFrame> frame) { handed.push_back(frame); });
  const auto sizes = [&] {
    std::vector<QSize> out;
    for (const auto& frame : handed) out.push_back(frame->image.size());
    return out;
  };
  const QSize a(320, 240), b(330, 240), c(340, 240), d(350, 240), e(360, 240);

  // A goes to the worker; B waits and is replaced by C: A and C come back, B is never decoded.
  decoder.submit(jpegOfSize(a));
  decoder.submit(jpegOfSize(b));
  decoder.submit(jpegOfSize(c));
  EXPECT_TRUE(decoder.busy());
  EXPECT_EQ(decoder.decodesStarted(), 1);
  ASSERT_TRUE(waitUntil([&] { return handed.size() == 2 && !decoder.busy(); }));
  EXPECT_EQ(sizes(), (std::vector<QSize>{a, c}));
  EXPECT_EQ(decoder.decodesStarted(), 2);

  // Cleared while D is on the worker: D never comes back, E (submitted after the clear) does.
  decoder.submit(jpegOfSize(d));
  decoder.clear();
  decoder.submit(jpegOfSize(e));
  ASSERT_TRUE(waitUntil([&] { return handed.size() == 3 && !decoder.busy(); }));
  EXPECT_EQ(sizes(), (std::vector<QSize>{a, c, e}));
  // Cleared with nothing after it: the frame on the worker is dropped.
  decoder.submit(jpegOfSize(d));
  decoder.clear();
  ASSERT_TRUE(waitUntil([&] { return !decoder.busy(); }));
  EXPECT_EQ(handed.size(), 3u);

  // With a view's area known, the frame comes back scaled to its fitted size (at its pixel ratio);
  // an area whose view is gone is not scaled to any more.
  auto area = std::make_shared<CameraFrameArea>(CameraFrameArea{QRect(0, 0, 200, 100), 2.0});
  decoder.addArea(area);
  decoder.submit(jpegOfSize(a));
  ASSERT_TRUE(waitUntil([&] { return handed.size() == 4 && !decoder.busy(); }));
  ASSERT_EQ(handed.back()->scaled.size(), 1u);
  EXPECT_EQ(handed.back()->scaled[0].size(), QSize(266, 200));  // 133 x 100 on a ratio of 2
  EXPECT_EQ(handed.back()->scaled[0].devicePixelRatio(), 2.0);
  area.reset();
  decoder.submit(jpegOfSize(b));
  ASSERT_TRUE(waitUntil([&] { return handed.size() == 5 && !decoder.busy(); }));
  EXPECT_TRUE(handed.back()->scaled.empty());

  // Bytes that do not decode come back as a null picture (the views show their no-picture mark).
  decoder.submit(QByteArrayLiteral("\xFF\xD8 not a jpeg frame"));
  ASSERT_TRUE(waitUntil([&] { return handed.size() == 6 && !decoder.busy(); }));
  EXPECT_TRUE(handed.back()->image.isNull());
  EXPECT_EQ(handed.back()->bytes, QByteArrayLiteral("\xFF\xD8 not a jpeg frame"));
}

TEST(CameraFrameDecoderTest, ADecoderDestroyedWithAFrameOnTheWorkerHandsNothingOver) {
  bool handed = false;
  auto decoder = std::make_unique<CameraFrameDecoder>([&](std::shared_ptr<const DecodedCameraFrame>) { handed = true; });
  decoder->submit(jpegOfSize(QSize(1280, 720)));
  ASSERT_TRUE(decoder->busy());
  decoder.reset();
  ASSERT_TRUE(waitUntil([] { return CameraFrameDecoder::decodesOnWorker() == 0; }));
  EXPECT_FALSE(handed);
}

// The preview state of an arm without a camera id (nothing is started), taking the frames the
// test hands it.
class FrameFeed : public CameraPreviewController {
 public:
  CameraPreviewViewState build(platform::Ref&) override {
    return CameraPreviewViewState::initial(TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                                   {QStringLiteral("serial"), QStringLiteral("SN")}});
  }
  void frame(const QByteArray& bytes) {
    setState(state().copyWith({.frameBytes = bytes,
                               .statusMessage = QStringLiteral("末端画面已连接"),
                               .starting = false,
                               .lastFrameReceivedAt = platform::clock().wallMicros(),
                               .estimatedFps = 29.9,
                               .paused = false}));
  }
};

// A frame that does not decode: the picture shows the camera-off mark on black as it did when
// frames were decoded on the UI thread, the badge stays live; the next good frame is shown again.
TEST(CameraFrameWorkerTest, AFrameThatDoesNotDecodeShowsTheCameraOffMarkAndTheNextOneThePicture) {
  QTemporaryDir folder;
  platform::ProviderContainer container(
      {applicationSupportFolderProvider.overrideWithValue(folder.path()),
       cameraPreviewControllerProvider.overrideWith([] { return std::make_shared<FrameFeed>(); })});
  CameraViewScreen page(container);
  page.resize(1280, 900);
  page.show();
  auto feed = std::static_pointer_cast<FrameFeed>(container.notifier(cameraPreviewControllerProvider));
  CameraPreviewViewport* view = page.preview()->viewport();
  const QSize frameSize(640, 480);
  const auto showsPicture = [&] {
    return view->model().frameImage && testing_support::renderedWidget(view).size() == view->size() &&
           !view->frameRect().isEmpty();
  };
  feed->frame(testing_support::simulatorFrame(frameSize));
  ASSERT_TRUE(waitUntil(showsPicture));
  testing_support::expectWholeFrame(view->frameRect(), frameSize, view->rect());

  feed->frame(QByteArrayLiteral("\xFF\xD8 not a jpeg frame"));
  ASSERT_TRUE(waitUntil([&] { return !view->model().frameImage && !view->model().framePending; }));
  const QImage shown = testing_support::renderedWidget(view);
  EXPECT_TRUE(view->frameRect().isEmpty());
  EXPECT_EQ(view->badgeText(), QStringLiteral("实时"));
  // Black around, the mark's light strokes in the middle.
  EXPECT_EQ(shown.pixelColor(view->width() / 4, view->height() / 2), QColor(Qt::black));
  int lightest = 0;
  const QPoint centre = view->findChild<QWidget*>(QStringLiteral("camera.preview.spinner"))->geometry().center();
  for (int y = centre.y() - 17; y <= centre.y() + 17; ++y) {
    for (int x = centre.x() - 17; x <= centre.x() + 17; ++x) lightest = std::max(lightest, shown.pixelColor(x, y).red());
  }
  EXPECT_GT(lightest, 120);

  feed->frame(testing_support::simulatorFrame(QSize(800, 450)));
  ASSERT_TRUE(waitUntil(showsPicture));
  testing_support::expectWholeFrame(view->frameRect(), QSize(800, 450), view->rect());
}

// The page and the floating window's picture with the simulated controller's 1280 x 720 frames on
// loopback: each picture gets the frame scaled to its own fitted size by the worker; the page and
// the window are destroyed while a frame is on the worker, and later the whole scope goes while
// one is.
class CameraFrameWorkerSimTest : public ::testing::Test, public testing_support::CameraPreviewSim {};

TEST_F(CameraFrameWorkerSimTest, ThePageAndTheWindowGoWhileTheirFrameIsOnTheWorker) {
  QString error;
  ASSERT_TRUE(startPreview(QSize(1280, 720), &error)) << error.toStdString();
  const auto openPage = [&] {
    auto page = std::make_unique<CameraViewScreen>(*container);
    page->resize(1280, 900);
    page->show();
    return page;
  };
  auto page = openPage();
  auto window = std::make_unique<LiveCameraPreviewViewport>(*container, true, 12);
  window->resize(280, 168);
  window->show();
  // Both pictures show frames that the worker scaled to their own sizes.
  const auto scaledFor = [](CameraPreviewViewport* view) {
    const auto& m = view->model();
    if (!m.frameImage || !m.frameScaled || view->frameRect().isEmpty()) return false;
    const QSize pixels = cameraFramePixelSize(m.frameImage->size(), view->rect(), view->devicePixelRatioF());
    return std::any_of(m.frameScaled->begin(), m.frameScaled->end(), [&](const QImage& copy) { return copy.size() == pixels; });
  };
  ASSERT_TRUE(waitUntil([&] { return scaledFor(page->preview()->viewport()) && scaledFor(window->viewport()); }, 30s))
      << container->read(cameraPreviewControllerProvider).statusMessage.toStdString();
  for (CameraPreviewViewport* view : {page->preview()->viewport(), window->viewport()}) {
    testing_support::expectWholeFrame(view->frameRect(), QSize(1280, 720), view->rect());
    testing_support::expectBandsAndEdges(testing_support::renderedWidget(view), view->frameRect(), Qt::black);
  }

  // Both go while a frame is on the worker; its result comes back to nobody's widget.
  auto frames = container->notifier(cameraPreviewFrameProvider);
  ASSERT_TRUE(waitUntil([&] { return frames->decoder().busy(); }));
  page.reset();
  window.reset();
  ASSERT_TRUE(waitUntil([] { return CameraFrameDecoder::decodesOnWorker() == 0; }));

  // A new page shows frames again; then the scope is disposed while one is on the worker.
  page = openPage();
  ASSERT_TRUE(waitUntil([&] { return scaledFor(page->preview()->viewport()); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return frames->decoder().busy(); }));
  page.reset();
  frames.reset();
  testing_support::runTask(container->disposeAsync());
  container.reset();
  ASSERT_TRUE(waitUntil([] { return CameraFrameDecoder::decodesOnWorker() == 0; }));
  disposeLinks();
}

}  // namespace
}  // namespace core
