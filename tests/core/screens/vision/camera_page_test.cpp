// The camera page and the preview viewports as real widgets offscreen: one table of preview
// records (no arm, no camera, opening, live, frozen, failed, paused, an old frame) with the
// floating window on, off, and on for an arm without camera; the whole frame fitted into the page's
// picture and the floating window's, for frames of every shape.

#include "core/screens/vision/camera_view_screen.h"

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/services/camera/camera_preview_overlay_storage_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/camera/camera_preview_viewport.h"
#include "core/widgets/camera/fitted_camera_frame.h"
#include "core/widgets/camera/floating_camera_preview_overlay.h"
#include "core/widgets/camera/live_camera_preview_viewport.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/camera_frame_checks.h"
#include "tests/support/camera_preview_sim.h"

#include <QBuffer>
#include <QDir>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// 2026-12-15 14:03:00 UTC.
constexpr qint64 kNow = 1'797'343'380'000'000;

// The fixture overrides cameraPreviewPresentationProvider to watch this provider, so whatever
// show() writes here is what the page, the status card and the floating window draw. The tests
// therefore choose a preview state directly instead of driving a controller into it.
const platform::StateProvider<CameraPreviewPresentation> shownPresentation{CameraPreviewPresentation{}};

// The picture is a real JPEG because show() decodes the bytes again; the orange block on blue
// makes it recognisable in the screenshots.
QByteArray jpeg() {
  QImage image(320, 180, QImage::Format_RGB32);
  image.fill(QColor(40, 90, 140));
  // The painter is a temporary that ends with this statement, so the block is finished before the
  // image is encoded below.
  QPainter(&image).fillRect(40, 40, 80, 60, QColor(250, 170, 40));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return bytes;
}

// A page shown as the shell shows it: on the theme's canvas.
void fillWithCanvas(QWidget& widget) {
  // Qt fills a child-less or plain widget from its palette only with this flag on; without it the
  // canvas colour set below would not be painted.
  widget.setAutoFillBackground(true);
  QPalette palette = widget.palette();
  palette.setColor(QPalette::Window, lvTokens(&widget).canvas);
  widget.setPalette(palette);
}

// Only the connection mode varies between the arms. The address is loopback, which goes with the
// endpoints that nowhere() sets up.
TextMap armMap(const QString& mode) {
  return TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                 {QStringLiteral("serial"), QStringLiteral("SN-1")},
                 {QStringLiteral("camera_id"), QStringLiteral("camera_left")},
                 {QStringLiteral("camera_connection_mode"), mode}};
}

// The window's layout is not what these tests look at: nothing is written.
class UnsavedLayout : public CameraPreviewOverlayStorageService {
 public:
  UnsavedLayout() : CameraPreviewOverlayStorageService(QString()) {}
  // Finishes at once without touching the disk, so switching or moving the window in a test leaves
  // no layout behind for another one.
  QCoro::Task<void> saveState(CameraPreviewOverlayLayoutState) override { co_return; }
};

// One preview state and what the views must show for it. The rows are filled by position, so a new
// field has to go into the same place in every row of the table.
struct Row {
  const char* name;
  std::optional<QString> mode;  // none: no arm
  // Applied to the initial state of the row's arm, before show() turns that state into a
  // presentation.
  std::function<void(CameraPreviewViewState&)> change;
  // Viewport (full, compact).
  QString center;
  // Expected on both the full and the compact viewport, as is the colour below; the centre text is
  // compared only for rows without a frame.
  QString badge;
  enum Colour { white, warning, accent } colour;
  QString freshness;
  // Kept apart from the full text because the compact view shortens it for a fresh frame: 刚刚
  // instead of 刚刚更新.
  QString compactFreshness;
  // Expected on the full viewport and on the status card; the compact viewport must show no rate
  // in any row.
  QString rate;  // empty: none
  bool spinner;
  // Status card.
  QString modePill;
  QString summary;
  QString cardBadge;
  QString helper;  // empty: none
  // One flag for both the refresh and the floating window button: the table expects them enabled
  // or disabled together.
  bool buttons;
};

