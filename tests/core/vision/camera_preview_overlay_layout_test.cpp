// The floating preview window's layout file in a temporary folder: what a stored file restores,
// the debounced and chained saves, and the save on disposal.

#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/services/camera/camera_preview_overlay_storage_service.h"

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

// The real storage, counting its saves and failing them on demand.
class CountingStorage : public CameraPreviewOverlayStorageService {
 public:
  using CameraPreviewOverlayStorageService::CameraPreviewOverlayStorageService;
  // The attempt is counted before the real save starts, the outcome once it has ended. While a
  // save is under way, attempts is therefore one above written and failed together. The layout is
  // taken by value, so the coroutine keeps its own copy across the suspension.
  QCoro::Task<void> saveState(CameraPreviewOverlayLayoutState layout) override {
    ++attempts;
    try {
      co_await CameraPreviewOverlayStorageService::saveState(layout);
      ++written;
    } catch (...) {
      ++failed;
      // Passed on so that the caller meets the same failure as with the real storage; swallowed
      // here, it would look like a successful save.
      throw;
    }
  }
  int attempts = 0;
  int written = 0;
  int failed = 0;
};

class OverlayLayoutTest : public testing_support::TempDirTest {
 protected:
  QString file() const { return path(QStringLiteral("kestrix_gui/camera_preview_overlay.json")); }
  // The folder is made first because QFile creates no missing directories. Opening for writing
  // alone truncates, so the bytes replace earlier contents whole.
  void store(const QByteArray& bytes) {
    QDir().mkpath(path(QStringLiteral("kestrix_gui")));
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // A file that cannot be opened reads as empty bytes, the same as an empty file.
  QByteArray stored() const {
    QFile f(file());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Each call puts a new storage with counters at zero into the fixture. A test that needs the
  // counts of an earlier container has to read them before calling this again.
  std::unique_ptr<platform::ProviderContainer> makeContainer() {
    storage = std::make_shared<CountingStorage>(tempDir.path());
    // The provider is overridden with a pointer to the base type. It shares the object with the
    // fixture, so the virtual saveState still reaches the counters.
    std::shared_ptr<CameraPreviewOverlayStorageService> asBase = storage;
    return std::make_unique<platform::ProviderContainer>(std::vector<platform::Override>{
        applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        cameraPreviewOverlayStorageServiceProvider.overrideWithValue(asBase)});
  }
  std::shared_ptr<CountingStorage> storage;
};

TEST_F(OverlayLayoutTest, StoredContentsTable) {
  // Offset and tier fall back separately: a NaN dx gives the default offset but keeps "small". The
  // offset itself is taken whole or not at all: dx 300 without dy gives (24, 120), not (300, 120).
  struct Case {
    const char* name;
    std::optional<QByteArray> content;  // none: no file
    QPointF offset;
    CameraPreviewOverlaySizeTier tier;
  } cases[] = {
      {"missing", std::nullopt, {24.0, 120.0}, CameraPreviewOverlaySizeTier::medium},
      {"blank", QByteArray(" \n\t "), {24.0, 120.0}, CameraPreviewOverlaySizeTier::medium},
      {"an array", QByteArray("[1, 2]"), {24.0, 120.0}, CameraPreviewOverlaySizeTier::medium},
      {"not JSON", QByteArray("{\"offset\":"), {24.0, 120.0}, CameraPreviewOverlaySizeTier::medium},
      {"numbers as text", QByteArray(R"({"offset":{"dx":"300","dy":40},"sizeTier":"large"})"), {300.0, 40.0},
       CameraPreviewOverlaySizeTier::large},
      {"no dy and an unknown tier", QByteArray(R"({"offset":{"dx":300},"sizeTier":"huge"})"), {24.0, 120.0},
       CameraPreviewOverlaySizeTier::medium},
      {"dx NaN", QByteArray(R"({"offset":{"dx":"NaN","dy":40},"sizeTier":"small"})"), {24.0, 120.0},
       CameraPreviewOverlaySizeTier::small},
      {"offset not an object", QByteArray(R"({"offset":[1,2],"sizeTier":"small"})"), {24.0, 120.0},
       CameraPreviewOverlaySizeTier::small},
      {"reals", QByteArray(R"({"offset":{"dx":12.5,"dy":-3},"sizeTier":"medium"})"), {12.5, -3.0},
       CameraPreviewOverlaySizeTier::medium},
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, so that a row without content really finds none.
    QFile::remove(file());
    if (c.content) store(*c.content);
    CameraPreviewOverlayStorageService service(tempDir.path());
    const CameraPreviewOverlayLayoutState layout = runTask(service.loadState());
    EXPECT_EQ(layout.offset, c.offset) << c.name;
    EXPECT_EQ(layout.sizeTier, c.tier) << c.name;
  }
  // Over the size limit: the defaults.
  store(QByteArray(kCameraPreviewOverlayFileMaxBytes + 1, ' '));
  EXPECT_EQ(runTask(CameraPreviewOverlayStorageService(tempDir.path()).loadState()), CameraPreviewOverlayLayoutState{});
}

TEST_F(OverlayLayoutTest, AFileRestoresTheLayoutAndAnEarlyDragIsKept) {
  store(R"({"offset":{"dx":"300","dy":40},"sizeTier":"large"})");
  auto container = makeContainer();
  auto controller = container->notifier(cameraPreviewOverlayProvider);
  // The file holds (300, 40), but reading it takes a later turn of the event loop, so the first
  // read still shows the defaults.
  EXPECT_EQ(container->read(cameraPreviewOverlayProvider).offset, QPointF(24.0, 120.0));
  // Before the file was read.
  controller->setOffset(QPointF(10.0, 20.0));
  // The tier is the sign that the file was read: nothing else sets it to large, while the offset
  // has been changed by the drag.
  ASSERT_TRUE(waitUntil([&] { return container->read(cameraPreviewOverlayProvider).sizeTier == CameraPreviewOverlaySizeTier::large; }));
  // The restore goes field by field: the tier comes from the file, the offset stays where the drag
  // put it.
  EXPECT_EQ(container->read(cameraPreviewOverlayProvider).offset, QPointF(10.0, 20.0));
  EXPECT_FALSE(container->read(cameraPreviewOverlayProvider).enabled);
}

TEST_F(OverlayLayoutTest, ADragBurstWritesOnceAfterTheLastChange) {
  platform::ManualClock clock(1'000'000, 1'000'000);
  // Installed before the container is made, so the save delay runs on this clock. The container is
  // declared later and thus destroyed first, while the clock still exists.
  platform::ScopedClockOverride manual(clock);
  store("[1, 2]");
  auto container = makeContainer();
  auto controller = container->notifier(cameraPreviewOverlayProvider);
  ASSERT_TRUE(waitUntil([&] { return container->read(cameraPreviewOverlayProvider).offset != QPointF(); }));
  testing_support::spinFor(20ms);  // the restore's turn
  // Two seconds of dragging, a change every 16 ms.
  for (int step = 0; step < 125; ++step) {
    controller->setOffset(QPointF(100.0 + step, 200.0));
    clock.advance(16ms);
    // Attempts are checked, not finished writes, so a save that had only begun would show too.
    ASSERT_EQ(storage->attempts, 0) << "step " << step;
  }
  // The last change was 16 ms ago.
  clock.advance(kCameraPreviewOverlayPersistDelay.get() - 16ms - 1ms);
  // Gives the event loop real time, so a save released too early could show itself. The manual
  // clock does not move meanwhile.
  testing_support::spinFor(20ms);
  EXPECT_EQ(storage->attempts, 0);
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return storage->written == 1; }));
  EXPECT_EQ(storage->attempts, 1);
  EXPECT_EQ(platform::ordered_json::parse(stored().toStdString()),
            platform::ordered_json::parse(R"({"offset":{"dx":224.0,"dy":200.0},"sizeTier":"medium"})"));
  // Stricter than the parsed comparison above: it also fixes the key order, the missing whitespace
  // and whole numbers written with ".0".
  EXPECT_EQ(stored(), QByteArray(R"({"offset":{"dx":224.0,"dy":200.0},"sizeTier":"medium"})"));
}

