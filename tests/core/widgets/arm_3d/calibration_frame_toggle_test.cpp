/*
 * Covers the toggle at two levels. The static stateFor() and tooltipFor() are run over a table of
 * async results, then a real widget is clicked inside a provider scope. A click travels from the
 * widget to showCalibrationCameraFrameProvider, and the widget's own state and tooltip follow from
 * there, so the tests read both ends.
 */
#include "core/widgets/arm_3d/calibration_frame_toggle.h"

#include "core/providers/arm_view_inputs_providers.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"

#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Result = std::optional<core::CalibrationResult>;
using testing_support::waitUntil;

// The result id is set either way, so the matrix alone separates a usable result from one that
// counts as unavailable.
core::CalibrationResult withMatrix(bool matrix) {
  core::CalibrationResult result;
  result.resultId = QStringLiteral("r-1");
  if (matrix) result.gripperToCameraMatrix = std::vector<std::vector<double>>{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  return result;
}

TEST(CalibrationFrameToggleTest, StatesAndTooltips) {
  using State = CalibrationFrameToggle::State;
  using Async = platform::AsyncValue<Result>;
  // The rows fix the precedence: loading outranks a value kept by asLoading(), and a missing
  // result or matrix outranks the shown flag, as in the "no result" row where shown is true.
  struct Case {
    const char* name;
    Async result;
    bool shown;
    State state;
    QString tooltip;
  } cases[] = {
      {"loading", Async::loading(), false, State::loading, "正在读取已应用标定结果"},
      {"reloading a shown result", Async::data(withMatrix(true)).asLoading(), true, State::loading, "正在读取已应用标定结果"},
      {"available and shown", Async::data(withMatrix(true)), true, State::shown, "隐藏标定相机坐标系"},
      {"available and hidden", Async::data(withMatrix(true)), false, State::hidden, "显示标定相机坐标系"},
      {"no result", Async::data(std::nullopt), true, State::unavailable,
       "当前没有已应用标定结果，请先在手眼标定页点击“应用结果”"},
      {"a result without matrix", Async::data(withMatrix(false)), false, State::unavailable,
       "当前没有已应用标定结果，请先在手眼标定页点击“应用结果”"},
      {"failed", Async::error(std::make_exception_ptr(std::runtime_error("x"))), false, State::unavailable,
       "当前没有已应用标定结果，请先在手眼标定页点击“应用结果”"},
  };
  for (const Case& c : cases) {
    const State state = CalibrationFrameToggle::stateFor(c.result, c.shown);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(CalibrationFrameToggle::tooltipFor(state), c.tooltip) << c.name;
  }
}

TEST(CalibrationFrameToggleTest, PressFlipsTheSwitchWhileAResultIsApplied) {
  platform::ProviderScope scope(std::vector<platform::Override>{core::activeHandEyeResultProvider.overrideWith(
      [](platform::Ref) -> QCoro::Task<Result> { co_return withMatrix(true); })});
  CalibrationFrameToggle toggle(scope.container());
  toggle.show();
  EXPECT_EQ(toggle.objectName(), "3d.calibration-frame");
  // The override is a coroutine task, so its value may arrive only once the event loop runs; a
  // click before that would meet the loading state.
  ASSERT_TRUE(waitUntil([&] { return toggle.state() != CalibrationFrameToggle::State::loading; }));
  EXPECT_EQ(toggle.state(), CalibrationFrameToggle::State::hidden);
  EXPECT_EQ(toggle.findChild<LumaverilSpinner*>(), nullptr);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_TRUE(scope.container().read(core::showCalibrationCameraFrameProvider));
  EXPECT_EQ(toggle.state(), CalibrationFrameToggle::State::shown);
  EXPECT_EQ(toggle.toolTip(), "隐藏标定相机坐标系");
  // The second click proves that the press inverts the stored flag and does not merely set it.
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_FALSE(scope.container().read(core::showCalibrationCameraFrameProvider));
}

TEST(CalibrationFrameToggleTest, WithoutAResultThePressDoesNothing) {
  platform::ProviderScope scope(std::vector<platform::Override>{});
  CalibrationFrameToggle toggle(scope.container());
  toggle.show();
  ASSERT_TRUE(waitUntil([&] { return toggle.state() == CalibrationFrameToggle::State::unavailable; }));
  EXPECT_FALSE(toggle.isEnabled());
  // Qt delivers no mouse press to a disabled widget, so the flag keeps its initial false.
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_FALSE(scope.container().read(core::showCalibrationCameraFrameProvider));
}

}  // namespace
