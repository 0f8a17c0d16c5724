// The hand-eye calibration page as real widgets offscreen against the simulated arm and its
// calibration runtime: the three bodies by the selected arm, one controller per opening, the
// enabling rules over view states, the exit protocol, the arm changing under the page, replies
// the page cannot read, the runtime's own failures and announcements, the live picture's loop,
// and the function panel's entry. With PALOMET_HANDEYE_SHOTS set to a folder, one test saves the
// bodies and every phase in both themes and three widths there.

#include "core/screens/vision/hand_eye_calibration_screen.h"

#include "core/screens/vision/hand_eye_preview_viewport.h"
#include "core/widgets/camera/fitted_camera_frame.h"

#include "core/communication/controller_endpoints.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/core/vision/hand_eye_seeded_controller.h"
#include "tests/core/vision/vision_sim_fixture.h"
#include "tests/support/camera_frame_checks.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::byKey;
using testing_support::runTask;
using testing_support::waitUntil;
using Phase = CalibrationUiPhase;
using Body = HandEyeCalibrationScreen::Body;

// Sets `key` of the map (in place when present).
void put(TextMap& map, const QString& key, const QString& value) {
  // Only the first entry with the key is changed, and it keeps its place in the sequence, so a
  // copied arm map differs from the original in that one value alone.
  for (auto& [k, v] : map) {
    if (k == key) {
      v = value;
      return;
    }
  }
  // Reached only when no entry had the key, so the append can't make a duplicate.
  map.emplace_back(key, value);
}

// Runs the page against one simulated arm with its calibration runtime. SetUp starts the
// simulator, points the endpoints at its ports and builds a container. A test then calls
// connect(), picks an arm map with select() and opens pages through loosePage() or makeHost() and
// pushPage(). A test that needs its own controller calls makeContainer() again before connect(),
// since that call replaces the container the arm is connected through.
class HandEyePageTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1, .vision = true}, &error)) << error.toStdString();
    // The ports are read from the running simulator, so this has to come after start() has
    // succeeded. Control, calibration, preview and capture each have a port of their own.
    ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    loopback.previewServicePort = sim->vision()->previewPort();
    loopback.captureServicePort = sim->vision()->capturePort();
    endpoints = std::make_unique<ScopedControllerEndpoints>(loopback);
    // Set before a page can open and start the runtime. The tests that need an accepted sample
    // bring it in themselves with injectSample().
    calibration().setStartupTime(100ms);
    calibration().setMetricsInterval(0ms);
    calibration().setSampleInterval(0ms);
    makeContainer({});
  }
  // The order matters. Host and loose pages go first, because their controllers still have to end
  // the visit on the arm. The wait for the runtime to stop then needs the container and the links
  // alive. Only after it are the subscriptions cancelled, the container disposed and the links
  // dropped.
  void TearDown() override {
    host.reset();
    pages.clear();
    // The pages' visits end on the arm.
    EXPECT_TRUE(waitUntil([&] { return !calibration().running(); })) << "calibration runtime left running";
    activeCoordinator.cancel();
    stateListener.cancel();
    if (container) runTask(container->disposeAsync());
    disposeLinks();
  }

  // Replaces the container, so an arm connected or a page opened through the previous one doesn't
  // carry over. The two listeners have empty callbacks: what counts is that both providers are
  // subscribed to for the whole test, not what they report.
  void makeContainer(std::vector<platform::Override> overrides) {
    container = std::make_unique<platform::ProviderContainer>(std::move(overrides));
    activeCoordinator = container->listen(activeArmCommandCoordinatorProvider, [](const ArmCommandCoordinatorPtr&) {});
    stateListener = container->listen(robotStateListenerProvider, [](const std::monostate&) {});
  }
  // Waits until the selection has a value, which selected() relies on when it dereferences it.
  void connect() {
    runTask(connectArm(*container, 0));
    ASSERT_TRUE(waitUntil([&] { return container->read(selectedRobotProvider).has_value(); }));
  }
  vision_sim::CalibrationRuntimeSim& calibration() { return sim->vision()->calibration(); }
  // Needs a selected arm: call it after connect() and not while the selection is empty. It returns
  // a copy, so a test can change it with put() and later restore the original.
  TextMap selected() const { return *container->read(selectedRobotProvider); }
  // An empty optional means that no arm is selected. Pages that are open react to the change, so
  // tests that only want another starting point call this before they open one.
  void select(std::optional<TextMap> map) { container->notifier(selectedRobotProvider).set(std::move(map)); }

  // A shell-like host: a navigator whose root is a plain page.
  void makeHost() {
    // The host owns the navigator as its child widget, so host.reset() takes the navigator and the
    // pages in it along. A second call builds a fresh stack with a new root, at depth 1.
    host = std::make_unique<QWidget>();
    host->resize(1280, 900);
    navigator = new PageNavigator(host.get());
    navigator->setGeometry(QRect(0, 0, 1280, 900));
    root = new QWidget;
    navigator->setRoot(root);
    host->show();
  }
  HandEyeCalibrationScreen* pushPage() {
    // The navigator takes the page over and deletes it some time after it is popped. A test that
    // looks at the page after leaving it keeps a QPointer instead of this raw pointer.
    auto* page = new HandEyeCalibrationScreen(*container);
    navigator->push(page);
    return page;
  }
  HandEyeCalibrationScreen* loosePage(QSize size = QSize(1280, 900)) {
    // The page has no navigator above it and belongs to `pages`, so pages.clear() is what ends it.
    // It is returned unshown: its body and widgets can be read at once, but the visit on the arm
    // starts only after show() and the first frame.
    pages.push_back(std::make_unique<HandEyeCalibrationScreen>(*container));
    pages.back()->resize(size);
    return pages.back().get();
  }
  static LumaverilDialogButton* button(QWidget* page, const char* key) {
    return byKey<LumaverilDialogButton>(page, QString::fromLatin1(key));
  }
  // The shown text of a keyed label.
  static QString textOf(QWidget* root, const QString& key) {
    // A missing label and an empty one both give an empty text, so a check against a non-empty
    // text also proves that the label is there.
    auto* label = byKey<QLabel>(root, key);
    return label != nullptr ? label->text() : QString();
  }
  // The text of the shown label of `key` (a section refilled hides the widgets it replaces until
  // they are deleted, and shows the new ones on the next turn).
  static QString shownTextOf(QWidget* root, const QString& key) {
    // Visibility is asked relative to `root`, not to the screen, so this also works on a page that
    // was never shown. Several labels can share the key while a section is being refilled; the
    // hidden old ones are passed over.
    for (QLabel* label : root->findChildren<QLabel*>(key)) {
      if (label->isVisibleTo(root)) return label->text();
    }
    return {};
  }
  // How many times the page asked the runtime for its current result.
  qsizetype resultFetches() {
    // Counts entries in the runtime's event record, which goes on across the pages of a test.
    // Callers therefore take the number before an action and wait for it to grow, rather than
    // expect a fixed value.
    return calibration().events().filter(QStringLiteral("GET /api/calibration/result/current")).size();
  }
  // The page opened and its session started, with one accepted sample.
  HandEyeCalibrationScreen* sampledPage() {
    // Each step waits for what the next one needs: start is enabled once the runtime is ready, a
    // sample needs an active session, and solve is enabled only after the page has heard of an
    // accepted sample. A step that doesn't come about gives null, so callers assert on the result
    // first. The page stays owned by `pages`.
    HandEyeCalibrationScreen* page = loosePage();
    page->show();
    if (!waitUntil([&] { return button(page, "handeye.start")->isEnabled(); })) return nullptr;
    testing_support::click(button(page, "handeye.start"));
    if (!waitUntil([&] { return page->controller()->state().phase == Phase::sessionActive; })) return nullptr;
    if (!calibration().injectSample(true)) return nullptr;
    if (!waitUntil([&] { return button(page, "handeye.solve")->isEnabled(); })) return nullptr;
    return page;
  }
  // The open dialog's button of `key`, or none.
  static LumaverilDialogButton* findDialogButton(const char* key) {
    // A dialog is a top-level window of its own and not a child of the page, so the search goes
    // through all top-level widgets. A button that isn't visible doesn't count, which lets callers
    // use a null result to tell that the dialog has closed.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* found = top->findChild<LumaverilDialogButton*>(QString::fromLatin1(key));
      if (found != nullptr && found->isVisible()) return found;
    }
    return nullptr;
  }
  // The same, once it shows.
  static LumaverilDialogButton* dialogButton(const char* key) {
    // The outcome of the wait isn't used: the second lookup decides, and gives null if the dialog
    // hasn't shown within 10 seconds.
    waitUntil([&] { return findDialogButton(key) != nullptr; }, 10s);
    return findDialogButton(key);
  }

  // Members are destroyed in reverse order, so loose pages and host go before the subscriptions,
  // the container and finally the endpoints. Keep anything that refers to the container below it.
  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  std::unique_ptr<platform::ProviderContainer> container;
  platform::Subscription activeCoordinator;
  platform::Subscription stateListener;
  std::unique_ptr<QWidget> host;
  // Borrowed from the host, as is `root`. Both are stale after host.reset() until makeHost() sets
  // them again.
  PageNavigator* navigator = nullptr;
  QWidget* root = nullptr;
  std::vector<std::unique_ptr<HandEyeCalibrationScreen>> pages;
};

