// The floating camera window over the real shell: geometry tables, then drag, snap, size menu,
// close and open-full-page driven with mouse events.

#include "core/widgets/camera/floating_camera_preview_overlay.h"

#include "core/theme/lumaveril_screen_scale.h"
#include "core/widgets/camera/live_camera_preview_viewport.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"

#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QMouseEvent>

namespace {

using core::CameraPreviewOverlaySizeTier;
using namespace shell_test;

// Works in two steps, as the widget's geometry does: the metrics give the window's size, and the
// bounds are the range its top-left corner may take within the given area. For "desktop medium",
// leftMax is 1200 - 280 - 16 = 904 and topMax is 800 - 234 - 80 = 486.
TEST(FloatingCameraPreviewGeometry, MetricsBoundsAndClamp) {
  const LumaverilScreenScale unscaled({1200, 800}, {1200, 800});
  struct Case {
    const char* name;
    DeviceType device;
    CameraPreviewOverlaySizeTier tier;
    QSizeF window;
    // Moves the top limit only: with 24, topMin goes from 96 to 120, while topMax is still 800 -
    // 200.4 - 80 = 519.6.
    double inset;
    // Width, picture height, total height. The picture is 0.6 of the width, and the rest of the
    // total does not change with the tier: 66 on the desktop for 280, 364 and 224 wide alike.
    CameraPreviewOverlayMetrics metrics;
    // A maximum never falls below its minimum. In the 250 x 300 window leftMax would be 250 - 280
    // - 16 = -46, so it becomes leftMin, 16, and the window stays at the top-left limit.
    double leftMin, topMin, leftMax, topMax, snap;
  } cases[] = {
      {"desktop medium", DeviceType::desktop, CameraPreviewOverlaySizeTier::medium, {1200, 800}, 0, {280, 168, 234},
       16, 96, 904, 486, 28},
      {"desktop large", DeviceType::desktop, CameraPreviewOverlaySizeTier::large, {1200, 800}, 0,
       {364, 218.4, 284.4}, 16, 96, 820, 435.6, 28},
      {"desktop small with an inset", DeviceType::desktop, CameraPreviewOverlaySizeTier::small, {1200, 800}, 24,
       {224, 134.4, 200.4}, 16, 120, 960, 519.6, 28},
      {"tablet", DeviceType::tablet, CameraPreviewOverlaySizeTier::medium, {800, 600}, 0, {240, 144, 206}, 12, 88, 548,
       314, 24},
      {"mobile", DeviceType::mobile, CameraPreviewOverlaySizeTier::medium, {400, 800}, 0, {200, 120, 178}, 8, 72, 192,
       542, 18},
      {"a window too small", DeviceType::desktop, CameraPreviewOverlaySizeTier::medium, {250, 300}, 0, {280, 168, 234},
       16, 96, 16, 96, 28},
  };
  for (const Case& c : cases) {
    const CameraPreviewOverlayMetrics m = cameraPreviewOverlayMetrics(c.device, c.tier, unscaled);
    EXPECT_DOUBLE_EQ(m.width, c.metrics.width) << c.name;
    EXPECT_DOUBLE_EQ(m.pictureHeight, c.metrics.pictureHeight) << c.name;
    EXPECT_DOUBLE_EQ(m.totalHeight, c.metrics.totalHeight) << c.name;
    // The bounds are computed from the metrics just returned, not from the expected ones, so an
    // error in the size shows up in the maxima too.
    const CameraPreviewOverlayBounds b = cameraPreviewOverlayBounds(c.device, c.window, c.inset, m, unscaled);
    EXPECT_DOUBLE_EQ(b.leftMin, c.leftMin) << c.name;
    EXPECT_DOUBLE_EQ(b.topMin, c.topMin) << c.name;
    EXPECT_DOUBLE_EQ(b.leftMax, c.leftMax) << c.name;
    EXPECT_DOUBLE_EQ(b.topMax, c.topMax) << c.name;
    EXPECT_DOUBLE_EQ(b.snapDistance, c.snap) << c.name;
  }
  // Scaled lengths follow the window: widths by width, heights by height, the snap distance not.
  const LumaverilScreenScale scaled({1200, 800}, {1800, 1200});
  // The window is 1.5 times the reference size on both axes: 280 becomes 420, 234 becomes 351, and
  // the margins 16 and 96 become 24 and 144.
  const CameraPreviewOverlayMetrics m =
      cameraPreviewOverlayMetrics(DeviceType::desktop, CameraPreviewOverlaySizeTier::medium, scaled);
  EXPECT_DOUBLE_EQ(m.width, 420);
  EXPECT_DOUBLE_EQ(m.totalHeight, 351);
  const CameraPreviewOverlayBounds b = cameraPreviewOverlayBounds(DeviceType::desktop, {1800, 1200}, 0, m, scaled);
  EXPECT_DOUBLE_EQ(b.leftMin, 24);
  EXPECT_DOUBLE_EQ(b.topMin, 144);
  EXPECT_DOUBLE_EQ(b.snapDistance, 28);
}

// Offsets go through clamp first and snap second, the order a released drag needs: snapping then
// only sees positions within the limits. Each axis is decided by itself. The snap distance is
// inclusive: 44 is exactly 28 from 16 and snaps, 46 is 30 away and stays.
TEST(FloatingCameraPreviewGeometry, ClampAndSnap) {
  const CameraPreviewOverlayBounds b{16, 96, 904, 486, 28};
  struct Case {
    const char* name;
    QPointF offset;
    QPointF clamped;
    QPointF snapped;  // of the clamped offset
  } cases[] = {
      {"inside, far from every edge", {300, 300}, {300, 300}, {300, 300}},
      {"20 px from the left margin", {36, 300}, {36, 300}, {16, 300}},
      {"30 px from the left margin", {46, 300}, {46, 300}, {46, 300}},
      {"exactly the snap distance", {44, 124}, {44, 124}, {16, 96}},
      {"20 px from the right and bottom", {884, 466}, {884, 466}, {904, 486}},
      {"past the right edge", {2000, 300}, {904, 300}, {904, 300}},
      {"above the top", {300, 10}, {300, 96}, {300, 96}},
      {"the default offset", {24, 120}, {24, 120}, {16, 96}},
  };
  for (const Case& c : cases) {
    const QPointF clamped = b.clamp(c.offset);
    EXPECT_EQ(clamped, c.clamped) << c.name;
    // The maxima come before the minima in this argument list; all are plain numbers, so a swapped
    // pair would still compile.
    EXPECT_EQ(snapOverlayOffset(clamped, b.leftMax, b.topMax, b.leftMin, b.topMin, b.snapDistance), c.snapped)
        << c.name;
  }
  // Both edges in reach in a narrow area: the minimum side wins.
  EXPECT_EQ(snapOverlayOffset({30, 110}, 40, 120, 16, 96, 28), QPointF(16, 96));
}

// Runs the overlay in a 1200 x 800 desktop shell, so the limits of the "desktop medium" row (16,
// 96, 904, 486) apply to the tests below until the size tier changes.
class FloatingCameraPreviewTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The arm is connected with a camera before the shell is made; without an available camera the
    // overlay has no window to test.
    connectFakeArm(core::ArmSlot::left, QStringLiteral("SIMARM0001"), QStringLiteral("left_arm"),
                   QStringLiteral("cam-1"));
    makeShell(QSize(1200, 800));
    // The floating window is not shown on the camera page, so the tests start from another one.
    click(byKey(shell, navigationKey(ControlAppTab::logs)));
    settle();
    ASSERT_TRUE(shell->hasCameraTab());
  }
  std::shared_ptr<core::CameraPreviewOverlayController> overlay() {
    return container().notifier(core::cameraPreviewOverlayProvider);
  }
  core::CameraPreviewOverlayState state() { return container().read(core::cameraPreviewOverlayProvider); }
  FloatingCameraPreviewOverlay* widget() { return shell->findChild<FloatingCameraPreviewOverlay*>(); }
  // Null while the overlay shows nothing, which the tests use as their check for absence.
  QWidget* window() { return byKey(shell, QStringLiteral("camera.overlay.window")); }
  // Where the window is, in the shell's coordinates.
  QPoint windowPos() {
    // No valid position is negative, so a missing window fails the comparison instead of
    // dereferencing null.
    QWidget* w = window();
    return w == nullptr ? QPoint(-1, -1) : w->mapTo(shell, QPoint(0, 0));
  }
  // Drags the header by `delta` in one move and releases.
  void drag(QPointF delta) {
    // The assertion ends only this helper; the calling test goes on.
    QWidget* header = byKey(shell, QStringLiteral("camera.overlay.header"));
    ASSERT_NE(header, nullptr);
    const QPointF local(8, 8);
    const QPointF global = header->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(header, &press);
    // A move has no button that caused it, so the left button appears only among those held. The
    // whole distance comes in one event, which lets a test overshoot a limit by far.
    QMouseEvent move(QEvent::MouseMove, local + delta, global + delta, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(header, &move);
    // Released at the position of the move, so it adds no distance of its own and only ends the
    // drag.
    QMouseEvent release(QEvent::MouseButtonRelease, local + delta, global + delta, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(header, &release);
    settle();
  }
};

TEST_F(FloatingCameraPreviewTest, FollowsTheControllerAndCorrectsAStoredOffsetOutside) {
  EXPECT_EQ(window(), nullptr);
  // The left value, 24, is 8 px from the margin and within snap reach, yet it stays 24 below:
  // correcting a stored offset clamps it but does not snap it.
  overlay()->setOffset({24, 50});  // above the top minimum (96 at this size)
  overlay()->show();
  settle();
  ASSERT_NE(window(), nullptr);
  EXPECT_TRUE(window()->isVisible());
  EXPECT_EQ(windowPos(), QPoint(24, 96));
  EXPECT_EQ(state().offset, QPointF(24, 96));  // stored after the frame
  EXPECT_EQ(window()->size(), QSize(280, 234));
  EXPECT_EQ(byKey<LumaverilLabel>(shell, QStringLiteral("camera.overlay.title"))->text(), QStringLiteral("末端小窗"));
  // Clicks beside the window reach the page underneath.
  QWidget* slot = byKey(shell, QStringLiteral("shell.floating-camera-preview"));
  // The mask is in the slot's coordinates and windowPos() in the shell's, so this check relies on
  // both having the same origin.
  EXPECT_TRUE(slot->mask().contains(windowPos() + QPoint(5, 5)));
  EXPECT_FALSE(slot->mask().contains(QPoint(600, 600)));
  // On the camera page the floating window is not there.
  click(byKey(shell, navigationKey(ControlAppTab::camera)));
  settle();
  EXPECT_FALSE(slot->isVisible());
}

TEST_F(FloatingCameraPreviewTest, DragClampsAndReleaseSnaps) {
  overlay()->setOffset({300, 300});
  overlay()->show();
  settle();
  ASSERT_NE(window(), nullptr);
  // 300 + 2000 is held at 904. The next drag starts from that stored 904, not from the 2300 the
  // mouse reached; each step here builds on the one before.
  drag({2000, 0});
  EXPECT_EQ(state().offset, QPointF(904, 300));
  EXPECT_EQ(windowPos(), QPoint(904, 300));
  drag({-(904 - 36), 0});  // 20 px from the left margin
  EXPECT_EQ(state().offset, QPointF(16, 300));
  drag({30, 0});  // 30 px from it
  EXPECT_EQ(state().offset, QPointF(46, 300));
  // 300 + 166 = 466 is 20 px from 486 and snaps down, while the left value, 30 px from its margin,
  // keeps its 46.
  drag({0, 486 - 300 - 20});  // 20 px above the bottom limit
  EXPECT_EQ(state().offset, QPointF(46, 486));
}

TEST_F(FloatingCameraPreviewTest, SizeMenuCloseAndOpenFullPage) {
  // Inside the limits of the medium size (904, 486) but outside those of the large one (820,
  // 435.6), so the change of size has to move the window.
  overlay()->setOffset({880, 460});
  overlay()->show();
  settle();
  auto* sizeButton = byKey(shell, QStringLiteral("camera.overlay.size"));
  ASSERT_NE(sizeButton, nullptr);
  EXPECT_EQ(sizeButton->toolTip(), QStringLiteral("切换小窗尺寸（当前 中档）"));
  click(sizeButton);
  settle();
  QMenu* menu = widget()->sizeMenu();
  ASSERT_NE(menu, nullptr);
  QStringList labels;
  for (QAction* action : menu->actions()) labels << action->text();
  EXPECT_EQ(labels, QStringList({QStringLiteral("小档"), QStringLiteral("中档"), QStringLiteral("大档")}));
  // Triggers the action directly, so the test needs no mouse event on the popup menu.
  menu->findChild<QAction*>(QStringLiteral("camera.overlay.size.large"))->trigger();
  settle();
  EXPECT_EQ(state().sizeTier, CameraPreviewOverlaySizeTier::large);
  // The widget has whole pixels, 284 for a computed 284.4, while the stored offset keeps its
  // fraction.
  EXPECT_EQ(window()->size(), QSize(364, 284));
  // The larger window no longer fits where it was: pulled back inside and stored.
  EXPECT_EQ(state().offset, QPointF(820, 435.6));
  EXPECT_EQ(byKey(shell, QStringLiteral("camera.overlay.size"))->toolTip(), QStringLiteral("切换小窗尺寸（当前 大档）"));

  click(byKey(shell, QStringLiteral("camera.overlay.open")));
  settle();
  EXPECT_TRUE(shell->isCameraTabSelected());
  // Back to the logs page each time, since the overlay's picture and buttons can only be clicked
  // where it is shown.
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  click(shell->findChild<LiveCameraPreviewViewport*>());
  settle();
  EXPECT_TRUE(shell->isCameraTabSelected());
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();

  click(byKey(shell, QStringLiteral("camera.overlay.close")));
  settle();
  EXPECT_FALSE(state().enabled);
  EXPECT_EQ(window(), nullptr);
}

TEST_F(FloatingCameraPreviewTest, NothingWithoutACamera) {
  overlay()->show();
  core::TextMap selected = *container().read(core::selectedRobotProvider);
  // The map is a sequence of pairs, so the old entry is removed before the new one is appended;
  // otherwise the key would be there twice.
  std::erase_if(selected, [](const auto& pair) { return pair.first == QStringLiteral("camera_connection_mode"); });
  selected.emplace_back(QStringLiteral("camera_connection_mode"), QStringLiteral("disconnected"));
  container().notifier(core::selectedRobotProvider).set(selected);
  settle();
  // Being switched on and having a camera are separate states: show() still counts, but the window
  // needs both.
  EXPECT_TRUE(state().enabled);
  EXPECT_FALSE(state().cameraAvailable);
  EXPECT_EQ(window(), nullptr);
}

// Pictures of the window for review ("camera-overlay" in the test output folder), both themes.
TEST_F(FloatingCameraPreviewTest, Screenshots) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("camera-overlay"));
  // cd() fails on a folder that does not exist and leaves the path as it was, so mkpath() has to
  // come first.
  dir.cd(QStringLiteral("camera-overlay"));
  overlay()->setOffset({700, 300});
  overlay()->show();
  settle();
  for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    settle();
    const QString name = mode == core::AppThemeMode::dark ? QStringLiteral("overlay-dark") : QStringLiteral("overlay-light");
    // grab() renders the shell's widgets themselves and works on any platform; saving this picture
    // is the only thing the test asserts.
    ASSERT_TRUE(shell->grab().save(dir.filePath(name + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      // Window 0 means the whole screen, so this picture shows what the display really has, under
      // X11 only. Its result is not checked.
      shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
    }
  }
}

}  // namespace