// Takes the state by value and returns the changed copy, so callers have to assign it back. It
// replaces the status message too: a row that needs another message must set it afterwards.
CameraPreviewViewState withFrame(CameraPreviewViewState s, qint64 ageMs, double fps) {
  s.frameBytes = jpeg();
  // The clock counts microseconds and the age is in milliseconds: an age of 3000 gives kNow -
  // 3,000,000.
  s.lastFrameReceivedAt = kNow - ageMs * 1000;
  s.estimatedFps = fps;
  s.statusMessage = QStringLiteral("末端画面已连接");
  return s;
}

// Holds the clock still at kNow and feeds the views through shownPresentation. Members are built
// in the order they are declared, so the endpoints, the clock override and the folder are in place
// before the container, and they are still there while the container is destroyed.
class CameraPageTest : public ::testing::Test {
 protected:
  // The container takes folder.path(), so folder must stay declared above it. The presentation
  // override watches shownPresentation rather than reading it once, which is what makes a later
  // show() reach widgets that already exist.
  CameraPageTest()
      : manual(clock),
        container({applicationSupportFolderProvider.overrideWithValue(folder.path()),
                   cameraPreviewOverlayStorageServiceProvider.overrideWithValue(
                       std::shared_ptr<CameraPreviewOverlayStorageService>(std::make_shared<UnsavedLayout>())),
                   cameraPreviewPresentationProvider.overrideWith(
                       [](platform::Ref& ref) { return ref.watch(shownPresentation); })}) {}

  // Selects the arm, derives the presentation for the fixed time kNow and publishes it in one
  // write. An empty arm stands for no device connected. The frame is decoded right here on the
  // test's thread, so callers can check the widgets straight afterwards without waiting for a
  // worker.
  void show(const std::optional<TextMap>& arm, const CameraPreviewViewState& state) {
    container.notifier(selectedRobotProvider).set(arm);
    CameraPreviewPresentation shown = cameraPreviewPresentationOf(state, kNow);
    if (state.frameBytes) {
      // One shared image goes into the presentation, which is why the table can compare the page's
      // and the window's frame pointers and not just their contents.
      auto image = std::make_shared<QImage>();
      image->loadFromData(*state.frameBytes, "JPEG");
      shown.frameImage = image;
    }
    container.notifier(shownPresentation).set(shown);
  }

  // The preview controller behind the page may try to start a runtime: on loopback, where
  // nothing answers.
  static ControllerEndpoints nowhere() {
    // Listening without a port number lets the system pick a free one. The server closes when this
    // function returns, so the port was valid but has no listener afterwards; its number has to be
    // read before that.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    ControllerEndpoints endpoints;
    endpoints.controlPort = closed.serverPort();
    endpoints.previewServicePort = closed.serverPort();
    endpoints.allowLoopbackControllers = true;
    return endpoints;
  }
  // Declared first so that the endpoints are replaced before the container can create a
  // controller.
  ScopedControllerEndpoints endpoints{nowhere()};
  platform::ManualClock clock{kNow, 1'000'000};
  platform::ScopedClockOverride manual;
  QTemporaryDir folder;
  platform::ProviderContainer container;
};