// Derives several selections from the connected arm and opens a page on each. The body, the
// controller and the preview loop are settled when the page is constructed, so they are read
// before anything is shown.
TEST_F(HandEyePageTest, TheBodyFollowsTheSelectedArm) {
  connect();
  // `map` gets its own copy of the connected arm's map and returns the selection to open the page
  // with, or nothing for no arm. The two flags say whether such a page has a controller and
  // whether it polls for pictures.
  struct Row {
    const char* name;
    std::function<std::optional<TextMap>(TextMap)> map;
    Body body;
    bool controller;
    bool previewLoop;
  };
  const Row rows[] = {
      {"no arm", [](TextMap) { return std::nullopt; }, Body::disconnected, false, false},
      {"a port that is no number",
       [](TextMap m) {
         // The selection is present here, yet the page treats it like no arm at all: without a
         // readable port there is no target to build a controller for.
         put(m, QStringLiteral("ws_port"), QStringLiteral("88a9"));
         return m;
       },
       Body::disconnected, false, false},
      {"camera configured away",
       [](TextMap m) {
         // The arm itself is reachable, so the page still gets a controller; only the picture loop
         // stays off.
         put(m, QStringLiteral("camera_connection_mode"), QStringLiteral("disconnected"));
         return m;
       },
       Body::cameraDisabled, true, false},
      {"the arm", [](TextMap m) { return m; }, Body::full, true, true},
  };
  const TextMap arm = selected();
  for (const Row& row : rows) {
    select(row.map(arm));
    HandEyeCalibrationScreen* page = loosePage();
    EXPECT_EQ(page->body(), row.body) << row.name;
    EXPECT_EQ(page->controller() != nullptr, row.controller) << row.name;
    EXPECT_EQ(page->previewLoopRunning(), row.previewLoop) << row.name;
    if (row.body == Body::disconnected) {
      EXPECT_EQ(textOf(page, QStringLiteral("handeye.disconnected.text")), QStringLiteral("请先连接机械臂后再进入手眼标定"));
    }
    if (row.body == Body::cameraDisabled) {
      EXPECT_EQ(textOf(page, QStringLiteral("handeye.camera-disabled.device")), QStringLiteral("当前设备：") + serial(0));
      // The visit still initializes after the first frame.
      page->show();
      // Turning the camera off removes the picture, not the visit: the runtime is still started
      // and becomes ready.
      ASSERT_TRUE(waitUntil([&] { return page->controller()->state().phase == Phase::runtimeReady; })) << row.name;
    }
    pages.clear();
    // The next row must begin with a stopped runtime, or its page would meet the previous visit
    // still ending.
    ASSERT_TRUE(waitUntil([&] { return !calibration().running(); })) << row.name;
  }
  // Four pages were opened but only the camera-disabled one was shown, so exactly one start
  // command reached the arm. The full page ran its preview loop without being shown and started
  // nothing.
  EXPECT_EQ(calibration().events().filter(QStringLiteral("control start_calibration_runtime")).size(), 1);
}

// The controller provider is keyed by the target. Both targets name the same serial and yet
// compare unequal, so the second opening gets a controller and an owner tag of its own instead of
// sharing the first one's.
TEST_F(HandEyePageTest, TwoOpeningsForOneArmAreTwoVisits) {
  connect();
  HandEyeCalibrationScreen* first = loosePage();
  HandEyeCalibrationScreen* second = loosePage();
  ASSERT_TRUE(first->controller() && second->controller());
  EXPECT_NE(first->controller(), second->controller());
  EXPECT_FALSE(*first->target() == *second->target());
  EXPECT_EQ(first->target()->serial, second->target()->serial);
  EXPECT_NE(first->controller()->ownerTag(), second->controller()->ownerTag());
}

