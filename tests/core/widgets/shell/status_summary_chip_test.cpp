/*
 * Checks the status chips on two levels: the widget itself, and the plain functions that turn
 * connection, latency, speed and camera state into a short value and a tooltip. The widget tests
 * build a chip from a config and look at its indicator, dot, tap behaviour and shortened text,
 * then feed it new values through setValue(). The summary tests are tables of inputs and expected
 * texts that need no window. Times and widths are passed in as arguments, so the edges between two
 * answers can be hit exactly.
 */
#include "core/theme/lumaveril_theme.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/shell/status_summary_chip.h"
#include "../design_test_support.h"

#include <QTest>

namespace {

using Indicator = StatusSummaryChip::Indicator;

// What stands before the value, by label and value.
TEST(StatusSummaryChipTest, IndicatorTable) {
  const LumaverilThemeTokens& t = LumaverilThemeTokens::light();
  QColor deviceDot = t.accent;
  // The device dot is the accent colour at 85% of its own alpha. It is worked out here because the
  // chip's colour is compared for exact equality.
  deviceDot.setAlphaF(deviceDot.alphaF() * 0.85f);
  struct Case {
    QString label;
    QString value;
    // Allows an icon but does not force one: a connected chip keeps its pulsing dot with the flag
    // set, while "状态超时" gets the icon.
    bool showIcon;
    Indicator indicator;
    std::optional<QColor> dot;
  } cases[] = {
      {"连接", "30 Hz", false, Indicator::pulsingDot, t.success},
      {"连接", "已连接", true, Indicator::pulsingDot, t.success},
      {"连接", "未连接", false, Indicator::none, std::nullopt},
      {"连接", "状态超时", true, Indicator::icon, std::nullopt},
      {"设备", "SIM Left", false, Indicator::stillDot, deviceDot},
      {"速度", "运动", false, Indicator::stillDot, t.accent},
      {"速度", "普通", false, Indicator::stillDot, t.success},
      {"画面", "实时中", true, Indicator::icon, std::nullopt},
      {"网络", "12 ms", false, Indicator::none, std::nullopt},
  };
  for (const Case& c : cases) {
    StatusSummaryChipConfig config;
    config.label = c.label;
    config.value = c.value;
    config.showIcon = c.showIcon;
    config.valueKey = QStringLiteral("chip.value");
    StatusSummaryChip chip(config);
    EXPECT_EQ(chip.indicator(), c.indicator) << c.label.toStdString() << " " << c.value.toStdString();
    EXPECT_EQ(chip.dotColor(), c.dot) << c.label.toStdString() << " " << c.value.toStdString();
    // False is expected both for a dot that stands still and for a chip without a dot, hence the
    // null check before isActive().
    EXPECT_EQ(chip.dot() != nullptr && chip.dot()->isActive(), c.indicator == Indicator::pulsingDot);
    ASSERT_NE(design_test::byKey(&chip, QStringLiteral("chip.value")), nullptr);
    EXPECT_EQ(chip.valueText()->text(), c.value);
  }
}

TEST(StatusSummaryChipTest, TapsOnlyWithAnActionAndTheValueIsCutAtItsWidth) {
  LumaverilMotionOverride still(false);
  auto window = design_test::shownWindow(400, 120);
  int taps = 0;
  StatusSummaryChipConfig tappable;
  tappable.label = QStringLiteral("设备");
  tappable.value = QStringLiteral("一台名字非常非常非常非常长的机械臂");
  tappable.tapKey = QStringLiteral("shell.status.device");
  tappable.tooltip = QStringLiteral("设备：一台名字非常非常非常非常长的机械臂");
  tappable.onTap = [&taps] { ++taps; };
  tappable.maxWidth = 140;
  auto* chip = new StatusSummaryChip(tappable, window.get());
  chip->show();
  // Lets the pending show and layout events run, so the chip has its final place before the click
  // is aimed at it.
  QTest::qWait(0);
  design_test::click(design_test::byKey(window.get(), QStringLiteral("shell.status.device")));
  EXPECT_EQ(taps, 1);
  EXPECT_TRUE(chip->options().enabled);
  EXPECT_EQ(chip->toolTip(), tappable.tooltip);
  // The limit applies to the value label. text() would still give the full name; shownText() is
  // the shortened form with the ellipsis.
  EXPECT_LE(chip->valueText()->sizeHint().width(), 140);
  EXPECT_TRUE(chip->valueText()->shownText().endsWith(QStringLiteral("…")));

  // This chip has a tap key but no onTap. The key is then not attached to anything, so a lookup by
  // it finds nothing.
  StatusSummaryChipConfig still2;
  still2.label = QStringLiteral("连接");
  still2.value = QStringLiteral("未连接");
  still2.tapKey = QStringLiteral("shell.status.other");
  auto* plain = new StatusSummaryChip(still2, window.get());
  plain->show();
  EXPECT_FALSE(plain->isTappable());
  EXPECT_FALSE(plain->options().enabled);  // no press animation
  EXPECT_EQ(design_test::byKey(window.get(), QStringLiteral("shell.status.other")), nullptr);
  // Press and release are sent separately because the pressed state has to be read between them.
  QTest::mousePress(plain, Qt::LeftButton, Qt::NoModifier, plain->rect().center());
  EXPECT_FALSE(plain->isPressed());
  QTest::mouseRelease(plain, Qt::LeftButton, Qt::NoModifier, plain->rect().center());
}

// A new value with the same indicator keeps the dot (its pulse goes on); another indicator
// changes the parts.
TEST(StatusSummaryChipTest, NewValuesKeepTheDotWhileTheIndicatorStays) {
  StatusSummaryChipConfig config;
  config.label = QStringLiteral("连接");
  config.value = QStringLiteral("30 Hz");
  StatusSummaryChip chip(config);
  LumaverilPulseDot* dot = chip.dot();
  ASSERT_NE(dot, nullptr);
  // The dot is compared by address: a rebuilt one would look the same but start its pulse again.
  chip.setValue(QStringLiteral("31 Hz"), QStringLiteral("连接：已连接 · 31Hz"));
  EXPECT_EQ(chip.dot(), dot);
  EXPECT_EQ(chip.valueText()->text(), QStringLiteral("31 Hz"));
  EXPECT_EQ(chip.toolTip(), QStringLiteral("连接：已连接 · 31Hz"));
  chip.setValue(QStringLiteral("状态超时"), QStringLiteral("连接：状态超时"));
  EXPECT_EQ(chip.dot(), nullptr);
  // showIcon was not set in this config, so the timeout gets no mark at all, unlike the same value
  // in the indicator table.
  EXPECT_EQ(chip.indicator(), Indicator::none);
}

// Rates below 10 get one decimal and the choice is made before rounding: 9.96 becomes "10.0 Hz",
// while 10.0 becomes "10 Hz". A rate of 0 leaves the status text alone. The tooltip writes the
// unit without a space.
TEST(StatusSummaryChipTest, ConnectionSummary) {
  struct Case {
    QString status;
    double hz;
    QString value;
    QString tooltip;
  } cases[] = {
      {"已连接", 9.5, "9.5 Hz", "连接：已连接 · 9.5Hz"},
      {"已连接", 30.0, "30 Hz", "连接：已连接 · 30Hz"},
      {"已连接", 10.4, "10 Hz", "连接：已连接 · 10Hz"},
      {"已连接", 9.96, "10.0 Hz", "连接：已连接 · 10.0Hz"},
      {"已连接", 10.0, "10 Hz", "连接：已连接 · 10Hz"},
      {"已连接", 0.0, "已连接", "连接：已连接"},
      {"状态超时", 0.0, "状态超时", "连接：状态超时"},
  };
  for (const Case& c : cases) {
    const ShellSummary s = connectionSummary(c.status, c.hz);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.tooltip, c.tooltip);
  }
}