TEST_F(OverlayLayoutTest, AFailedWriteIsIgnoredAndTheNextChangeWrites) {
  auto container = makeContainer();
  auto controller = container->notifier(cameraPreviewOverlayProvider);
  // A folder where the file should be: the rename over it fails.
  QDir().mkpath(file());
  controller->setSizeTier(CameraPreviewOverlaySizeTier::small);
  ASSERT_TRUE(waitUntil([&] { return storage->failed == 1; }));
  // The failed save does not undo the choice in memory.
  EXPECT_EQ(container->read(cameraPreviewOverlayProvider).sizeTier, CameraPreviewOverlaySizeTier::small);
  QDir(file()).removeRecursively();
  controller->setOffset(QPointF(40.0, 50.0));
  ASSERT_TRUE(waitUntil([&] { return storage->written == 1; }));
  // The tier of the failed save is in the file as well, because a save writes the whole layout and
  // not only the latest change.
  EXPECT_EQ(stored(), QByteArray(R"({"offset":{"dx":40.0,"dy":50.0},"sizeTier":"small"})"));
}

TEST_F(OverlayLayoutTest, TheLayoutSurvivesARestartAndDisposalSavesADragStillDue) {
  {
    auto container = makeContainer();
    auto controller = container->notifier(cameraPreviewOverlayProvider);
    controller->show();
    controller->setSizeTier(CameraPreviewOverlaySizeTier::large);
    controller->setOffset(QPointF(77.0, 88.0));
    // The scope ends before the save was due.
  }
  // The fixture shares the storage, so its count can be read after the container is gone. This has
  // to come before the next makeContainer, which replaces the storage.
  ASSERT_TRUE(waitUntil([&] { return storage->written == 1; }));
  auto restarted = makeContainer();
  ASSERT_TRUE(waitUntil([&] { return restarted->read(cameraPreviewOverlayProvider).offset == QPointF(77.0, 88.0); }));
  const CameraPreviewOverlayState state = restarted->read(cameraPreviewOverlayProvider);
  EXPECT_EQ(state.sizeTier, CameraPreviewOverlaySizeTier::large);
  EXPECT_FALSE(state.enabled);  // never kept
}