// Opens one page per view state and reads off which controls it allows. No page is shown, so no
// visit starts and the seeded state stays as it was set.
TEST_F(HandEyePageTest, TheEnablingRules) {
  HandEyeCalibrationViewState seed;
  // The override holds `seed` by reference and reads it when a page asks for its controller. A new
  // state therefore has to be assigned before the page is opened; changing it afterwards doesn't
  // reach that page.
  makeContainer({handEyeCalibrationControllerProvider.overrideWith(
      [&seed](const CalibrationTarget& t) -> std::shared_ptr<HandEyeCalibrationController> {
        return std::make_shared<SeededController>(t, seed);
      })});
  connect();
  const CalibrationRuntimeStatus ready{"ready", true, std::nullopt, serial(0), std::nullopt};
  const auto sample = [](int i, bool accepted) {
    return CalibrationSampleSummary{QStringLiteral("s-%1").arg(i), accepted, 80.0 + i, {}};
  };
  // Everything is chosen but nothing has happened yet: no session, no samples and no result. Each
  // row adds or removes just what its case is about. The first profile has a blank name and the
  // second has none, for the label checks at the end.
  const auto base = [&](Phase phase) {
    HandEyeCalibrationViewState s;
    s.phase = phase;
    s.runtimeStatus = ready;
    s.cameras = {{"c1", "末端相机", std::nullopt}};
    s.profiles = {{"p1", "c1", QStringLiteral("  ")}, {"p2", "c1", std::nullopt}};
    s.boards = {{"b1", 7, 5}};
    s.selectedCameraId = QStringLiteral("c1");
    s.selectedProfileId = QStringLiteral("p2");
    s.selectedBoardId = QStringLiteral("b1");
    return s;
  };
  const CalibrationResult result{QStringLiteral("r-1"), std::nullopt, 0.42, std::nullopt, 0.1, 5};
  // The steps box says what to do next in each phase (a visit taken up again by "刷新" may be
  // sampling already).
  const char* const preparing = "正在准备标定环境，完成后即可开始采样。";
  const char* const choose = "1. 选择相机、参数与标定板\n2. 点击「开始标定」\n3. 按画面提示采样并计算";
  const char* const sampling = "标定进行中：按画面提示移动机械臂采样，已采纳样本后点击「计算结果」。";
  const char* const resultShown = "标定结果已生成：确认误差后点击「应用结果」保存。";
  // The expected state of each control. All flags mean enabled except `restart`, which means
  // shown, as that button is hidden when it doesn't apply. `dropDowns` is checked on the camera
  // box.
  struct Row {
    const char* name;
    std::function<HandEyeCalibrationViewState()> state;
    bool start, solve, apply, rollback, restart, dropDowns;
    const char* steps;
  };
  const Row rows[] = {
      {"starting", [&] { return base(Phase::startingRuntime); }, false, false, false, false, false, false, preparing},
      {"ready", [&] { return base(Phase::runtimeReady); }, true, false, false, false, false, true, choose},
      {"ready without a board selected",
       [&] {
         auto s = base(Phase::runtimeReady);
         // One missing choice is enough to block the start, while the drop-downs stay usable so
         // that the choice can still be made.
         s.selectedBoardId.reset();
         return s;
       },
       false, false, false, false, false, true, choose},
      {"sampling, only rejected samples",
       [&] {
         auto s = base(Phase::sessionActive);
         // Two samples were taken and both were refused. Solving needs an accepted one, so the
         // number of samples alone doesn't enable it.
         s.session = CalibrationSessionState{"s", "active", 0, 2, std::nullopt};
         s.samples = {sample(1, false), sample(2, false)};
         return s;
       },
       false, false, false, false, false, true, sampling},
      {"sampling with an accepted sample",
       [&] {
         auto s = base(Phase::sessionActive);
         // The sample list is left empty on purpose here: the accepted count of 1 in the session
         // is enough to enable solving.
         s.session = CalibrationSessionState{"s", "active", 1, 0, std::nullopt};
         return s;
       },
       false, true, false, false, false, true, sampling},
      {"sampling with a result held",
       [&] {
         auto s = base(Phase::sessionActive);
         // A held result brings rollback and restart already while sampling. Apply stays off,
         // since it also needs the result-ready phase, and solve stays off because no accepted
         // sample is known.
         s.result = result;
         return s;
       },
       false, false, false, true, true, true, sampling},
      {"solving", [&] { return base(Phase::solving); }, false, false, false, false, false, true, "正在计算标定结果，请稍候。"},
      {"result ready", [&] {
         auto s = base(Phase::resultReady);
         // Apply needs both the phase and a result. The next row, in the same phase without a
         // result, loses apply but keeps rollback and restart.
         s.result = result;
         return s;
       }, false, false, true, true, true, true, resultShown},
      {"result ready without a result", [&] { return base(Phase::resultReady); }, false, false, false, true, true, true,
       resultShown},
      {"unavailable", [&] { return base(Phase::runtimeUnavailable); }, false, false, false, false, false, false,
       "标定服务或设备连接暂不可用，原因见上方提示；恢复后点击「刷新」重试。"},
  };
  for (const Row& row : rows) {
    seed = row.state();
    HandEyeCalibrationScreen* page = loosePage();
    EXPECT_EQ(button(page, "handeye.start")->isEnabled(), row.start) << row.name;
    EXPECT_EQ(button(page, "handeye.solve")->isEnabled(), row.solve) << row.name;
    EXPECT_EQ(button(page, "handeye.apply")->isEnabled(), row.apply) << row.name;
    EXPECT_EQ(button(page, "handeye.rollback")->isEnabled(), row.rollback) << row.name;
    // isHidden() tells whether the button itself was hidden, so the answer holds although the page
    // was never shown; isVisible() would be false in each row.
    EXPECT_EQ(!button(page, "handeye.restart")->isHidden(), row.restart) << row.name;
    EXPECT_EQ(byKey<LumaverilComboBox>(page, QStringLiteral("handeye.camera"))->isEnabled(), row.dropDowns) << row.name;
    // Refresh is the way out of a stuck or unavailable state, so it has to stay usable in all
    // phases tested here.
    EXPECT_TRUE(button(page, "handeye.refresh")->isEnabled()) << row.name;
    EXPECT_EQ(shownTextOf(page, QStringLiteral("handeye.steps.text")), QString::fromUtf8(row.steps)) << row.name;
    pages.clear();
  }

  // Labels, the six newest samples and the brightness reset.
  seed = base(Phase::sessionActive);
  seed.selectedCameraId = QStringLiteral("c1");
  // Seven samples, numbered 0 to 6, are one more than the page lists, so the count of 6 below
  // shows that the list is cut.
  for (int i = 0; i < 7; ++i) seed.samples.push_back(sample(i, i % 2 == 0));
  HandEyeCalibrationScreen* page = loosePage();
  // A name of blanks counts as no name. The first nameless profile is then called the recommended
  // one and the second gets its position counted from one, hence the 2. With p2 selected, the box
  // must show the second entry as current.
  auto* profiles = byKey<LumaverilComboBox>(page, QStringLiteral("handeye.profile"));
  ASSERT_EQ(profiles->count(), 2);
  EXPECT_EQ(profiles->itemText(0), QStringLiteral("推荐参数"));
  EXPECT_EQ(profiles->itemText(1), QStringLiteral("参数方案 2"));
  EXPECT_EQ(profiles->currentText(), QStringLiteral("参数方案 2"));
  // The board has no name of its own; its label is built from its position, counted from one, and
  // its 7 by 5 size.
  EXPECT_EQ(byKey<LumaverilComboBox>(page, QStringLiteral("handeye.board"))->itemText(0), QStringLiteral("标定板 1 (7x5)"));
  EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("handeye.sample")).size(), 6);
  EXPECT_FALSE(button(page, "handeye.brightness.reset")->isEnabled());
  // At the starting brightness there is nothing to reset, so the button is off. Moving to 0.95
  // enables it and shows 95%, and a click goes back to exactly 1.0.
  page->setPreviewBrightness(0.95);
  EXPECT_TRUE(button(page, "handeye.brightness.reset")->isEnabled());
  EXPECT_EQ(textOf(page, QStringLiteral("handeye.brightness.value")), QStringLiteral("95%"));
  testing_support::click(button(page, "handeye.brightness.reset"));
  EXPECT_EQ(page->previewBrightness(), 1.0);
  // Each number has six decimals and is right-aligned to 12 characters, with one blank between
  // columns. So 1 becomes four blanks and "1.000000", and 1234.5 becomes one blank and
  // "1234.500000", which keeps the columns in line across rows.
  EXPECT_EQ(HandEyeCalibrationScreen::_formatMatrix({{1, 0.5}, {-0.25, 1234.5}}),
            QStringLiteral("    1.000000     0.500000\n   -0.250000  1234.500000"));
  // Four rows of five values, row by row. The factor sits on the diagonal for the three colours,
  // at indices 0, 6 and 12. Index 18 stays 1, so the opacity doesn't change, and the last column
  // adds nothing.
  EXPECT_EQ(HandEyeCalibrationScreen::_brightnessColorMatrix(0.6),
            (std::array<double, 20>{0.6, 0, 0, 0, 0, 0, 0.6, 0, 0, 0, 0, 0, 0.6, 0, 0, 0, 0, 0, 1, 0}));
  // The pages go while `seed`, a local that the provider override refers to, still exists.
  pages.clear();
}