// No latency at all means not measured, whereas a default-constructed one means the measurement is
// still running. A speed mode that is not known, such as "turbo", reads as the normal mode.
TEST(StatusSummaryChipTest, LatencyAndSpeedSummaries) {
  struct Case {
    std::optional<core::RobotLatency> latency;
    QString value;
    QString tooltip;
  } cases[] = {
      {std::nullopt, "未检测", "网络：未检测"},
      {core::RobotLatency{}, "检测中", "网络：检测中"},
      {core::robotLatencyFor(23), "23 ms", "网络：非常稳定 · 23ms"},
      {core::robotLatencyFor(250), "250 ms", "网络：一般 · 250ms"},
  };
  for (const Case& c : cases) {
    const ShellSummary s = latencySummary(c.latency);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.tooltip, c.tooltip);
  }
  const std::pair<QString, QString> modes[] = {
      {"sport", "运动"}, {"safe", "安全"}, {"normal", "普通"}, {"turbo", "普通"}, {"", "普通"}};
  for (const auto& [mode, value] : modes) {
    EXPECT_EQ(speedModeSummary(mode), (ShellSummary{value, QStringLiteral("速度模式：") + value})) << mode.toStdString();
  }
}

// The numbers fit two rules. Below 1220 the width is 40% of the window, held between 140 and 320:
// 600 gives 240, 300 is raised to 140, 1219 is cut to 320. From 1220 on it is 18%, at most 220:
// 1220 gives 219.6 and 2000 is cut to 220. The name therefore gets narrower as the window crosses
// 1220.
TEST(StatusSummaryChipTest, DeviceNameWidthByWindow) {
  const std::pair<int, double> cases[] = {{1219, 320.0}, {1220, 219.6}, {600, 240.0}, {300, 140.0}, {2000, 220.0}, {700, 280.0}};
  for (const auto& [window, width] : cases) EXPECT_DOUBLE_EQ(deviceNameMaxWidth(window), width) << window;
}