// Runs all rows through one page and one compact viewport, so a text, colour or spinner left over
// from the row before shows up as a failure as well.
TEST_F(CameraPageTest, PresentationTable) {
  const auto none = [](CameraPreviewViewState&) {};
  // The ages pick the freshness wording: 500 ms reads as just updated, 3000 ms as 3s 前 with the
  // frozen badge, and 75000 ms as a time of day. That last text is computed in local time, so the
  // row holds in any time zone. The rate has one decimal: 29.66 becomes 29.7 fps.
  const Row rows[] = {
      {"no arm", std::nullopt, none, "请先连接设备", "等待中", Row::white, "暂无更新", "暂无更新", "", false, "自动检测",
       "等待首帧画面…", "等待中", "请先连接机械臂后再查看末端画面", false},
      {"no camera", QStringLiteral("disconnected"), none, "这台设备未启用末端相机", "未启用", Row::white, "暂无更新",
       "暂无更新", "", false, "未连接相机", "当前设备未启用末端相机。", "未启用", "当前设备配置为未连接末端相机", false},
      {"opening", QStringLiteral("connected"),
       [](CameraPreviewViewState& s) {
         s.starting = true;
         s.statusMessage = QStringLiteral("正在打开末端画面...");
       },
       "正在打开末端画面...", "准备中", Row::white, "暂无更新", "暂无更新", "", true, "已连接相机",
       "正在连接相机，首帧到达后自动显示。", "准备中", "", true},
      {"live", QStringLiteral("auto_detect"), [](CameraPreviewViewState& s) { s = withFrame(s, 500, 29.66); }, "",
       "实时", Row::accent, "刚刚更新", "刚刚", "29.7 fps", false, "自动检测", "画面正常，支持小窗查看。", "画面正常", "",
       true},
      {"frozen", QStringLiteral("connected"), [](CameraPreviewViewState& s) { s = withFrame(s, 3000, 25.0); }, "",
       "画面冻结", Row::warning, "3s 前", "3s 前", "25.0 fps", false, "已连接相机", "画面已卡顿，请检查相机或网络连接。",
       "画面冻结", "", true},
      {"an old frame", QStringLiteral("connected"), [](CameraPreviewViewState& s) { s = withFrame(s, 75000, 25.0); }, "",
       "画面冻结", Row::warning,
       QDateTime::fromMSecsSinceEpoch(kNow / 1000 - 75000).toLocalTime().toString(QStringLiteral("HH:mm:ss")),
       QDateTime::fromMSecsSinceEpoch(kNow / 1000 - 75000).toLocalTime().toString(QStringLiteral("HH:mm:ss")),
       "25.0 fps", false, "已连接相机", "画面已卡顿，请检查相机或网络连接。", "画面冻结", "", true},
      {"failed", QStringLiteral("connected"),
       [](CameraPreviewViewState& s) { s.statusMessage = QStringLiteral("准备末端画面失败，请稍后重试"); },
       "准备末端画面失败，请稍后重试", "暂不可用", Row::warning, "暂无更新", "暂无更新", "", false, "已连接相机",
       "暂未获取到画面，请稍后刷新。", "暂不可用", "", true},
      {"not detected", QStringLiteral("auto_detect"),
       [](CameraPreviewViewState& s) { s.statusMessage = QStringLiteral("当前没有检测到可用末端相机"); },
       "暂时没有检测到相机", "未检测到", Row::warning, "暂无更新", "暂无更新", "", false, "自动检测",
       "未检测到末端相机，请检查连接后重试。", "未检测到", "当前没有检测到可用末端相机", true},
      {"paused with a frame", QStringLiteral("connected"),
       [](CameraPreviewViewState& s) {
         // The frame comes first because withFrame() overwrites the status message. At 12 seconds
         // old it would count as frozen, yet pausing wins: the badge is the paused one in white,
         // and the rate is empty although 25.0 is still in the state.
         s = withFrame(s, 12000, 25.0);
         s.paused = true;
         s.statusMessage = QStringLiteral("末端画面已暂停，重新打开即可继续");
       },
       "预览已暂停", "已暂停", Row::white, "12s 前", "12s 前", "", false, "已连接相机", "预览已暂停，重新打开即可恢复。",
       "已暂停", "末端画面已暂停，重新打开即可继续", true},
  };
  CameraViewScreen page(container);
  page.resize(1280, 1000);
  page.show();
  LiveCameraPreviewViewport window(container, true, 12);
  window.resize(280, 168);
  window.show();
  const LumaverilThemeTokens& t = lvTokens(&page);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row without a mode has no arm at all, which is different from an arm whose mode says
    // disconnected: the two expect different messages.
    std::optional<TextMap> arm = row.mode ? std::optional<TextMap>(armMap(*row.mode)) : std::nullopt;
    CameraPreviewViewState state = CameraPreviewViewState::initial(arm);
    row.change(state);
    show(arm, state);
    CameraPreviewViewport* full = page.preview()->viewport();
    CameraPreviewViewport* compact = window.viewport();
    const bool hasFrame = state.frameBytes.has_value();
    // With a frame the picture takes the place of the centre message, so those rows leave the text
    // open or describe it without it being compared.
    if (!hasFrame) EXPECT_EQ(full->centerMessage(), row.center);
    EXPECT_EQ(full->badgeText(), row.badge);
    // Accent and warning come from the page's theme tokens; white is the fixed translucent one,
    // alpha 179 of 255, about 70 percent.
    const QColor expected = row.colour == Row::accent ? t.accent : row.colour == Row::warning ? t.warning : QColor(255, 255, 255, 179);
    EXPECT_EQ(full->badgeColor(), expected);
    EXPECT_EQ(full->freshnessText(), row.freshness);
    EXPECT_EQ(full->rateText(), row.rate);
    EXPECT_EQ(full->showsSpinner(), row.spinner);
    EXPECT_EQ(full->model().title, hasFrame ? QStringLiteral("实时画面") : QStringLiteral("末端画面"));
    EXPECT_EQ(compact->badgeText(), row.badge);
    EXPECT_EQ(compact->freshnessText(), row.compactFreshness);
    EXPECT_EQ(compact->rateText(), QString());
    // The page and the window share one decoded picture.
    EXPECT_EQ(full->model().frameImage.get(), compact->model().frameImage.get());
    // Also catches a picture that stays on screen after the state has lost its frame, and a frame
    // that failed to decode into the model.
    EXPECT_EQ(hasFrame, full->model().frameImage != nullptr);

    EXPECT_EQ(page.cameraModeText(), row.modePill);
    CameraStatusCard* card = page.statusCard();
    EXPECT_EQ(card->summaryText(), row.summary);
    EXPECT_EQ(card->badgeText(), row.cardBadge);
    EXPECT_EQ(card->helperText(), row.helper);
    EXPECT_EQ(card->rateText(), row.rate);
    EXPECT_EQ(card->refreshButton()->isEnabled(), row.buttons);
    EXPECT_EQ(card->overlayButton()->isEnabled(), row.buttons);
  }
}