TEST_F(HandEyePageTest, ExitCancelledAndConfirmedHandsThePreviewBackAndPops) {
  connect();
  auto preview = container->notifier(cameraPreviewControllerProvider);
  // Holds a subscription to the shared preview for the whole test, so its state can be followed
  // both while the calibration page is open and after it has gone.
  const platform::Subscription previewHeld = container->listen(cameraPreviewControllerProvider, [](const auto&) {});
  TextMap withCamera = selected();
  // Names this arm's own camera, which the shared preview needs for starting again at the end. It
  // is set before the page opens, because a page that is already open reacts to a changed
  // selection.
  put(withCamera, QStringLiteral("camera_id"), QStringLiteral("camera_") + armId(0));
  select(withCamera);
  makeHost();
  HandEyeCalibrationScreen* page = pushPage();
  // After the confirmed exit the page is popped and then deleted. This pointer turns null at that
  // moment, while `page` would be left dangling.
  QPointer<HandEyeCalibrationScreen> alive(page);
  ASSERT_TRUE(waitUntil([&] { return page->controller()->state().phase == Phase::runtimeReady; }));
  preview->setPageVisible(true);  // the camera page stays open beneath

  // Cancelled: nothing changes.
  testing_support::click(button(page, "handeye.exit"));
  LumaverilDialogButton* cancel = dialogButton("handeye.exit-dialog.cancel");
  ASSERT_NE(cancel, nullptr);
  testing_support::click(cancel);
  // The dialog has to be gone before the second exit, or the search for the confirm button could
  // meet the old dialog.
  ASSERT_TRUE(waitUntil([&] { return findDialogButton("handeye.exit-dialog.cancel") == nullptr; }, 10s));
  EXPECT_FALSE(page->isExiting());
  EXPECT_TRUE(page->previewLoopRunning());
  EXPECT_TRUE(calibration().running());
  EXPECT_EQ(navigator->top(), page);

  // Confirmed: both exit controls off while the shutdown runs; then the preview comes back and
  // the page goes.
  sim->delayReplies("cancel_operation", 800ms);
  testing_support::click(button(page, "handeye.exit"));
  LumaverilDialogButton* confirm = dialogButton("handeye.exit-dialog.confirm");
  ASSERT_NE(confirm, nullptr);
  testing_support::click(confirm);
  ASSERT_TRUE(waitUntil([&] { return alive && alive->isExiting(); }));
  EXPECT_FALSE(button(page, "handeye.exit")->isEnabled());
  EXPECT_FALSE(button(page, "handeye.back")->isEnabled());
  EXPECT_FALSE(page->previewLoopRunning());
  EXPECT_TRUE(calibration().running());
  // From here on `page` may be deleted, so only the navigator, the runtime and `alive` are asked.
  ASSERT_TRUE(waitUntil([&] { return navigator->top() == root; }));
  // Checked without waiting: the page is popped only after the shutdown has finished, so the
  // runtime must already be stopped at this point.
  EXPECT_FALSE(calibration().running());
  // The shared preview starts again on the freed camera.
  EXPECT_TRUE(waitUntil([&] { return container->read(cameraPreviewControllerProvider).frameBytes.has_value(); }))
      << container->read(cameraPreviewControllerProvider).statusMessage.toStdString() << " camera "
      << container->read(cameraPreviewControllerProvider).cameraId.value_or("none").toStdString();
  EXPECT_TRUE(waitUntil([&] { return alive.isNull(); }));
}

// A visit whose first shutdown ends it on the arm and then fails. Which shutdown fails is settled
// before the wait: the controller may be gone when the runtime's answer comes (a test that ends
// early drops it), so nothing of it is touched after.
class FailingShutdownController : public HandEyeCalibrationController {
 public:
  using HandEyeCalibrationController::HandEyeCalibrationController;
  QCoro::Task<void> shutdown() override {
    // Only the first call sees 0 and fails; later ones see 1 or more and succeed. The base
    // shutdown runs in either case, so the arm is left idle even when the page is told of a
    // failure.
    const bool fail = failed_++ == 0;
    co_await HandEyeCalibrationController::shutdown();
    if (fail) throw HandEyeCalibrationException(QStringLiteral("标定服务无响应"));
  }

 private:
  // Counts the calls to shutdown(), not the failures.
  int failed_ = 0;
};