TEST(StatusSummaryChipTest, CameraSummary) {
  // A fixed clock in microseconds; frame times are given as distances from it.
  const qint64 now = 1'000'000'000'000;
  // Sets the frame bytes and their arrival time together, or neither, so a state without a time is
  // also a state without a picture.
  const auto preview = [](std::optional<qint64> frameAt, QString status = {}) {
    core::CameraPreviewViewState s;
    if (frameAt) s = s.copyWith({.frameBytes = QByteArray("jpg"), .lastFrameReceivedAt = *frameAt});
    s.statusMessage = std::move(status);
    return s;
  };
  core::CameraPreviewOverlayState overlay;
  core::CameraPreviewOverlayState overlayShown;
  overlayShown.enabled = true;
  overlayShown.cameraAvailable = true;
  struct Case {
    const char* name;
    core::CameraPreviewViewState state;
    bool tabSelected;
    core::CameraPreviewOverlayState overlay;
    QString value;
  };
  // These states pit two signals against each other. The paused one has a frame 10 s old, which
  // would otherwise count as frozen. The starting one carries a paused message, yet reads as
  // preparing.
  core::CameraPreviewViewState paused = preview(now - 10'000'000).copyWith({.paused = true});
  core::CameraPreviewViewState starting = preview(std::nullopt, "末端画面已暂停").copyWith({.starting = true});
  core::CameraPreviewViewState inFlight = preview(std::nullopt, "其他").copyWith({.requestInFlight = true});
  // A frame is live up to and including 2 s, and one microsecond more makes it frozen. For a live
  // frame the selected tab wins over the mini window, and the mini window counts only when it is
  // enabled and a camera is available. Without a frame the status message decides; an unrecognised
  // one falls back to whether a request is running.
  const Case cases[] = {
      {"paused with an old frame", paused, false, overlay, "已暂停"},
      {"starting", starting, false, overlay, "准备中"},
      {"frame 2 s old: live", preview(now - 2'000'000), false, overlay, "实时中"},
      {"frame just over 2 s old", preview(now - 2'000'001), false, overlay, "画面冻结"},
      {"no frame, camera configured away", preview(std::nullopt, "当前设备配置为未连接末端相机"), false, overlay, "未启用"},
      {"no frame, nothing detected", preview(std::nullopt, "当前没有检测到可用末端相机"), false, overlay, "未检测到"},
      {"no frame, failed", preview(std::nullopt, "准备末端画面失败，请稍后重试"), false, overlay, "暂不可用"},
      {"no frame, unable", preview(std::nullopt, "暂时无法获取末端画面，请稍后重试"), false, overlay, "暂不可用"},
      {"no frame, preparing", preview(std::nullopt, "正在准备末端画面服务..."), false, overlay, "准备中"},
      {"no frame, waiting", preview(std::nullopt, "等待相机"), false, overlay, "准备中"},
      {"no frame, request running", inFlight, false, overlay, "连接中"},
      {"no frame, idle", preview(std::nullopt, "其他"), false, overlay, "待连接"},
      {"live in the page", preview(now - 30'000), true, overlayShown, "页面中"},
      {"live in the mini window", preview(now - 30'000), false, overlayShown, "小窗中"},
      {"live, window switched on without camera", preview(now - 30'000), false,
       overlayShown.copyWith({.cameraAvailable = false}), "实时中"},
  };
  for (const Case& c : cases) {
    const ShellSummary s = cameraSummary(c.tabSelected, c.overlay, CameraChipPreview::of(c.state, now));
    EXPECT_EQ(s.value, c.value) << c.name;
    EXPECT_EQ(s.tooltip, QStringLiteral("末端画面：") + c.value) << c.name;
  }
}

}  // namespace