TEST_F(OverlayLayoutTest, CameraAvailabilityFollowsTheArmWithoutASave) {
  auto container = makeContainer();
  container->notifier(selectedRobotProvider)
      .set(TextMap{{QStringLiteral("ip"), QStringLiteral("10.0.0.2")}, {QStringLiteral("camera_connection_mode"), QStringLiteral("connected")}});
  // Read without waiting: availability has to follow the selected arm at once. Between the first
  // two selections only the connection mode differs.
  EXPECT_TRUE(container->read(cameraPreviewOverlayProvider).cameraAvailable);
  container->notifier(selectedRobotProvider)
      .set(TextMap{{QStringLiteral("ip"), QStringLiteral("10.0.0.2")}, {QStringLiteral("camera_connection_mode"), QStringLiteral("disconnected")}});
  EXPECT_FALSE(container->read(cameraPreviewOverlayProvider).cameraAvailable);
  // No arm selected counts as no camera.
  container->notifier(selectedRobotProvider).set(std::nullopt);
  EXPECT_FALSE(container->read(cameraPreviewOverlayProvider).cameraAvailable);
  // Leaves the event loop time to run a save, had one been set off, before the count is checked.
  testing_support::spinFor(300ms);
  EXPECT_EQ(storage->attempts, 0);
}

}  // namespace
}  // namespace core