// The counterpart of the confirmed exit: here the shutdown throws, and the page must return to its
// usable state instead of staying locked in the exiting one.
TEST_F(HandEyePageTest, AFailedExitSaysSoAndThePageStays) {
  makeContainer({handEyeCalibrationControllerProvider.overrideWith(
      [](const CalibrationTarget& t) -> std::shared_ptr<HandEyeCalibrationController> {
        return std::make_shared<FailingShutdownController>(t);
      })});
  connect();
  makeHost();
  HandEyeCalibrationScreen* page = pushPage();
  QPointer<HandEyeCalibrationScreen> alive(page);
  ASSERT_TRUE(waitUntil([&] { return page->controller()->state().phase == Phase::runtimeReady; }));
  // Installed before the click, so the first toast recorded is the one that the exit raises.
  screen_test::ToastRecorder toasts(page);

  testing_support::click(button(page, "handeye.exit"));
  LumaverilDialogButton* confirm = dialogButton("handeye.exit-dialog.confirm");
  ASSERT_NE(confirm, nullptr);
  testing_support::click(confirm);
  ASSERT_TRUE(waitUntil([&] { return !toasts.toasts().empty(); }));
  // The page puts its own lead-in before the text of the exception that the controller threw.
  EXPECT_EQ(toasts.toasts().front().message, QStringLiteral("退出标定失败：标定服务无响应"));
  EXPECT_EQ(toasts.toasts().front().tone, LumaverilTone::danger);
  // The page stays, with its exit controls back.
  ASSERT_TRUE(alive);
  EXPECT_FALSE(page->isExiting());
  EXPECT_EQ(navigator->top(), page);
  EXPECT_TRUE(button(page, "handeye.exit")->isEnabled());
  EXPECT_TRUE(button(page, "handeye.back")->isEnabled());
}

// The runtime answers a step with a reply its readers refuse: the page shows the step's lead-in and
// a Chinese reason that names the field (or says the reply was no JSON), with no English word of
// the system's own text, which goes to the application log beside the same line.
TEST_F(HandEyePageTest, AnUnreadableReplySaysWhatFailedInChinese) {
  connect();
  // The step that receives the bad reply. It also decides how far the page is led on good replies
  // before the fault is set.
  enum class Step { open, start, solve, apply };
  // Status 200 makes the request itself succeed, so what fails is the reading of the body and not
  // the transport.
  const auto reply = [](const char* body) {
    vision_sim::PathFault fault{vision_sim::PathFault::Kind::Body, 200};
    fault.body = body;
    return fault;
  };
  const vision_sim::PathFault notJson{vision_sim::PathFault::Kind::NotJson, 200};
  QString notJsonText;  // what the JSON reader says of the simulator's page
  // The expected log text is taken from the JSON reader itself at run time, so the test doesn't
  // break when the reader words its message differently.
  try {
    platform::decodeJson(QStringLiteral("<html>runtime</html>"));
  } catch (const std::exception& error) {
    notJsonText = platform::errorText(error);
  }
  // Still empty if the reader had accepted the text without throwing. The row without JSON would
  // then have nothing to compare with.
  ASSERT_FALSE(notJsonText.isEmpty());
  const QString notReady = QStringLiteral("暂时还不能开始标定");
  const QString malformed = QStringLiteral("标定服务返回的数据格式不正确（缺少或非法字段 %1）");
  // `leadIn` is the step's own line on the page, `reason` the explanation under it, and `logged`
  // the technical text that may appear only in the log.
  struct Row {
    const char* name;
    Step step;
    const char* path;
    vision_sim::PathFault fault;
    QString leadIn;
    QString reason;
    QString logged;  // the system's own text
  };
  const Row rows[] = {
      {"readiness: ok given as a text", Step::open, "runtime/health", reply(R"({"ok": "yes", "status": "ready"})"),
       notReady, malformed.arg("ok"), QStringLiteral("健康检查缺少 ok")},
      {"readiness: no JSON", Step::open, "runtime/health", notJson, notReady,
       QStringLiteral("标定服务的应答不是有效的 JSON（第 1 行第 1 列有误）"), notJsonText},
      {"cameras: an item without its backend", Step::open, "cameras",
       reply(R"({"cameras": [{"cameraId": "c", "displayName": "d", "status": "ok"}]})"), notReady,
       malformed.arg("backend"), QStringLiteral("相机缺少 backend")},
      {"session: its id a number", Step::start, "session/start", reply(R"({"sessionId": 7, "status": "active"})"),
       QStringLiteral("开始标定失败"), malformed.arg("sessionId"), QStringLiteral("session 缺少 sessionId")},
      {"samples: accepted given as a text", Step::start, "samples",
       reply(R"({"samples": [{"sampleId": "s-1", "accepted": "yes"}]})"), QStringLiteral("开始标定失败"),
       malformed.arg("accepted"), QStringLiteral("sample 缺少 accepted")},
      {"solve: a matrix of two rows", Step::solve, "solve",
       reply(R"({"result": {"resultId": "r-1", "gripperToCameraMatrix": [[1, 0], [0, 1]]}})"),
       QStringLiteral("标定计算失败"), malformed.arg("gripperToCameraMatrix"),
       QStringLiteral("gripperToCameraMatrix 必须是 4x4")},
      {"save: a result without its id", Step::apply, "result/apply", reply(R"({"result": {"sampleCount": 3}})"),
       QStringLiteral("保存标定结果失败"), malformed.arg("resultId"), QStringLiteral("result 缺少 resultId")},
  };
  // One log serves all rows and keeps growing, which is why the search below runs from its end.
  const std::shared_ptr<AppLogService> log = container->read(appLogServiceProvider);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    calibration().clearPathFaults();
    // The readiness checks run as soon as the page is shown, so a fault for them has to be in
    // place before that. The other faults wait, as they could otherwise stop the page from getting
    // as far as their step.
    if (row.step == Step::open) calibration().setPathFault(row.path, row.fault);
    HandEyeCalibrationScreen* page = loosePage();
    page->show();
    const auto state = [&] { return page->controller()->state(); };
    if (row.step != Step::open) {
      ASSERT_TRUE(waitUntil([&] { return button(page, "handeye.start")->isEnabled(); }));
      if (row.step == Step::start) calibration().setPathFault(row.path, row.fault);
      testing_support::click(button(page, "handeye.start"));
    }
    if (row.step == Step::solve || row.step == Step::apply) {
      ASSERT_TRUE(waitUntil([&] { return state().phase == Phase::sessionActive; }));
      ASSERT_TRUE(calibration().injectSample(true));
      ASSERT_TRUE(waitUntil([&] { return button(page, "handeye.solve")->isEnabled(); }));
      // Taken before the click: the fetch caused by the announcement can follow at once and would
      // otherwise be counted in already.
      const qsizetype fetches = resultFetches();
      if (row.step == Step::solve) {
        calibration().setPathFault(row.path, row.fault);
        // Keeps the bad solve reply back until the page has reacted to the announcement. Without
        // the hold the two could arrive in either order.
        calibration().holdReplies(row.path);
      }
      testing_support::click(button(page, "handeye.solve"));
      if (row.step == Step::solve) {
        // The failure comes after the page took in the runtime's "result_ready".
        ASSERT_TRUE(waitUntil([&] { return resultFetches() > fetches; }));
        calibration().releaseReplies(row.path);
      }
    }
    if (row.step == Step::apply) {
      // For the save step the solve before it has to succeed, so the fault goes in only once the
      // page offers to apply the result.
      ASSERT_TRUE(waitUntil([&] { return button(page, "handeye.apply")->isEnabled(); }));
      calibration().setPathFault(row.path, row.fault);
      testing_support::click(button(page, "handeye.apply"));
    }
    ASSERT_TRUE(waitUntil([&] { return !shownTextOf(page, QStringLiteral("handeye.error.text")).isEmpty(); }))
        << state().feedbackMessage.value_or("").toStdString();
    const QString shown = shownTextOf(page, QStringLiteral("handeye.error.text"));
    EXPECT_EQ(shownTextOf(page, QStringLiteral("handeye.feedback.text")), row.leadIn);
    EXPECT_EQ(shown, row.reason) << shown.toStdString();
    // The only Latin words on screen are the field's name and "JSON".
    static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]+"));
    // Each run of Latin letters must be "JSON" or stand right after the word for a field. A name
    // like gripperToCameraMatrix is one run, so it passes as a whole.
    for (auto words = latinWord.globalMatch(shown); words.hasNext();) {
      const QString word = words.next().captured();
      EXPECT_TRUE(word == QLatin1String("JSON") || shown.contains(QStringLiteral("字段 ") + word)) << word.toStdString();
    }
    const std::vector<AppLogEntry> entries = log->entries();
    // Searches backwards for the newest entry whose message joins the lead-in and the reason as
    // they stand on screen. That ties the log line to what the user saw.
    const auto logged = std::find_if(entries.rbegin(), entries.rend(), [&](const AppLogEntry& entry) {
      return entry.message == row.leadIn + QStringLiteral("：") + row.reason;
    });
    ASSERT_NE(logged, entries.rend());
    EXPECT_EQ(logged->level, AppLogLevel::error);
    // The technical text is kept in the entry's details, apart from the message.
    EXPECT_EQ(textMapValue(logged->details, QStringLiteral("error")), row.logged);
    // Ends this visit and waits for the runtime to stop, so the next row opens on an idle arm.
    pages.clear();
    ASSERT_TRUE(waitUntil([&] { return !calibration().running(); }));
  }
  calibration().clearPathFaults();
}