// Follows the button and its texts through on, an arm without camera, and off again. The enabled
// flag is read from the overlay provider, so the click is checked by its effect and not just by
// the label.
TEST_F(CameraPageTest, FloatingWindowStates) {
  CameraViewScreen page(container);
  page.resize(1280, 1000);
  page.show();
  auto overlay = container.notifier(cameraPreviewOverlayProvider);
  CameraStatusCard* card = page.statusCard();
  const TextMap camera = armMap(QStringLiteral("connected"));
  show(camera, CameraPreviewViewState::initial(camera));
  EXPECT_EQ(card->overlayText(), QStringLiteral("小窗已关闭"));
  EXPECT_EQ(card->overlayButton()->label(), QStringLiteral("打开小窗"));
  // The button switches the window on and off.
  QTest::mouseClick(card->overlayButton(), Qt::LeftButton);
  EXPECT_TRUE(container.read(cameraPreviewOverlayProvider).enabled);
  EXPECT_EQ(card->overlayText(), QStringLiteral("小窗显示中"));
  EXPECT_EQ(card->overlayButton()->label(), QStringLiteral("关闭小窗"));
  EXPECT_TRUE(card->overlayButton()->isEnabled());
  // On for the earlier arm; the new arm has no camera.
  const TextMap noCamera = armMap(QStringLiteral("disconnected"));
  // The window's switch stays on here, but the card must offer to open it, disabled, since this
  // arm has no picture to float.
  show(noCamera, CameraPreviewViewState::initial(noCamera));
  EXPECT_EQ(card->overlayText(), QStringLiteral("离开本页后显示小窗"));
  EXPECT_EQ(card->overlayButton()->label(), QStringLiteral("打开小窗"));
  EXPECT_FALSE(card->overlayButton()->isEnabled());
  // Back on an arm with a camera, a single click turns the window off. That works only if the
  // visit to the arm without camera left the switch on.
  show(camera, CameraPreviewViewState::initial(camera));
  QTest::mouseClick(card->overlayButton(), Qt::LeftButton);
  EXPECT_FALSE(container.read(cameraPreviewOverlayProvider).enabled);
  EXPECT_EQ(card->overlayText(), QStringLiteral("小窗已关闭"));
  overlay.reset();
}