// The runtime ends the session with a bare reason code: the page shows its lead-in and the code's
// Chinese words, never the code, which goes to the application log beside the same line.
TEST_F(HandEyePageTest, ASessionErrorCodeShowsInChinese) {
  connect();
  const QString leadIn = QStringLiteral("标定过程中出现异常");
  struct Row {
    const char* code;
    QString reason;
  };
  // The first two codes have words of their own. The third gets a general line saying that the
  // service reported an error, which shows that a code without its own words isn't put on screen
  // either.
  const Row rows[] = {
      {"camera_lost", QStringLiteral("末端相机连接中断")},
      {"no_camera", QStringLiteral("当前没有可用相机")},
      {"solver_internal_fault", QStringLiteral("标定服务报告错误")},
  };
  const std::shared_ptr<AppLogService> log = container->read(appLogServiceProvider);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // The error has to hit a running session, so each row builds a new one with an accepted
    // sample.
    HandEyeCalibrationScreen* page = sampledPage();
    ASSERT_NE(page, nullptr);
    calibration().failSession(row.code);
    ASSERT_TRUE(waitUntil([&] { return !shownTextOf(page, QStringLiteral("handeye.error.text")).isEmpty(); }));
    EXPECT_EQ(page->controller()->state().phase, Phase::error);
    EXPECT_EQ(shownTextOf(page, QStringLiteral("handeye.feedback.text")), leadIn);
    EXPECT_EQ(shownTextOf(page, QStringLiteral("handeye.error.text")), row.reason);
    const std::vector<AppLogEntry> entries = log->entries();
    const auto logged = std::find_if(entries.rbegin(), entries.rend(), [&](const AppLogEntry& entry) {
      return entry.message == leadIn + QStringLiteral("：") + row.reason;
    });
    ASSERT_NE(logged, entries.rend());
    EXPECT_EQ(logged->level, AppLogLevel::error);
    // The raw code is kept under "reason", unlike the reader's text in the test above, which is
    // under "error".
    EXPECT_EQ(textMapValue(logged->details, QStringLiteral("reason")), QString::fromLatin1(row.code));
    pages.clear();
    ASSERT_TRUE(waitUntil([&] { return !calibration().running(); }));
  }
}

// The runtime announces a result ("result_ready") and the page fetches it. A failure of a step
// after the announcement stays on screen with its lead-in when the fetch lands after it, and the
// fetched result shows beside it; an announcement after the failure is the newer word and clears
// it.
TEST_F(HandEyePageTest, AFailureAfterAResultAnnouncementStaysShown) {
  connect();
  // Which of the two comes last, the failure or the announcement. The first two orders must keep
  // the failure on screen and the third must clear it.
  enum class Order { solveFailsAfterEvent, saveFailsAfterEvent, eventAfterSaveFails };
  struct Row {
    const char* name;
    Order order;
    QString feedback;  // once the fetch has landed
    QString error;     // empty: none shown
  };
  const QString failed = QStringLiteral("操作失败，请稍后重试");
  const Row rows[] = {
      {"the solve fails after the event", Order::solveFailsAfterEvent, QStringLiteral("标定计算失败"), failed},
      {"the save fails after the event", Order::saveFailsAfterEvent, QStringLiteral("保存标定结果失败"), failed},
      {"the event comes after the save failed", Order::eventAfterSaveFails, QStringLiteral("标定结果已生成"), QString()},
  };
  // The page shows its general failure line for this reply; the code given with the status must
  // not turn up on screen.
  const vision_sim::PathFault refused{vision_sim::PathFault::Kind::Status, 500, "solver_diverged"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    calibration().clearPathFaults();
    HandEyeCalibrationScreen* page = sampledPage();
    ASSERT_NE(page, nullptr);
    const std::shared_ptr<HandEyeCalibrationController> controller = page->controller();
    int notices = 0;
    // Listens to the same controller as the page, through the page's target, and counts its state
    // changes. That is how the test later notices that the held fetch has been taken in.
    const platform::Subscription counted =
        container->listen(handEyeCalibrationControllerProvider(*page->target()), [&](const auto&) { ++notices; });
    const auto errorShown = [&] { return shownTextOf(page, QStringLiteral("handeye.error.text")); };

    // The solve's "result_ready" is taken in; its fetch waits in the runtime.
    calibration().holdReplies("result/current");
    // In this order the solve's own reply must be held as well, or its failure could overtake the
    // announcement.
    if (row.order == Order::solveFailsAfterEvent) {
      calibration().setPathFault("solve", refused);
      calibration().holdReplies("solve");
    }
    testing_support::click(button(page, "handeye.solve"));
    // One waiting request proves that the page has received the announcement and asked for the
    // result.
    ASSERT_TRUE(waitUntil([&] { return calibration().heldReplies("result/current") == 1; }));
    if (row.order == Order::solveFailsAfterEvent) {
      calibration().releaseReplies("solve");
    } else {
      // The solve itself succeeded, so saving is offered although the fetch is still held. The
      // refusal of the save then comes after the announcement, with the fetch outstanding.
      ASSERT_TRUE(waitUntil([&] { return button(page, "handeye.apply")->isEnabled(); }));
      calibration().setPathFault("result/apply", refused);
      testing_support::click(button(page, "handeye.apply"));
    }
    ASSERT_TRUE(waitUntil([&] { return !errorShown().isEmpty(); }));
    ASSERT_EQ(errorShown(), failed);

    // The fetch lands.
    const int before = notices;
    calibration().releaseReplies("result/current");
    ASSERT_TRUE(waitUntil([&] { return notices > before; }));
    if (row.order == Order::eventAfterSaveFails) {
      // Sent only after the fetch has landed, which makes it newer than the failure. The hold is
      // gone by now, so the fetch it causes is answered directly.
      calibration().sendRawEvent(QStringLiteral(R"({"type": "result_ready"})"));
    }
    // The runtime's result is on the page either way (the page shows a refilled section on the
    // next turn).
    const auto settled = [&] {
      const std::optional<CalibrationResult>& result = controller->state().result;
      return shownTextOf(page, QStringLiteral("handeye.feedback.text")) == row.feedback && errorShown() == row.error &&
             result && shownTextOf(page, QStringLiteral("handeye.result.id")) == result->resultId;
    };
    EXPECT_TRUE(waitUntil(settled)) << "feedback " << shownTextOf(page, QStringLiteral("handeye.feedback.text")).toStdString()
                                    << ", error " << errorShown().toStdString() << ", result "
                                    << shownTextOf(page, QStringLiteral("handeye.result.id")).toStdString();
    pages.clear();
    ASSERT_TRUE(waitUntil([&] { return !calibration().running(); }));
  }
  calibration().clearPathFaults();
}

TEST_F(HandEyePageTest, AnArmChangeLeavesOrBlanksThePage) {
  connect();
  // Where the page is when the arm changes: on top of the navigator, under another page, or in no
  // navigator at all.
  enum class Where { top, beneath, noRoute };
  for (const Where where : {Where::top, Where::beneath, Where::noRoute}) {
    const TextMap arm = selected();
    QPointer<HandEyeCalibrationScreen> page;
    QWidget* above = nullptr;
    if (where == Where::noRoute) {
      page = loosePage();
      page->show();
    } else {
      makeHost();
      page = pushPage();
      // The stack is now root, page and `above`, a depth of 3.
      if (where == Where::beneath) navigator->push(above = new QWidget);
    }
    ASSERT_TRUE(waitUntil([&] { return page->controller()->state().phase == Phase::runtimeReady; }));
    // Shares ownership, so the controller's state can still be read after the page has left and
    // been deleted.
    const std::shared_ptr<HandEyeCalibrationController> controller = page->controller();
    TextMap other = arm;
    // Another arm id alone makes it a different arm, although address and serial stay the same.
    put(other, QStringLiteral("arm_id"), QStringLiteral("another_arm"));
    select(other);
    // Checked without waiting: the controller stops within the change of the selection, not on a
    // later turn.
    EXPECT_EQ(controller->state().errorMessage, QStringLiteral("设备连接已断开，标定已停止"));
    switch (where) {
      case Where::top: EXPECT_TRUE(waitUntil([&] { return navigator->top() == root && navigator->depth() == 1; })); break;
      case Where::beneath:
        // The page is taken out from underneath: the depth falls from 3 to 2, while the page above
        // it stays on top and isn't disturbed.
        EXPECT_TRUE(waitUntil([&] { return navigator->top() == above && navigator->depth() == 2; }));
        break;
      case Where::noRoute:
        // Without a navigator there is nothing to pop, so the page blanks itself and stops its
        // loop. It stays alive until it is cleared here.
        EXPECT_EQ(page->body(), Body::disconnected);
        EXPECT_FALSE(page->previewLoopRunning());
        pages.clear();
        break;
    }
    // Leaving ends the visit on the arm.
    EXPECT_TRUE(waitUntil([&] { return !calibration().running(); }));
    // The old stack goes before the original arm is selected again, so no page from this round
    // sees the second change.
    host.reset();
    select(arm);
  }
}

TEST_F(HandEyePageTest, TheLiveFrameBadgeAndAFrameThatArrivesAfterAnArmChange) {
  connect();
  HandEyeCalibrationScreen* page = loosePage();
  page->show();
  auto* viewport = page->findChild<QWidget*>(QStringLiteral("handeye.preview"));
  ASSERT_NE(viewport, nullptr);
  EXPECT_FALSE(page->hasLiveFrame());
  ASSERT_TRUE(waitUntil([&] { return page->hasLiveFrame(); }));
  // Frames stop coming: the badge and the picture stay.
  calibration().setPathFault("preview/frame.jpg", vision_sim::PathFault{.status = 404});
  const int requests = calibration().events().filter(QStringLiteral("preview/frame.jpg")).size();
  // Waits for at least three further requests. One could have been under way when the fault was
  // set, but the later ones are answered with 404, so the page has really met the failure before
  // the checks.
  ASSERT_TRUE(waitUntil([&] { return calibration().events().filter(QStringLiteral("preview/frame.jpg")).size() > requests + 2; }));
  EXPECT_TRUE(page->hasLiveFrame());
  pages.clear();
  ASSERT_TRUE(waitUntil([&] { return !calibration().running(); }));
  calibration().clearPathFaults();

  // The runtime answers with a frame after the arm changed under the page: the page drops it.
  const TextMap arm = selected();
  TextMap other = arm;
  put(other, QStringLiteral("serial"), QStringLiteral("another-serial"));
  bool switched = false;
  // Runs while the page's request is being answered, so the selection changes with that request in
  // flight. The flag makes it happen once; the calls after it only produce a picture.
  calibration().setFrameSource([&]() -> QByteArray {
    if (!switched) {
      switched = true;
      select(other);
    }
    // A valid JPEG, so if no picture shows, the reason is the arm change and not a frame that
    // can't be read.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
  });
  HandEyeCalibrationScreen* late = loosePage();
  late->show();
  ASSERT_TRUE(waitUntil([&] { return switched; }));
  ASSERT_TRUE(waitUntil([&] { return late->body() == Body::disconnected; }));
  // The request that saw the change has been answered (a frame) and dropped.
  ASSERT_TRUE(waitUntil([&] { return !late->previewLoopRunning() && !late->previewRequestInFlight(); }));
  EXPECT_FALSE(late->hasLiveFrame());
  pages.clear();
  select(arm);
}