// The smaller of the two scales decides. For 320 x 240 in 1096 x 420 these are 3.425 and 1.75, so
// the frame becomes 560 x 420 and starts at (1096 - 560) / 2 = 268.
TEST(CameraFrameFitTest, TheWholeFrameCentredWithItsAspect) {
  const struct {
    QSize frame;
    QRect area;
    QRect fitted;
  } rows[] = {
      {{320, 240}, {0, 0, 1096, 420}, {268, 0, 560, 420}},    // bands left and right
      {{320, 240}, {0, 0, 240, 420}, {0, 120, 240, 180}},     // bands above and below
      {{320, 240}, {0, 0, 560, 420}, {0, 0, 560, 420}},       // the same shape
      {{1280, 720}, {0, 0, 260, 168}, {0, 11, 260, 146}},     // 146.25 high, rounded
      {{1280, 720}, {0, 0, 280, 168}, {0, 5, 280, 158}},      // 157.5 rounds up, centred to the pixel
      {{640, 480}, {10, 20, 300, 300}, {10, 57, 300, 225}},   // the area's own origin
      {{4000, 10}, {0, 0, 100, 100}, {0, 49, 100, 1}},        // never thinner than a pixel
      {{0, 240}, {0, 0, 100, 100}, {}},
      {{320, 240}, {0, 0, 0, 100}, {}},
  };
  // Odd remainders go below or to the right: 300 x 225 in a 300 x 300 area at y 20 leaves 75, of
  // which 37 go above, giving y 57. An empty frame or an empty area must give an empty rectangle.
  for (const auto& row : rows) {
    EXPECT_EQ(cameraFrameFitRect(row.frame, row.area), row.fitted)
        << row.frame.width() << "x" << row.frame.height() << " in " << row.area.width() << "x" << row.area.height();
  }
}