// The live picture shows the runtime's whole frame on its dark ground: a frame narrower than the
// picture (bands at the sides), wider (bands above and below) and of its shape.
TEST_F(HandEyePageTest, TheLivePictureShowsTheWholeFrame) {
  connect();
  HandEyeCalibrationScreen* page = loosePage();
  page->show();
  auto* viewport = static_cast<HandEyePreviewViewport*>(page->findChild<QWidget*>(QStringLiteral("handeye.preview")));
  ASSERT_NE(viewport, nullptr);
  ASSERT_TRUE(waitUntil([&] { return page->hasLiveFrame(); }));
  // Taken after the page is shown and has a frame, since the test frames are cut to the size the
  // picture has on screen.
  const QSize area = viewport->size();
  // The second frame has the full width and half the height. In an area of 600 by 400 it is 600 by
  // 200, three to one against three to two, so the spare room is above and below. The third has
  // the area's own shape and leaves none.
  for (const QSize frameSize : {QSize(320, 240), QSize(area.width(), area.height() / 2), area}) {
    SCOPED_TRACE(QStringLiteral("%1x%2 in %3x%4")
                     .arg(frameSize.width()).arg(frameSize.height()).arg(area.width()).arg(area.height())
                     .toStdString());
    const QByteArray bytes = testing_support::simulatorFrame(frameSize);
    calibration().setFrameSource([bytes] { return bytes; });
    QImage shown;
    ASSERT_TRUE(waitUntil([&] {
      // The picture is rendered first and its rectangle read right after, in the same poll. When
      // the wait ends, `shown` and frameRect() belong to the same frame.
      shown = testing_support::renderedWidget(viewport);
      return viewport->frameRect() == cameraFrameFitRect(frameSize, viewport->rect());
    }));
    testing_support::expectWholeFrame(viewport->frameRect(), frameSize, viewport->rect());
    testing_support::expectBandsAndEdges(shown, viewport->frameRect(), QColor(12, 14, 18));
  }
  pages.clear();
}

TEST_F(HandEyePageTest, TheFunctionPanelsEntryOpensThePage) {
  connect();
  const FunctionPanelPages standard = FunctionPanelPages::standard(*container);
  ASSERT_TRUE(standard.handEye);
  // The factory hands out a widget without an owner, so the test takes it over. The arm was
  // connected beforehand, which is why the page opens with its full body.
  std::unique_ptr<QWidget> opened(standard.handEye());
  auto* page = qobject_cast<HandEyeCalibrationScreen*>(opened.get());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->body(), Body::full);
  for (const FunctionEntry& entry : functionPanelEntries(standard)) {
    if (entry.id == QStringLiteral("hand-eye")) EXPECT_TRUE(entry.screen);
  }
}

TEST_F(HandEyePageTest, Screenshots) {
  const QString dir = qEnvironmentVariable("PALOMET_HANDEYE_SHOTS");
  if (dir.isEmpty()) GTEST_SKIP() << "PALOMET_HANDEYE_SHOTS names no folder";
  QDir().mkpath(dir);
  HandEyeCalibrationViewState seed;
  makeContainer({handEyeCalibrationControllerProvider.overrideWith(
      [&seed](const CalibrationTarget& t) -> std::shared_ptr<HandEyeCalibrationController> {
        return std::make_shared<SeededController>(t, seed);
      })});
  connect();
  const TextMap arm = selected();
  const CalibrationRuntimeStatus ready{"ready", true, std::nullopt, serial(0), std::nullopt};
  const CalibrationResult result{QStringLiteral("result-0007"),
                                 std::vector<std::vector<double>>{{0.999, -0.012, 0.03, 0.0012}, {0.011, 0.9998, -0.004, -0.0305},
                                                                  {-0.03, 0.004, 0.9995, 0.0502}, {0, 0, 0, 1}},
                                 0.318, 0.842, 0.127, 12};
  // Fills a view state the way a real visit would look in the given phase, for pages that show
  // everything at once.
  const auto full = [&](Phase phase) {
    HandEyeCalibrationViewState s;
    s.phase = phase;
    s.runtimeStatus = ready;
    s.cameras = {{"cam", "末端相机 (RGB)", QStringLiteral("p")}};
    s.profiles = {{"p", "cam", QStringLiteral("factory")}};
    s.boards = {{"b", 7, 5}};
    s.selectedCameraId = QStringLiteral("cam");
    s.selectedProfileId = QStringLiteral("p");
    s.selectedBoardId = QStringLiteral("b");
    // The phases are compared by their order. The error phase is the last one and would pass the
    // comparison, so it is ruled out by name; the same holds for the result below.
    if (phase >= Phase::sessionActive && phase != Phase::error) {
      s.session = CalibrationSessionState{"session-1", "active", 3, 1, std::nullopt};
      s.samples = {{"sample-004", true, 91.5, {}}, {"sample-003", false, std::nullopt, {"标定板过暗", "角点不足"}},
                   {"sample-002", true, 88.0, {}}, {"sample-001", true, 86.2, {}}};
      s.metrics = CalibrationPreviewMetrics{63.24, 71.5, true, 35, 18, QStringLiteral("请缓慢转动末端以覆盖更多角度")};
    }
    if (phase >= Phase::resultReady && phase != Phase::error) s.result = result;
    s.feedbackMessage = HandEyeCalibrationScreen::_phaseHint(phase);
    if (phase == Phase::runtimeUnavailable || phase == Phase::error) s.errorMessage = QStringLiteral("设备暂时无法继续标定，请稍后重试");
    return s;
  };
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    // The theme is one setting for the whole process, so it is set before a page is built and put
    // back to light at the end for the tests that follow.
    LumaverilThemeMode::instance().setBrightness(brightness);
    const QString theme = brightness == LumaverilBrightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    const auto shoot = [&](const QString& name, QSize size) {
      // Not shown: a shown page would start its visit and leave the seeded state.
      HandEyeCalibrationScreen* page = loosePage(size);
      // Gives work that the new page has queued a chance to run before it is drawn.
      testing_support::spinFor(300ms);
      // The name is made of body, theme and width, for example full-phase0-light-900.png, so no
      // picture overwrites another.
      EXPECT_TRUE(page->grab().save(dir + QStringLiteral("/%1-%2-%3.png").arg(name, theme).arg(size.width())));
      pages.clear();
    };
    select(std::nullopt);
    shoot(QStringLiteral("disconnected"), QSize(1100, 700));
    TextMap off = arm;
    put(off, QStringLiteral("camera_connection_mode"), QStringLiteral("disconnected"));
    select(off);
    shoot(QStringLiteral("camera-disabled"), QSize(1100, 700));
    // Back to the connected arm, or the pages below would open with the camera-disabled body.
    select(arm);
    for (int phase = 0; phase <= static_cast<int>(Phase::error); ++phase) {
      // Assigned before the pages are opened, as the controller takes its state from `seed` then.
      // Each phase is saved at three widths.
      seed = full(static_cast<Phase>(phase));
      for (const int width : {900, 1100, 1300}) shoot(QStringLiteral("full-phase%1").arg(phase), QSize(width, 1500));
    }
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

}  // namespace
}  // namespace core