// Each new frame is painted (not the copy scaled for the one before), at the painter's device pixels.
TEST(CameraFrameFitTest, EachFrameIsPaintedAtItsFittedSizeBesideThePanel) {
  // One object serves both ratios and both colours on purpose: a scaled copy kept from the
  // previous picture would leave the wrong colour or resolution on the canvas.
  FittedCameraFrame frame;
  for (const qreal ratio : {1.0, 2.0}) {
    // The canvas has 200 x 100 logical pixels at either ratio. At ratio 2 it holds 400 x 200
    // device pixels, while the painter below still works in logical coordinates.
    QImage canvas(QSize(200, 100) * ratio, QImage::Format_RGB32);
    canvas.setDevicePixelRatio(ratio);
    for (const QColor colour : {QColor(Qt::red), QColor(Qt::blue)}) {
      QImage picture(400, 400, QImage::Format_RGB32);
      picture.fill(colour);
      QPainter painter(&canvas);
      // A square picture in 200 x 100 is limited by the height: 100 x 100, with a band of 50 on
      // each side.
      EXPECT_EQ(frame.paint(painter, QRect(0, 0, 200, 100), picture, Qt::black), QRect(50, 0, 100, 100));
      painter.end();
      // pixelColor() takes device pixels, hence the multiplication. Columns 49 and 50 lie on
      // either side of the frame's left edge, so a shift by one logical pixel fails.
      EXPECT_EQ(canvas.pixelColor(QPoint(49, 50) * ratio), QColor(Qt::black)) << ratio;
      EXPECT_EQ(canvas.pixelColor(QPoint(50, 50) * ratio), colour) << ratio;
      // The frame's last device pixel: at ratio 2, (298, 198) plus (1, 1) is (299, 199). Scaling
      // the logical point alone would stop one device pixel short of the corner.
      EXPECT_EQ(canvas.pixelColor(QPoint(149, 99) * ratio + QPoint(ratio - 1, ratio - 1)), colour) << ratio;
      EXPECT_EQ(canvas.pixelColor(QPoint(150, 0) * ratio), QColor(Qt::black)) << ratio;
    }
  }
  // Rounded corners: outside the arc what was there stays; inside it the panel and the frame.
  QImage rounded(200, 100, QImage::Format_RGB32);
  // White is neither the panel's black nor the frame's red, so it marks the pixels that painting
  // must leave alone.
  rounded.fill(Qt::white);
  QImage square(100, 100, QImage::Format_RGB32);
  square.fill(Qt::red);
  {
    // The inner block ends the painter before the pixels are read.
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    EXPECT_EQ(frame.paint(painter, rounded.rect(), square, Qt::black, 12), QRect(50, 0, 100, 100));
  }
  // With radius 12 the arc's centre is at (12, 12). Pixel (1, 1) is about 15 away and stays white,
  // while (6, 6) below is about 8 away and belongs to the panel. The opposite corner is checked
  // the same way.
  EXPECT_EQ(rounded.pixelColor(1, 1), QColor(Qt::white));
  EXPECT_EQ(rounded.pixelColor(198, 98), QColor(Qt::white));
  EXPECT_EQ(rounded.pixelColor(6, 6), QColor(Qt::black));
  EXPECT_EQ(rounded.pixelColor(10, 50), QColor(Qt::black));
  // The rounding belongs to the whole area and not to the frame: the frame starts at x 50, well
  // past the arcs, so its own corners stay square and red.
  EXPECT_EQ(rounded.pixelColor(50, 0), QColor(Qt::red));
  EXPECT_EQ(rounded.pixelColor(149, 99), QColor(Qt::red));
  EXPECT_EQ(rounded.pixelColor(193, 93), QColor(Qt::black));
  // Without a frame the whole area is the panel's.
  QImage canvas(50, 50, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  QPainter painter(&canvas);
  // A null picture gives an empty rectangle, which is how callers can tell that no frame was
  // drawn, but the panel is still filled.
  EXPECT_TRUE(frame.paint(painter, canvas.rect(), QImage(), Qt::black).isEmpty());
  painter.end();
  EXPECT_EQ(canvas.pixelColor(25, 25), QColor(Qt::black));
}

// The page's picture and the floating window's show the simulator's whole frame on black: a frame
// narrower than the area (bands at the sides), wider (bands above and below) and of its shape.
TEST_F(CameraPageTest, ThePageAndTheFloatingWindowShowTheWholeFrame) {
  // Uses the real floating overlay inside a shell widget instead of a bare viewport, so the
  // picture gets the size the overlay's own layout gives it.
  const TextMap arm = armMap(QStringLiteral("connected"));
  container.notifier(selectedRobotProvider).set(arm);
  CameraViewScreen page(container);
  page.resize(1280, 1000);
  page.show();
  QWidget shell;
  shell.resize(1200, 800);
  // The overlay is a child of the shell but lives on the stack. Declared after the shell, it is
  // destroyed first and leaves its parent; the other way round the shell would delete it.
  FloatingCameraPreviewOverlay overlay(container, {}, &shell);
  overlay.setGeometry(shell.rect());
  overlay.setArea(QSizeF(shell.size()));
  shell.show();
  container.notifier(cameraPreviewOverlayProvider)->show();
  ASSERT_TRUE(waitUntil([&] { return overlay.isWindowShown(); }));
  auto* window = overlay.previewWindow()->findChild<CameraPreviewViewport*>();
  ASSERT_NE(window, nullptr);
  // The frame sizes below are derived from the views' sizes, so both layouts have to settle first:
  // 420 high for the page's picture, more than 100 for the window's.
  ASSERT_TRUE(waitUntil([&] { return window->height() > 100 && page.preview()->viewport()->height() == 420; }));
  for (CameraPreviewViewport* view : {page.preview()->viewport(), window}) {
    const QSize area = view->size();
    SCOPED_TRACE(view == window ? "floating window" : "page");
    // Half the area's height at its full width makes a frame twice as wide in shape, giving bands
    // above and below; the area's own size gives none. 320 x 240 is the narrower case.
    for (const QSize frameSize : {QSize(320, 240), QSize(area.width(), area.height() / 2), area}) {
      SCOPED_TRACE(QStringLiteral("%1x%2 in %3x%4")
                       .arg(frameSize.width()).arg(frameSize.height()).arg(area.width()).arg(area.height())
                       .toStdString());
      CameraPreviewViewState state = withFrame(CameraPreviewViewState::initial(arm), 500, 29.7);
      // Replaces the plain picture from withFrame() before show() decodes it, keeping the age and
      // rate set there. The band and edge checks need the simulator's pattern.
      state.frameBytes = testing_support::simulatorFrame(frameSize);
      show(arm, state);
      ASSERT_EQ(view->model().frameImage->size(), frameSize);
      // Rendered before frameRect() is read, so the picture and the rectangle compared below
      // belong to the same frame.
      const QImage shown = testing_support::renderedWidget(view);
      testing_support::expectWholeFrame(view->frameRect(), frameSize, view->rect());
      testing_support::expectBandsAndEdges(shown, view->frameRect(), Qt::black);
    }
  }
}

// For a person to look at (under a real X server as well): the page and the compact window in
// both themes, saved as PNG into PALOMET_CAMERA_SHOTS.
TEST_F(CameraPageTest, Screenshots) {
  const QString dir = qEnvironmentVariable("PALOMET_CAMERA_SHOTS");
  if (dir.isEmpty()) GTEST_SKIP() << "set PALOMET_CAMERA_SHOTS to a folder to take the screenshots";
  QDir().mkpath(dir);
  struct Shot {
    const char* name;
    std::optional<QString> mode;
    std::function<void(CameraPreviewViewState&)> change;
  } shots[] = {
      {"opening", QStringLiteral("connected"),
       [](CameraPreviewViewState& s) {
         s.starting = true;
         s.statusMessage = QStringLiteral("正在打开末端画面...");
       }},
      {"live", QStringLiteral("auto_detect"), [](CameraPreviewViewState& s) { s = withFrame(s, 500, 29.66); }},
      {"frozen", QStringLiteral("connected"), [](CameraPreviewViewState& s) { s = withFrame(s, 3000, 25.0); }},
      {"failed", QStringLiteral("connected"),
       [](CameraPreviewViewState& s) { s.statusMessage = QStringLiteral("准备末端画面失败，请稍后重试"); }},
      {"no-camera", QStringLiteral("disconnected"), [](CameraPreviewViewState&) {}},
  };
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    // The brightness is shared by the whole process, so it is set before the page is built and put
    // back to light after the loop.
    LumaverilThemeMode::instance().setBrightness(brightness);
    const QString theme = brightness == LumaverilBrightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    CameraViewScreen page(container);
    fillWithCanvas(page);
    page.resize(1280, 1000);
    page.show();
    LiveCameraPreviewViewport window(container, true, 12);
    window.resize(280, 168);
    window.show();
    for (const Shot& shot : shots) {
      std::optional<TextMap> arm = shot.mode ? std::optional<TextMap>(armMap(*shot.mode)) : std::nullopt;
      CameraPreviewViewState state = CameraPreviewViewState::initial(arm);
      shot.change(state);
      show(arm, state);
      // Lets pending events and repaints run, so the grabs show this state and not the one before.
      testing_support::spinFor(100ms);
      // The name carries view, state and theme, for example page-live-dark.png. A failed save is
      // recorded without leaving the test, so the brightness is still restored at the end.
      EXPECT_TRUE(page.grab().save(dir + QStringLiteral("/page-%1-%2.png").arg(QLatin1String(shot.name), theme)));
      EXPECT_TRUE(window.grab().save(dir + QStringLiteral("/window-%1-%2.png").arg(QLatin1String(shot.name), theme)));
    }
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

// For a person to look at, under a real X server: the camera page and the floating window with
// the simulated controller's frames (its preview runtime on loopback, 640 x 480 at 30 a second),
// saved as 93-camera-page.png and 93-floating-window.png into PALOMET_CAMERA_SHOTS.
class CameraPageSimShots : public ::testing::Test, public testing_support::CameraPreviewSim {};

// Here the frames come from the simulated controller through the real preview path, so the test
// waits for pictures instead of setting them.
TEST_F(CameraPageSimShots, ThePageAndTheFloatingWindowWithTheSimulatorsFrames) {
  const QString dir = qEnvironmentVariable("PALOMET_CAMERA_SHOTS");
  if (dir.isEmpty()) GTEST_SKIP() << "set PALOMET_CAMERA_SHOTS to a folder to take the screenshots";
  QDir().mkpath(dir);
  QString error;
  ASSERT_TRUE(startPreview(QSize(640, 480), &error)) << error.toStdString();
  const auto save = [&](QWidget* widget, const QString& name) {
    testing_support::spinFor(400ms);
    QImage shot = widget->grab().toImage();
    // Under X the shot is cut out of the screen at the widget's global position, so it shows what
    // the display really holds; the widget must be visible and uncovered. Elsewhere the widget's
    // own rendering is saved.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      const QPoint at = widget->mapToGlobal(QPoint(0, 0));
      shot = widget->screen()->grabWindow(0, at.x(), at.y(), widget->width(), widget->height()).toImage();
    }
    EXPECT_TRUE(shot.save(dir + QLatin1Char('/') + name));
  };
  {
    // The page lives only in this block, so it is gone before the floating window is set up.
    CameraViewScreen page(*container);
    fillWithCanvas(page);
    page.resize(1280, 900);
    page.show();
    // The frame has come and its picture, decoded on the worker, has been painted.
    ASSERT_TRUE(waitUntil([&] { return !page.preview()->viewport()->frameRect().isEmpty(); }, 30s))
        << container->read(cameraPreviewControllerProvider).statusMessage.toStdString();
    save(&page, QStringLiteral("93-camera-page.png"));
  }
  QWidget shell;
  fillWithCanvas(shell);
  shell.resize(1000, 700);
  FloatingCameraPreviewOverlay overlay(*container, {}, &shell);
  overlay.setGeometry(shell.rect());
  overlay.setArea(QSizeF(shell.size()));
  // The offset is set before the window is shown, so it opens at its place for the shot.
  container->notifier(cameraPreviewOverlayProvider)->setOffset({360, 200});
  container->notifier(cameraPreviewOverlayProvider)->show();
  shell.show();
  // The preview window appears some time after show(), so both it and the viewport inside may
  // still be null while polling; a frame has to have arrived as well.
  ASSERT_TRUE(waitUntil([&] {
    auto* window = overlay.previewWindow();
    auto* live = window != nullptr ? window->findChild<LiveCameraPreviewViewport*>() : nullptr;
    return live != nullptr && live->hasFrame();
  }, 30s));
  save(&shell, QStringLiteral("93-floating-window.png"));
  container->notifier(cameraPreviewOverlayProvider)->hide();
  // The container's asynchronous disposal runs to its end before the simulator's links are taken
  // down, so nothing in the container is still using them.
  testing_support::runTask(container->disposeAsync());
  disposeLinks();
}

// Uses the real presentation provider, unlike the fixture, because the subject is how the page
// registers its demand with the controller.
TEST(CameraPageLifecycleTest, ThePageIsDemandFromItsFirstDrawingUntilItGoes) {
  QTemporaryDir folder;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(folder.path())});
  auto controller = container.notifier(cameraPreviewControllerProvider);
  {
    CameraViewScreen page(container);
    // Building the page must not count as demand; only showing it does, and that needs the event
    // loop, hence the wait below.
    EXPECT_FALSE(controller->hasDemand());
    page.resize(900, 800);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return controller->hasDemand(); }));
  }
  // Checked without waiting: the page has to withdraw its demand while it is being destroyed, not
  // in a later event.
  EXPECT_FALSE(controller->hasDemand());
}

}  // namespace
}  // namespace core
