// The assembly page through its controls, against the simulated controller (stepped time) and the
// workstation service peer: a fresh page, one-click planning end to end with the requests as the
// peer got them, the guards, one action at a time, what each event clears, the service's
// refusals, an arm switched or a page left mid-request, the 3D view's frames, and the layouts.

#include "tests/core/workstation_pages/assembly_page_fixture.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/services/workstation/workstation_http.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/scene/frame_scheduler.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

namespace assembly_page {
namespace {

using core::AssemblyTaskScreenState;

// The buttons, toggles and selectors that close as a group while an action runs. A fresh page
// without an arm opens part of this list, and the busy test expects all of it disabled, so a
// control that starts work or changes a selection belongs here.
const QStringList kActionKeys{
    QStringLiteral("assembly.check-service"), QStringLiteral("assembly.refresh-catalogs"),
    QStringLiteral("assembly.one-click"),     QStringLiteral("assembly.scan"),
    QStringLiteral("assembly.reconstruct"),   QStringLiteral("assembly.segment"),
    QStringLiteral("assembly.estimate"),      QStringLiteral("assembly.plan"),
    QStringLiteral("assembly.record-place"),  QStringLiteral("assembly.execute"),
    QStringLiteral("assembly.preset.fast"),   QStringLiteral("assembly.preset.standard"),
    QStringLiteral("assembly.preset.fine"),   QStringLiteral("assembly.remove-table"),
    QStringLiteral("assembly.part"),          QStringLiteral("assembly.process"),
    QStringLiteral("assembly.cluster")};
// Kept apart from the action keys because these text fields stay editable while an action runs.
const QStringList kFieldKeys{QStringLiteral("assembly.capture-count"), QStringLiteral("assembly.interval"),
                             QStringLiteral("assembly.settle"), QStringLiteral("assembly.voxel")};

// Reduces the six stage badges to words, in the order the stages run, so a test can compare the
// whole row or read one end of it: index 0 is the service and the last entry is the plan.
QStringList badgeStates(AssemblyTaskScreen* page) {
  QStringList out;
  // The Chinese label is the last part of the badge's key, so a caption change in the page has to
  // be made here too.
  for (const char* label : {"服务", "扫描", "重建", "分割", "估计", "规划"}) {
    QWidget* badge = byKey(page, QStringLiteral("assembly.stage.badge.") + QString::fromUtf8(label));
    // A badge that is not found still adds an entry, which keeps the list at six and the positions
    // the tests index unchanged.
    if (!badge) {
      out << QStringLiteral("<missing>");
      continue;
    }
    // Completion is read first, so a badge that is both complete and active counts as done. A dash
    // means neither, which is what a refused plan leaves on the last badge.
    out << (badge->property("complete").toBool() ? QStringLiteral("done")
            : badge->property("active").toBool() ? QStringLiteral("active")
                                                 : QStringLiteral("-"));
  }
  return out;
}

// Labels in the order the page holds its overlays. Order matters, because other checks reach into
// the same list by index, such as 4 for the grasp frame.
QStringList frameLabels(const AssemblyTaskScreen* page) {
  QStringList out;
  for (const core::SceneFrameOverlay& frame : page->overlayFrames()) out << frame.label;
  return out;
}

// Opens the page before any arm is connected, so the first half sees the state with nothing known.
// The arm is connected at the end with the page already open, which also shows that an open page
// picks up an arm that arrives later.
TEST_F(AssemblyPageTest, AFreshPageWaitsForTheServiceWithEveryValueUnset) {
  open();
  EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("待连接服务"));
  EXPECT_EQ(text(QStringLiteral("assembly.stage.hint")), QStringLiteral("先检查服务，再选择工件和工序"));
  EXPECT_EQ(badgeStates(page.get()), (QStringList{"active", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.stage.value")), QStringLiteral("待连接服务"));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.stage.detail")), QStringLiteral("会话 未创建 · 聚类 未选择"));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.part.value")), QStringLiteral("未选择工件"));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.part.detail")), QStringLiteral("未选择工序"));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.estimate.value")), QStringLiteral("等待估计"));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.plan.value")), QStringLiteral("等待规划"));
  EXPECT_EQ(text(QStringLiteral("assembly.scene.model-chip")), QStringLiteral("仅场景点云"));
  EXPECT_EQ(text(QStringLiteral("assembly.scene.frames-chip")), QStringLiteral("等待关键帧"));
  EXPECT_EQ(banner(), QString());
  EXPECT_TRUE(shown(QStringLiteral("assembly.clusters-empty")));
  // Without an arm only the service buttons are open; the inputs hold their defaults.
  for (const QString& key : kActionKeys) {
    // The expected state is worked out for each key, so the loop proves both that these controls
    // are open and that the others in the list, the cluster selector and the arm's actions among
    // them, are closed.
    const bool open = key == QLatin1String("assembly.check-service") || key == QLatin1String("assembly.refresh-catalogs") ||
                      key.startsWith(QLatin1String("assembly.preset.")) || key == QLatin1String("assembly.remove-table") ||
                      key == QLatin1String("assembly.part") || key == QLatin1String("assembly.process");
    EXPECT_EQ(enabled(key), open) << key.toStdString();
  }
  // Reads the inputs as an action would capture them, not as the widgets show them. The voxel
  // field is in metres while the captured value is in millimetres, hence 3.0 here.
  const core::AssemblyPlanningInputs inputs = state()._capturePlanningInputs();
  EXPECT_EQ(inputs.captureCount, 8);
  EXPECT_EQ(inputs.intervalSeconds, 0.8);
  EXPECT_TRUE(inputs.removeTablePlane);
  EXPECT_EQ(inputs.serviceBaseUrl, service->baseUrl());
  EXPECT_EQ(inputs.settleSeconds, 0.3);
  EXPECT_EQ(inputs.voxelSizeMm, 3.0);
  EXPECT_TRUE(byKey<QAbstractButton>(page.get(), QStringLiteral("assembly.preset.standard"))->isChecked());
  EXPECT_TRUE(byKey<QAbstractButton>(page.get(), QStringLiteral("assembly.remove-table"))->isChecked());
  EXPECT_TRUE(state().ownerTag().startsWith(QStringLiteral("tessel_gui:assembly:")));
  // The UI snapshot names each input by its caption.
  const platform::ordered_json snapshot = core::collectGuiSnapshot(page.get());
  // Pairs of a control's id in the snapshot, which is the widget key behind "key:", and the
  // caption expected for it.
  const std::pair<const char*, const char*> captions[] = {
      {"key:assembly.part", "工件"},           {"key:assembly.process", "工序"},  {"key:assembly.capture-count", "帧数"},
      {"key:assembly.interval", "间隔(s)"},     {"key:assembly.settle", "预等待(s)"}, {"key:assembly.voxel", "体素(m)"},
  };
  for (const auto& [id, caption] : captions) {
    // Starts as a visible marker, so an input absent from the snapshot fails with a readable value
    // and not with an empty string.
    std::string label = "<missing>";
    for (const auto& control : snapshot.value("controls", platform::ordered_json::array())) {
      if (control.value("id", std::string()) == id) label = control.value("label", std::string());
    }
    // Only the text before the first space is compared, so a label may carry more after its
    // caption and still pass.
    EXPECT_EQ(QString::fromStdString(label).section(u' ', 0, 0).toStdString(), caption) << id;
  }
  // With only the end-effector pose known, the view has that one frame.
  connectArm();
  // Waits instead of checking at once, because the frame appears only after the arm's pose has
  // reached the page through stepped time.
  ASSERT_TRUE(stepUntil([&] { return text(QStringLiteral("assembly.scene.frames-chip")) == QStringLiteral("1 个关键帧"); }, 5s));
  EXPECT_EQ(frameLabels(page.get()), QStringList{QStringLiteral("当前末端")});
  EXPECT_TRUE(enabled(QStringLiteral("assembly.one-click")));
  EXPECT_TRUE(enabled(QStringLiteral("assembly.record-place")));
}

// Follows one press through all the requests it causes. Non-default inputs are set first, so a
// value that reached the peer from a default and not from the page would show up as a mismatch.
TEST_F(AssemblyPageTest, OneClickPlanningRunsTheChainWithTheInputsAsTyped) {
  connectArm();
  open();
  quickScanInputs();
  press(QStringLiteral("assembly.preset.fine"));
  // The preset works by writing the voxel field, in metres. The same 0.002 is expected further
  // down as 2.0 millimetres in the segmentation request.
  EXPECT_EQ(byKey<QLineEdit>(page.get(), QStringLiteral("assembly.voxel"))->text(), QStringLiteral("0.002"));
  press(QStringLiteral("assembly.remove-table"));  // off
  run(QStringLiteral("assembly.one-click"));

  EXPECT_EQ(banner(), QStringLiteral("一键规划完成，已生成装配关键帧"));
  EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("装配规划就绪"));
  EXPECT_EQ(text(QStringLiteral("assembly.stage.hint")), QStringLiteral("已生成可执行装配关键帧"));
  EXPECT_EQ(badgeStates(page.get()), (QStringList{"done", "done", "done", "done", "done", "done"}));

  // The requests in order, each session handed on to the next step.
  const Json scan = lastBodyTo(kScanPath);
  EXPECT_EQ(scan["deviceBaseUrl"], QStringLiteral("http://127.0.0.1:%1").arg(sim->vision()->capturePort()).toStdString());
  EXPECT_EQ(scan["sessionHint"], serial(0).toStdString());
  // The first scan has no session to continue, so the key goes out holding null. The arm's serial
  // travels separately as the hint.
  EXPECT_TRUE(scan["sessionId"].is_null());
  EXPECT_EQ(scan["count"], 2);
  EXPECT_EQ(scan["intervalSeconds"], 0.0);
  EXPECT_EQ(scan["settleSeconds"], 0.0);
  const Json reconstruct = lastBodyTo(kReconstructPath);
  // Each request is compared with the session of the result before it, not with one shared id, so
  // the checks hold even if a step answers with a new session.
  EXPECT_EQ(reconstruct["sessionId"], state().scanResult()->sessionId.toStdString());
  EXPECT_EQ(reconstruct["gripperExclusionBoxMm"], Json::parse("[-110.0, 115.0, 10.0, 100.0, 0.0, 165.0]"));
  // The toggle was on by default and pressed once, so false must reach both the reconstruction and
  // the segmentation. Checking one alone would miss a step that kept the default.
  EXPECT_EQ(reconstruct["removeTablePlane"], false);
  const Json segment = lastBodyTo(kSegmentPath);
  EXPECT_EQ(segment["sessionId"], state().reconstructionResult()->sessionId.toStdString());
  EXPECT_EQ(segment["voxelSizeMm"], 2.0);
  EXPECT_EQ(segment["removeTablePlane"], false);
  const Json estimate = lastBodyTo(kEstimatePath);
  EXPECT_EQ(estimate["sessionId"], state().segmentationResult()->sessionId.toStdString());
  EXPECT_EQ(estimate["partId"], state().selectedPartId()->toStdString());
  // Nothing chose a cluster here, so the estimate has to use the first one the segmentation
  // returned.
  EXPECT_EQ(estimate["clusterRank"], state().segmentationResult()->clusters.front().rank);
  const Json plan = lastBodyTo(kPlanPath);
  EXPECT_EQ(plan["sessionId"], state().poseEstimate()->sessionId.toStdString());
  EXPECT_EQ(plan["processId"], state().selectedProcessId()->toStdString());
  // The arm's present pose is sent with the plan, whereas the place pose key is left out entirely
  // until one has been recorded.
  EXPECT_TRUE(plan.contains("currentEefPose"));
  EXPECT_FALSE(plan.contains("placePoseOverride"));
  // The counts cover everything since the peer started. One of each therefore also shows that
  // opening the page sent neither request by itself.
  EXPECT_EQ(requestsTo(kHealthPath), 1);
  EXPECT_EQ(requestsTo(kPartsPath), 1);

  // What the page shows of the plan.
  const core::AssemblyPlanCandidate* candidate = state().selectedCandidate();
  ASSERT_NE(candidate, nullptr);
  EXPECT_EQ(text(QStringLiteral("assembly.metric.plan.value")), candidate->graspFrameLabel);
  EXPECT_TRUE(text(QStringLiteral("assembly.metric.plan.detail")).startsWith(QStringLiteral("开口 ")));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.stage.detail")),
            QStringLiteral("会话 ") + state().planResult()->sessionId + QStringLiteral(" · 聚类 ") +
                QString::number(*state().selectedClusterRank()));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.part.value")), state()._selectedPart()->displayName);
  EXPECT_TRUE(enabled(QStringLiteral("assembly.execute")));
  // Seven frames come with any candidate; the insertion frame is added only if the plan has such a
  // pose. The chip's number is taken from this list, so it reads 7 or 8 to match.
  QStringList expected{"当前末端", "工件坐标系", "夹具坐标系", "目标工件", "抓取位", "夹取点", "放置位"};
  if (candidate->insertionPose) expected << QStringLiteral("插装位");
  EXPECT_EQ(frameLabels(page.get()), expected);
  EXPECT_EQ(text(QStringLiteral("assembly.scene.frames-chip")), QString::number(expected.size()) + QStringLiteral(" 个关键帧"));
  // Index 4 is the grasp pose in the list just compared, the one frame drawn with a gripper opened
  // to the candidate's width.
  const core::SceneFrameOverlay& grasp = page->overlayFrames()[4];
  EXPECT_TRUE(grasp.showGhostGripper);
  EXPECT_EQ(grasp.gripperWidthMm, candidate->gripperWidthMm);
  EXPECT_EQ(grasp.color, 0xFFF97316u);
}

TEST_F(AssemblyPageTest, ExecuteRunsThePlanOnTheArmToItsCompletionNotice) {
  connectArm();
  open();
  quickScanInputs();
  run(QStringLiteral("assembly.one-click"));
  ASSERT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("装配规划就绪"));
  // Collects the method names sent to arm 0. The callback holds this local by reference, so it has
  // to be taken off the simulator before the test body ends: the simulator lives on through
  // TearDown, which steps it again.
  std::vector<std::string> sent;
  sim->observeBridgeRequests([&](int arm, const Json& request, std::chrono::steady_clock::time_point) {
    if (arm == 0) sent.push_back(request.value("method", std::string()));
  });
  // The arm really travels through the poses in simulated time, so the limit is raised from the
  // helper's 60 s to 300 s.
  run(QStringLiteral("assembly.execute"), 300s);
  sim->observeBridgeRequests({});
  // Finishing a run must leave the plan in place. These two checks also guard the candidate
  // pointer that the banner comparison reads next.
  ASSERT_TRUE(state().planResult());
  ASSERT_TRUE(state().selectedCandidate());
  EXPECT_EQ(banner(), QStringLiteral("装配执行完成 · 抓取模板 ") + state().selectedCandidate()->graspFrameLabel);
  // Lower bounds, not exact counts, so the run may add moves or gripper commands without breaking
  // the test.
  EXPECT_GE(std::count(sent.begin(), sent.end(), "move_once"), 6) << "the arm went through the plan's poses";
  EXPECT_GE(std::count(sent.begin(), sent.end(), "set_gripper"), 3);
  EXPECT_TRUE(state().usedCoordinators().empty()) << "the page let go of the arm";
  EXPECT_TRUE(standingStill(0));
}

// A review whose new plan is refused leaves the run with the plan it had: the banner says so and
// why while the run goes on, and still says why below the run's completion.
TEST_F(AssemblyPageTest, AReviewThatFailsShowsWhyWhileTheRunGoesOnAndAfterIt) {
  connectArm();
  open();
  quickScanInputs();
  run(QStringLiteral("assembly.one-click"));
  ASSERT_TRUE(state().selectedCandidate());
  // Copied before the run, so the completion banner is compared with the plan that was on the page
  // when it started, not with one that arrived during it.
  const QString label = state().selectedCandidate()->graspFrameLabel;
  // Only the review plans after this.
  fault(kPlanPath + QStringLiteral(" set selectedPlan.gripperWidthMm 100"));
  // The whole text is compared, with both numbers in it: the faulted width of 100 mm against the
  // gripper's largest opening of 80 mm.
  const QString why = QStringLiteral(
      "抓前复核失败，沿用原规划: 夹爪宽度超出夹爪能力: gripperWidthMm 为 100 毫米，须大于 0 且不超过夹爪最大张开 80 "
      "毫米");
  // Pressed without waiting for the end, because the state to be seen lies in the middle of the
  // run.
  press(QStringLiteral("assembly.execute"));
  ASSERT_TRUE(stepUntil([&] { return banner() == why; }, 300s)) << banner().toStdString();
  EXPECT_TRUE(state().busy()) << "shown while the run goes on";
  ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, 300s));
  // The completion comes first and the reason follows on its own line, so neither message replaces
  // the other.
  EXPECT_EQ(banner(), QStringLiteral("装配执行完成 · 抓取模板 ") + label + QLatin1Char('\n') + why);
  EXPECT_TRUE(standingStill(0));
}

// Checks the path from typed text to request body. The page does not clamp numbers it can read;
// only text that gives no finite number falls back to the field's default.
TEST_F(AssemblyPageTest, TheInputsGoToTheServiceAsTypedAndUnreadableOnesAsTheirDefaults) {
  connectArm();
  open();
  // The scans are refused at once: only what was sent matters here.
  fault(kScanPath + QStringLiteral(" status 503 busy"));
  // The three texts as typed, followed by the numbers the peer must receive for them.
  struct Row {
    const char* count;
    const char* interval;
    const char* settle;
    std::int64_t sentCount;
    double sentInterval;
    double sentSettle;
  };
  // The first row shows that negative values pass through unchanged. In the second, "abc" becomes
  // the default 8, an empty interval becomes 0.8, and " 1e3 " is trimmed and read as 1000. The
  // last two rows cover nan and both infinities, which parse as numbers yet still give the
  // defaults.
  const Row rows[] = {
      {"-3", "-0.5", "0", -3, -0.5, 0.0},
      {"abc", "", " 1e3 ", 8, 0.8, 1000.0},
      {"", "nan", "inf", 8, 0.8, 0.3},
      {" 12 ", "2.5", "-inf", 12, 2.5, 0.3},
  };
  for (const Row& row : rows) {
    type(QStringLiteral("assembly.capture-count"), QString::fromUtf8(row.count));
    type(QStringLiteral("assembly.interval"), QString::fromUtf8(row.interval));
    type(QStringLiteral("assembly.settle"), QString::fromUtf8(row.settle));
    run(QStringLiteral("assembly.scan"));
    const Json body = lastBodyTo(kScanPath);
    EXPECT_EQ(body["count"], row.sentCount) << row.count;
    EXPECT_EQ(body["intervalSeconds"], row.sentInterval) << row.interval;
    EXPECT_EQ(body["settleSeconds"], row.sentSettle) << row.settle;
    // The banner is the text of the 503 reply. It shows that the scan reached the peer and was
    // refused there, so the body just read belongs to this row.
    EXPECT_EQ(banner(), QStringLiteral("busy"));
  }
  // Voxel texts: the preset they select, and what a segmentation would send.
  struct Voxel {
    const char* text;
    const char* selected;
    double sentMm;
  };
  // A preset is matched with some tolerance, but the value is sent as typed: 0.00304 still lights
  // the standard preset and gives 3.04 mm. 0.0035 is too far from any preset and lights none.
  // Unreadable text counts as 0.003, so it lights the standard one.
  const Voxel voxels[] = {{"0.00304", "standard", 3.04}, {"0.0035", "", 3.5}, {"inf", "standard", 3.0},
                          {"0.004", "fast", 4.0},        {"x", "standard", 3.0}};
  for (const Voxel& voxel : voxels) {
    type(QStringLiteral("assembly.voxel"), QString::fromUtf8(voxel.text));
    for (const char* preset : {"fast", "standard", "fine"}) {
      // All three presets are checked for each text, so an empty expected name means that none may
      // be lit.
      EXPECT_EQ(byKey<QAbstractButton>(page.get(), QStringLiteral("assembly.preset.") + QLatin1String(preset))->isChecked(),
                QLatin1String(voxel.selected) == QLatin1String(preset))
          << voxel.text << " " << preset;
    }
    // Compared with a small tolerance because the metres typed are turned into millimetres in
    // floating point.
    EXPECT_DOUBLE_EQ(state()._capturePlanningInputs().voxelSizeMm, voxel.sentMm) << voxel.text;
  }
}

// Walks the chain one result at a time, so that each guard is met with everything before it
// satisfied and exactly one thing missing.
TEST_F(AssemblyPageTest, EachGuardShowsItsTextAndSendsNothing) {
  connectArm();
  open();
  quickScanInputs();
  // Starts the operation on the state directly, because the press helper fails on a disabled
  // button and the guard would never be reached. The request count covers every path of the peer,
  // so a guard that shows its text but still sends something is caught.
  const auto guard = [&](QCoro::Task<void> (AssemblyTaskScreenState::*operation)(), const QString& expected) {
    const std::size_t before = service->requests().size();
    platform::detach(((state()).*operation)(), QStringLiteral("test step"));
    // Gives the detached operation time to run and the page time to show the result before both
    // are read.
    step(20ms);
    EXPECT_EQ(banner(), expected);
    EXPECT_EQ(service->requests().size(), before) << expected.toStdString();
  };
  guard(&AssemblyTaskScreenState::_runReconstruction, QStringLiteral("请先完成扫描"));
  guard(&AssemblyTaskScreenState::_runSegmentation, QStringLiteral("请先完成点云重建"));
  guard(&AssemblyTaskScreenState::_estimatePose, QStringLiteral("请先完成分割"));
  guard(&AssemblyTaskScreenState::_planProcess, QStringLiteral("请先完成工件位姿估计"));
  // The chain without the catalogs: no part is selected.
  run(QStringLiteral("assembly.scan"));
  run(QStringLiteral("assembly.reconstruct"));
  EXPECT_FALSE(enabled(QStringLiteral("assembly.estimate"))) << "a reconstruction alone does not open the estimate";
  run(QStringLiteral("assembly.segment"));
  // Clusters exist by now, but no catalog was ever loaded in this test, so the part is what is
  // missing.
  guard(&AssemblyTaskScreenState::_estimatePose, QStringLiteral("请先选择工件"));
  // A part without processes.
  fault(kProcessesPath + QStringLiteral(" set processes []"));
  run(QStringLiteral("assembly.refresh-catalogs"));
  ASSERT_TRUE(state().selectedPartId());
  EXPECT_FALSE(state().selectedProcessId());
  // The estimate needs a part but no process. It has to succeed here, or the next guard would stop
  // at the missing estimate and not at the process.
  run(QStringLiteral("assembly.estimate"));
  ASSERT_TRUE(state().poseEstimate());
  guard(&AssemblyTaskScreenState::_planProcess, QStringLiteral("请先选择工序"));
}

TEST_F(AssemblyPageTest, WhileAnActionRunsEveryControlIsClosedAndASecondPressDoesNothing) {
  // Limits the wait for a reply's headers to 4 s while this object lives. The health reply below
  // stalls before its headers, which holds the page busy for as long as the checks need.
  platform::ScopedDurationOverride headLimit(core::kWorkstationHeadersTimeout, 4000ms);
  connectArm();
  open();
  fault(kHealthPath + QStringLiteral(" stall-head"));
  press(QStringLiteral("assembly.check-service"));
  // Waits until the peer has the request, so what follows is checked with a request truly out and
  // not merely with a button pressed.
  ASSERT_TRUE(stepUntil([&] { return requestsTo(kHealthPath) == 1; }, 5s));
  EXPECT_TRUE(state().busy());
  EXPECT_EQ(text(QStringLiteral("assembly.stage.hint")), QStringLiteral("正在检查装配服务..."));
  EXPECT_EQ(text(QStringLiteral("assembly.busy-label")), QStringLiteral("正在检查装配服务..."));
  for (const QString& key : kActionKeys) EXPECT_FALSE(enabled(key)) << key.toStdString();
  // Typing is still allowed during an action, and the edit just below must reach the state even
  // though the page is busy.
  for (const QString& key : kFieldKeys) EXPECT_TRUE(enabled(key)) << key.toStdString();
  type(QStringLiteral("assembly.capture-count"), QStringLiteral("5"));
  EXPECT_EQ(state().captureCountText(), QStringLiteral("5"));
  // Started anyway (a press that slipped through): nothing happens, nothing is shown.
  const std::size_t before = service->requests().size();
  // Called on the state because the buttons are closed. This shows that the refusal lies in the
  // operations themselves and does not depend on the widgets being disabled.
  platform::detach(state()._runOneClickPlanning(), QStringLiteral("second"));
  platform::detach(state()._refreshCatalogs(), QStringLiteral("second"));
  platform::detach(state()._runReconstruction(), QStringLiteral("second"));
  step(50ms);
  EXPECT_EQ(service->requests().size(), before);
  EXPECT_EQ(banner(), QString());
  // The health check holds no arm task, so one found here would have been left by the planning
  // that was turned away.
  EXPECT_FALSE(state().armTask());
}

// Each event from a full plan: the results it clears and those it keeps.
TEST_F(AssemblyPageTest, EachEventClearsWhatItsRuleNames) {
  connectArm();
  open();
  quickScanInputs();
  // scan, reconstruction, segmentation, estimate, plan, cluster rank, part, process
  const auto present = [&] {
    // The order of this list is the order of the columns in the table below; a result added to one
    // has to be added to the other.
    const AssemblyTaskScreenState& s = state();
    return std::vector<bool>{s.scanResult().has_value(), s.reconstructionResult().has_value(),
                             s.segmentationResult().has_value(), s.poseEstimate().has_value(),
                             s.planResult().has_value(), s.selectedClusterRank().has_value(),
                             s.selectedPartId().has_value(), s.selectedProcessId().has_value()};
  };
  // An event, how to cause it through the controls, and which of the eight values are still
  // present afterwards.
  struct Row {
    const char* event;
    std::function<void()> apply;
    std::vector<bool> after;
  };
  // A step redone keeps its own result and drops the later ones. Redoing the segmentation also
  // leaves a cluster rank, because the first new cluster is selected, while redoing the
  // reconstruction leaves none. The cluster and process rows may choose the row already selected:
  // the helper emits the activation itself, so the event fires either way.
  const Row rows[] = {
      {"reconstruction again", [&] { run(QStringLiteral("assembly.reconstruct")); },
       {true, true, false, false, false, false, true, true}},
      {"segmentation again", [&] { run(QStringLiteral("assembly.segment")); },
       {true, true, true, false, false, true, true, true}},
      {"estimate again", [&] { run(QStringLiteral("assembly.estimate")); },
       {true, true, true, true, false, true, true, true}},
      {"cluster changed", [&] { choose(QStringLiteral("assembly.cluster"), 0); },
       {true, true, true, false, false, true, true, true}},
      {"process changed", [&] { choose(QStringLiteral("assembly.process"), 0); },
       {true, true, true, true, false, true, true, true}},
      {"catalogs refreshed", [&] { run(QStringLiteral("assembly.refresh-catalogs")); },
       {true, true, true, true, true, true, true, true}},
      {"a new scan", [&] { run(QStringLiteral("assembly.scan")); },
       {true, false, false, false, false, false, true, true}},
  };
  // Each row begins with a full plan of its own, so the result of one event never depends on the
  // row before it.
  for (const Row& row : rows) {
    run(QStringLiteral("assembly.one-click"));
    ASSERT_TRUE(state().selectedCandidate()) << row.event;
    row.apply();
    EXPECT_EQ(present(), row.after) << row.event;
  }
  // A part change: the process goes with the estimate and the plan, then the part's first
  // process is loaded; the scan side stays.
  run(QStringLiteral("assembly.one-click"));
  auto* parts = byKey<QComboBox>(page.get(), QStringLiteral("assembly.part"));
  ASSERT_GE(parts->count(), 2);
  // Takes a row other than the current one, so the part id really changes and the comparison with
  // the selector's data means something.
  const int other = parts->currentIndex() == 0 ? 1 : 0;
  choose(QStringLiteral("assembly.part"), other);
  // Checked before any further stepping: the old estimate and plan must be gone at once, not only
  // after the new part's processes have arrived.
  EXPECT_FALSE(state().poseEstimate());
  EXPECT_FALSE(state().planResult());
  ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, 10s));
  EXPECT_EQ(*state().selectedPartId(), parts->itemData(other).toString());
  // The last request on any path must carry the part in its query, which shows that the processes
  // were asked for the new part and nothing was sent after that.
  EXPECT_TRUE(service->requests().back().query.contains("partId="));
  EXPECT_TRUE(state().segmentationResult());
  EXPECT_TRUE(state().selectedClusterRank());
}

// A recorded place pose: sent with the next plan, cleared by the events that name it.
TEST_F(AssemblyPageTest, ARecordedPlacePoseGoesWithTheNextPlanUntilAnEventClearsIt) {
  connectArm();
  open();
  quickScanInputs();
  run(QStringLiteral("assembly.one-click"));
  // Recording takes effect within the press, with no request to wait for, so the state is read
  // straight away.
  press(QStringLiteral("assembly.record-place"));
  EXPECT_TRUE(state().placePoseOverride());
  EXPECT_FALSE(state().planResult()) << "the plan made without it goes";
  EXPECT_TRUE(shown(QStringLiteral("assembly.place-recorded")));
  run(QStringLiteral("assembly.plan"));
  EXPECT_TRUE(lastBodyTo(kPlanPath).contains("placePoseOverride"));
  EXPECT_TRUE(banner().startsWith(QStringLiteral("装配规划完成")));
  // A service that did not apply it: said so; the plan and the pose stay.
  fault(kPlanPath + QStringLiteral(" set placePoseOverrideApplied false"));
  run(QStringLiteral("assembly.plan"));
  EXPECT_EQ(banner(), QStringLiteral("安装点记录未生效，可能需要重启 workstation service"));
  EXPECT_TRUE(state().planResult());
  EXPECT_TRUE(state().placePoseOverride());
  // The fault would otherwise stay on the plan path. The recorded pose is left as it is, since
  // each row below records one again.
  service->clearAllFaults();

  struct Row {
    const char* event;
    std::function<void()> apply;
  };
  // Refreshing the catalogs is the row to note: it leaves the scan results and the plan in place
  // but still drops the recorded pose. The part change comes last and waits for its processes to
  // load.
  const Row rows[] = {
      {"catalogs refreshed", [&] { run(QStringLiteral("assembly.refresh-catalogs")); }},
      {"process changed", [&] { choose(QStringLiteral("assembly.process"), 0); }},
      {"a new scan", [&] { run(QStringLiteral("assembly.scan")); }},
      {"part changed", [&] {
         auto* parts = byKey<QComboBox>(page.get(), QStringLiteral("assembly.part"));
         choose(QStringLiteral("assembly.part"), parts->currentIndex() == 0 ? 1 : 0);
         ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, 10s));
       }},
  };
  // Recording needs the arm but no plan, so the rows can follow one another without planning
  // again, even after the new scan has cleared the results.
  for (const Row& row : rows) {
    press(QStringLiteral("assembly.record-place"));
    ASSERT_TRUE(state().placePoseOverride()) << row.event;
    row.apply();
    EXPECT_FALSE(state().placePoseOverride()) << row.event;
    EXPECT_FALSE(shown(QStringLiteral("assembly.place-recorded"))) << row.event;
  }
}

TEST_F(AssemblyPageTest, TheServicesRefusalsShowInTheBanner) {
  connectArm();
  open();
  quickScanInputs();
  // A health reply that is not ok: the notice still says ready, the stage stays at the service.
  ASSERT_EQ(service->execute(QStringLiteral("assembly planner off")), QStringLiteral("ok"));
  run(QStringLiteral("assembly.check-service"));
  EXPECT_EQ(banner(), QStringLiteral("装配服务已就绪"));
  EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("待连接服务"));
  EXPECT_EQ(badgeStates(page.get())[0], QStringLiteral("active"));
  // The chain makes its own health check and stops there, so the peer must have had no request for
  // parts. Errors raised inside the chain show with the "Bad state: " prefix.
  run(QStringLiteral("assembly.one-click"));
  EXPECT_EQ(banner(), QStringLiteral("Bad state: 装配服务未就绪，请先检查服务"));
  EXPECT_EQ(requestsTo(kPartsPath), 0);
  ASSERT_EQ(service->execute(QStringLiteral("assembly planner on")), QStringLiteral("ok"));

  // No parts.
  fault(kPartsPath + QStringLiteral(" set parts []"));
  fault(kPartsPath + QStringLiteral(" set partCount 0"));
  run(QStringLiteral("assembly.refresh-catalogs"));
  EXPECT_EQ(banner(), QStringLiteral("当前还没有装配工件资产"));
  // Planning loads the catalogs itself and ends at the empty list, before anything is asked of the
  // cameras: the scan count is still 0.
  run(QStringLiteral("assembly.one-click"));
  EXPECT_EQ(banner(), QStringLiteral("Bad state: 当前没有可用的工件资产"));
  EXPECT_EQ(requestsTo(kScanPath), 0);
  // Needed before the next case, because with an empty parts list the chain would end long before
  // the segmentation.
  service->clearFaults(kPartsPath);

  // A segmentation without clusters: no rank, and the estimate asks for rank 1.
  fault(kSegmentPath + QStringLiteral(" set clusters []"));
  fault(kSegmentPath + QStringLiteral(" set clusterCount 0"));
  run(QStringLiteral("assembly.one-click"));
  EXPECT_EQ(state().segmentationResult()->clusters.size(), 0u);
  // With no cluster to take a rank from, the request still names one, and that fallback is 1.
  EXPECT_EQ(lastBodyTo(kEstimatePath)["clusterRank"], 1);
  EXPECT_TRUE(shown(QStringLiteral("assembly.clusters-empty")));
}

TEST_F(AssemblyPageTest, APlanWhosePoseHoldsNonNumbersIsRefusedAndTheArmIsSentNothing) {
  connectArm();
  open();
  quickScanInputs();
  // Read as zeros, these entries would send the gripper into the arm's own base.
  fault(kPlanPath + QStringLiteral(" set selectedPlan.graspPose.matrix [[null,0,0,null],[0,\"n/a\",0,true],[0,0,1,null],[0,0,0,1]]"));
  // Set up before the planning, so a motion sent while the plan is fetched would be counted as
  // well as one sent by the attempted run.
  std::vector<std::string> sent;
  sim->observeBridgeRequests([&](int arm, const Json& request, std::chrono::steady_clock::time_point) {
    if (arm == 0) sent.push_back(request.value("method", std::string()));
  });
  run(QStringLiteral("assembly.one-click"));
  EXPECT_EQ(banner(), QStringLiteral("缺少或非法字段: graspPose"));
  EXPECT_FALSE(state().planResult());
  EXPECT_FALSE(enabled(QStringLiteral("assembly.execute")));
  // The button is closed, so the run is started on the state. With no plan kept it ends at its
  // first guard and shows that guard's text.
  platform::detach(state()._executePlan(), QStringLiteral("test step"));
  step(20ms);
  EXPECT_EQ(banner(), QStringLiteral("当前没有可执行的装配规划"));
  sim->observeBridgeRequests({});
  // Only requests that move or hold the arm are counted; the page may still ask the arm other
  // things while it plans.
  for (const char* motion : {"move_once", "set_gripper", "enable_hold"}) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), motion), 0) << motion;
  }
}

// A plan whose pose the arm cannot reach (a retreat at a finite translation no move reaches, a
// place just out of the arm's reach) or whose width the gripper cannot open is shown refused as soon as it arrives, with "执行" closed;
// and a run started anyway is still refused before the gripper opens, not after the part was
// carried and set down.
TEST_F(AssemblyPageTest, APlanWhoseLastPoseTheArmCannotReachIsRefusedBeforeTheArmMoves) {
  connectArm();
  open();
  quickScanInputs();
  // The fault line without its path, and the refusal expected word for word in every place the
  // page shows it.
  struct Row {
    const char* fault;
    QString refusal;
  };
  // The numbers are all finite here, unlike a matrix holding null or text, so the plan is parsed
  // and kept. It is then refused by what the arm and the gripper can do: a pose out of reach, or
  // 100 mm asked of a gripper that opens to 80.
  const Row rows[] = {
      {"set selectedPlan.retreatPose.matrix [[1,0,0,1e308],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]",
       QStringLiteral("缺少或非法字段: retreatPose")},
      {"set selectedPlan.placePose.matrix [[1,0,0,0.9],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]",
       QStringLiteral("缺少或非法字段: placePose")},
      // A part wider than the gripper opens would be approached fully open and never gripped.
      {"set selectedPlan.gripperWidthMm 100",
       QStringLiteral("夹爪宽度超出夹爪能力: gripperWidthMm 为 100 毫米，须大于 0 且不超过夹爪最大张开 80 毫米")},
  };
  for (const Row& row : rows) {
    // Takes off the fault of the row before, so that each refusal comes from its own fault alone.
    service->clearFaults(kPlanPath);
    fault(kPlanPath + QLatin1Char(' ') + QLatin1String(row.fault));
    run(QStringLiteral("assembly.one-click"));
    ASSERT_TRUE(state().selectedCandidate()) << row.fault;
    // Shown, and why, but not offered.
    EXPECT_EQ(state().planRefusal(), row.refusal) << row.fault;
    EXPECT_EQ(banner(), row.refusal) << row.fault;
    EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("规划未通过检查")) << row.fault;
    EXPECT_EQ(text(QStringLiteral("assembly.stage.hint")), row.refusal) << row.fault;
    // Neither done nor active: the stage has a result, but not one that may be run.
    EXPECT_EQ(badgeStates(page.get()).back(), QStringLiteral("-")) << row.fault;
    EXPECT_EQ(text(QStringLiteral("assembly.metric.plan.value")), state().selectedCandidate()->graspFrameLabel);
    EXPECT_EQ(text(QStringLiteral("assembly.metric.plan.detail")), row.refusal) << row.fault;
    EXPECT_FALSE(enabled(QStringLiteral("assembly.execute"))) << row.fault;

    // Started anyway, the run checks again from where the arm stands and sends nothing.
    std::vector<std::string> sent;
    sim->observeBridgeRequests([&](int arm, const Json& request, std::chrono::steady_clock::time_point) {
      if (arm == 0) sent.push_back(request.value("method", std::string()));
    });
    // Remembers that the run was busy at some point. Waiting only for "not busy" could succeed
    // before the detached run has begun, and the counts below would then prove nothing.
    bool ran = false;
    const QObject watching;  // ends the watch with this row
    // Listens to the change signal because a short run could start and end between two looks at
    // the state. The watching object is declared after the flag and so destroyed before it, which
    // means the callback cannot outlive what it writes to.
    QObject::connect(&state(), &core::WorkstationJobState::changed, &watching, [&] { ran = ran || state().busy(); });
    platform::detach(state()._executePlan(), QStringLiteral("test step"));
    ASSERT_TRUE(stepUntil([&] { return ran && !state().busy(); }, 30s)) << row.fault;
    sim->observeBridgeRequests({});
    EXPECT_EQ(banner(), row.refusal) << row.fault;
    for (const char* motion : {"move_once", "set_gripper", "enable_hold"}) {
      EXPECT_EQ(std::count(sent.begin(), sent.end(), motion), 0) << row.fault << " " << motion;
    }
    EXPECT_TRUE(state().planResult()) << "the plan stays for the operator to plan again";
    EXPECT_TRUE(state().usedCoordinators().empty()) << row.fault;
    EXPECT_TRUE(standingStill(0)) << row.fault;
  }
  // Planned again without the fault: offered as before.
  service->clearFaults(kPlanPath);
  // Only the planning step is repeated. The refusal left the scan, segmentation and estimate in
  // place, so the plan can be asked for again from there.
  run(QStringLiteral("assembly.plan"));
  EXPECT_EQ(state().planRefusal(), std::nullopt);
  EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("装配规划就绪"));
  EXPECT_TRUE(enabled(QStringLiteral("assembly.execute")));
}

// Two ways for a reply to come too late: the page is no longer the active route, or the arm it was
// meant for is no longer selected. The first keeps the old results, the second drops them, and
// neither may show a message.
TEST_F(AssemblyPageTest, ALeftPageOrAnotherArmMidRequestWritesNothingAndShowsNothing) {
  connectArm(0);
  open();
  quickScanInputs();
  run(QStringLiteral("assembly.one-click"));
  ASSERT_TRUE(state().selectedCandidate());

  // A stalled reply ends in a few seconds.
  platform::ScopedDurationOverride headLimit(core::kWorkstationHeadersTimeout, 4000ms);
  // The page is left (its route taken off the stack) while an estimate is out.
  const QString estimated = state().poseEstimate()->sessionId;
  fault(kEstimatePath + QStringLiteral(" stall-head"));
  press(QStringLiteral("assembly.estimate"));
  // The planning above already made one estimate, so a count of 2 means that the stalled one has
  // reached the peer.
  ASSERT_TRUE(stepUntil([&] { return requestsTo(kEstimatePath) == 2; }, 5s));
  state().routeActive = [] { return false; };
  service->clearAllFaults();
  ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, 30s, 100ms));
  EXPECT_EQ(state().poseEstimate()->sessionId, estimated) << "the estimate from before stays";
  EXPECT_EQ(state().error(), std::nullopt);
  EXPECT_EQ(state().notice(), std::nullopt);
  // An empty function puts the page back to being active, which the second half needs.
  state().routeActive = {};

  // The operator selects another arm while a reconstruction is out: the task and the results go
  // at once, without a word, and the late reply is dropped.
  fault(kReconstructPath + QStringLiteral(" stall-head"));
  press(QStringLiteral("assembly.reconstruct"));
  ASSERT_TRUE(stepUntil([&] { return requestsTo(kReconstructPath) == 2; }, 5s));
  connect(1);
  // Checked before the stalled request is let go, so the clearing comes from the change of arm and
  // not from the reply ending.
  EXPECT_FALSE(state().armTask());
  EXPECT_FALSE(state().scanResult());
  EXPECT_FALSE(state().segmentationResult());
  EXPECT_EQ(banner(), QString());
  service->clearAllFaults();
  ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, 30s, 100ms));
  EXPECT_FALSE(state().reconstructionResult());
  EXPECT_EQ(banner(), QString());
  // Not the title of an unchecked service: the service's readiness belongs to no arm and outlives
  // the switch, while the stages after it start over.
  EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("等待开始"));
}

TEST_F(AssemblyPageTest, TheViewsFramesFollowTheResultsInOrderWithTheirColoursAndScales) {
  connectArm();
  open();
  quickScanInputs();
  run(QStringLiteral("assembly.one-click"));
  const core::AssemblyPlanCandidate* candidate = state().selectedCandidate();
  ASSERT_NE(candidate, nullptr);
  struct Frame {
    const char* label;
    std::uint32_t color;
    double axisScale;
  };
  // Position, label, colour and axis scale are checked together. The later checks on indices 2, 4
  // and 6 rely on this order, so a new frame placed in the middle would shift them.
  std::vector<Frame> expected{{"当前末端", 0xFFEF4444, 0.95}, {"工件坐标系", 0xFFF59E0B, 1.0}, {"夹具坐标系", 0xFF60A5FA, 1.0},
                              {"目标工件", 0xFF22C55E, 1.0},  {"抓取位", 0xFFF97316, 1.0},    {"夹取点", 0xFFFB7185, 0.75},
                              {"放置位", 0xFFE11D48, 0.9}};
  if (candidate->insertionPose) expected.push_back({"插装位", 0xFF8B5CF6, 0.9});
  const std::vector<core::SceneFrameOverlay>& frames = page->overlayFrames();
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].label, QString::fromUtf8(expected[i].label)) << i;
    EXPECT_EQ(frames[i].color, expected[i].color) << expected[i].label;
    EXPECT_EQ(frames[i].axisScale, expected[i].axisScale) << expected[i].label;
    // Exactly one frame, the grasp pose, carries the ghost gripper; the test is an equality, so it
    // also fails if another frame gains one.
    EXPECT_EQ(frames[i].showGhostGripper, i == 4) << expected[i].label;
    EXPECT_TRUE(core::isValidPoseMatrix(frames[i].poseMatrix)) << expected[i].label;
  }
  EXPECT_EQ(frames[2].poseMatrix, state().planResult()->process.fixtureFrameInBase.matrix);
  EXPECT_EQ(frames[6].poseMatrix, candidate->placePose.matrix);

  // A plan without a candidate: the plan's two frames only; the plan stage neither done nor open.
  ASSERT_EQ(service->execute(QStringLiteral("assembly unreachable on")), QStringLiteral("ok"));
  // The candidate pointer came from the plan that this step replaces, so it is not read again
  // below.
  run(QStringLiteral("assembly.plan"));
  ASSERT_TRUE(state().planResult());
  EXPECT_FALSE(state().selectedCandidate());
  // The target part belongs to the plan itself, so it stays without a candidate; the grasp, pinch
  // and place frames go.
  EXPECT_EQ(frameLabels(page.get()), (QStringList{"当前末端", "工件坐标系", "夹具坐标系", "目标工件"}));
  EXPECT_EQ(banner(), QStringLiteral("装配规划完成，但没有可执行候选"));
  EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("规划完成"));
  EXPECT_EQ(text(QStringLiteral("assembly.stage.hint")), QStringLiteral("已完成规划，但仍需处理拒绝项"));
  EXPECT_EQ(badgeStates(page.get()).back(), QStringLiteral("-"));
  EXPECT_FALSE(enabled(QStringLiteral("assembly.execute")));
  EXPECT_EQ(text(QStringLiteral("assembly.metric.plan.value")), QStringLiteral("等待规划"));

  // Another cluster: the estimate goes with the plan; estimating again brings the part's frame.
  choose(QStringLiteral("assembly.cluster"), 0);
  EXPECT_EQ(frameLabels(page.get()), QStringList{QStringLiteral("当前末端")});
  EXPECT_EQ(text(QStringLiteral("assembly.stage.title")), QStringLiteral("分割完成"));
  run(QStringLiteral("assembly.estimate"));
  EXPECT_EQ(frameLabels(page.get()), (QStringList{"当前末端", "工件坐标系"}));
  // Either text may be right, depending on whether this estimate came with a fitted model, so the
  // expectation follows the result.
  EXPECT_EQ(text(QStringLiteral("assembly.scene.model-chip")), state().poseEstimate()->alignedModelPath
                                                                    ? QStringLiteral("含工件拟合模型")
                                                                    : QStringLiteral("仅场景点云"));
}

TEST_F(AssemblyPageTest, AHiddenPageLeavesItsFramesUntilShownAgainThenFollowsTheArm) {
  connectArm();
  open();
  ASSERT_EQ(frameLabels(page.get()), QStringList{QStringLiteral("当前末端")});
  // Held by value, since the page's own list is rebuilt later and the old pose is still needed for
  // comparison.
  const std::optional<core::PoseMatrixRows> before = page->overlayFrames().front().poseMatrix;
  arm_sim::SimArm& arm = sim->arm(0);
  const arm_geometry::JointVector home = arm.jointPositions();
  // The offset is always taken from the starting joints and does not add up: after the loop the
  // first joint stands at home plus 0.1, and the last move puts it at home minus 0.2.
  const auto moveArm = [&](double delta) {
    arm_geometry::JointVector q = home;
    q[0] += delta;
    arm.setJointPositions(q);
  };

  // Under another page: the arm moves on every state frame and the 3D views' frames run (as
  // another page's view would draw them), the frames are not rebuilt.
  page->hide();
  const std::uint64_t rebuilds = page->overlayRebuilds();
  auto& scheduler = platform::scene::FrameScheduler::instance();
  // Ten changes of pose give a page that wrongly kept rebuilding plenty of chances to raise the
  // count.
  for (int i = 1; i <= 10; ++i) {
    moveArm(0.01 * i);
    step(20ms);
    // Set by the frame callback, so each round is known to have had a real frame. Without that, an
    // unchanged count could simply mean that no frame ever ran.
    bool drawn = false;
    scheduler.scheduleFrameCallback([&drawn](std::chrono::microseconds) { drawn = true; });
    ASSERT_TRUE(stepUntil([&] { return drawn; }, 5s));
    step(20ms);  // the frame's paint and what runs after it
  }
  EXPECT_EQ(page->overlayRebuilds(), rebuilds);
  EXPECT_EQ(page->overlayFrames().front().poseMatrix, before);

  // Shown again: one rebuild brings the arm's newest pose.
  page->show();
  ASSERT_TRUE(stepUntil([&] { return page->overlayRebuilds() > rebuilds; }, 5s));
  step(50ms);
  // Exactly one more, checked after a further 50 ms. The arm has stood still since the loop, so a
  // second rebuild would be work done for an unchanged pose.
  EXPECT_EQ(page->overlayRebuilds(), rebuilds + 1);
  const std::optional<core::PoseMatrixRows> shown = page->overlayFrames().front().poseMatrix;
  EXPECT_NE(shown, before);

  // Shown, it follows the arm again.
  moveArm(-0.2);
  ASSERT_TRUE(stepUntil([&] { return page->overlayFrames().front().poseMatrix != shown; }, 5s));
}

TEST_F(AssemblyPageTest, TheClusterSelectorShowsTheFirstClusterWhenTheRankNamesNone) {
  connectArm();
  open();
  quickScanInputs();
  // Two numbers instead of three. The segmentation is still accepted, and the centre is shown as
  // N/A while the rest of the cluster is used.
  fault(kSegmentPath + QStringLiteral(" set clusters.centroidXyz [0.1,0.2]"));
  run(QStringLiteral("assembly.one-click"));
  const auto& clusters = state().segmentationResult()->clusters;
  ASSERT_GE(clusters.size(), 1u);
  auto* box = byKey<QComboBox>(page.get(), QStringLiteral("assembly.cluster"));
  EXPECT_EQ(box->itemText(0), QStringLiteral("Rank ") + QString::number(clusters[0].rank) + QStringLiteral(" · ") +
                                  QString::number(clusters[0].pointCount) + QStringLiteral(" pts · N/A"));
  // Goes through the state because the selector can only offer ranks that exist. Both the selector
  // and the detail text then fall back to the first cluster.
  state()._handleClusterChanged(9999);
  EXPECT_EQ(box->currentIndex(), 0);
  EXPECT_EQ(text(QStringLiteral("assembly.cluster-detail")),
            QStringLiteral("中心: N/A\n尺寸: ") + core::_formatTranslation(clusters[0].extentXyz));
  // A change of cluster drops the estimate and the plan even when the rank matches nothing, which
  // leaves only the arm's own frame.
  EXPECT_EQ(frameLabels(page.get()), QStringList{QStringLiteral("当前末端")});
}

TEST_F(AssemblyPageTest, TheLayoutFollowsTheBodysWidth) {
  open(QSize(1180, 1400));
  // The body's width is the page's less what the frame around it takes.
  const int frame = page->width() - byKey(page.get(), QStringLiteral("assembly.body"))->width();
  QWidget* summary = byKey(page.get(), QStringLiteral("assembly.summary"));
  QWidget* serviceCard = byKey(page.get(), QStringLiteral("assembly.card.service"));
  struct Row {
    int width;
    bool wide;
    int sceneHeight;
  };
  // The first two rows stand on either side of the wide layout's limit, 1180 being wide and 1179
  // narrow. The last two differ only in the height of the 3D view, 400 at a width of 800 and 340
  // at 560.
  for (const Row row : {Row{1180, true, 500}, Row{1179, false, 400}, Row{800, false, 400}, Row{560, false, 340}}) {
    page->resize(row.width + frame, 1400);
    step(30ms);
    EXPECT_EQ(page->wideLayout(), row.wide) << row.width;
    EXPECT_EQ(page->sceneHeight(), row.sceneHeight) << row.width;
    const int summaryTop = summary->mapTo(page.get(), QPoint()).y();
    const int serviceTop = serviceCard->mapTo(page.get(), QPoint()).y();
    // Wide: side by side at the top; narrow: the summary and the 3D view above the service card.
    EXPECT_EQ(summaryTop < serviceTop, !row.wide) << row.width;
  }
  // While the pointer is over the 3D view the wheel does not scroll the body.
  page->resize(900, 700);
  step(30ms);
  auto* body = byKey<QScrollArea>(page.get(), QStringLiteral("assembly.body"));
  QWidget* scene = byKey(page.get(), QStringLiteral("assembly.scene"));
  // The window was made small so that there is something to scroll; with no range the wheel checks
  // would pass or fail for the wrong reason.
  ASSERT_GT(body->verticalScrollBar()->maximum(), 0);
  // Two notches downwards, at 120 units each, sent to the viewport. It goes there even while the
  // pointer counts as inside the 3D view, so the body's own refusal to scroll is what is tested.
  const auto wheel = [&] {
    const QPoint at = body->viewport()->rect().center();
    QWheelEvent event(at, body->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(body->viewport(), &event);
  };
  // The enter and leave events are sent by hand, so the result does not depend on where a real
  // pointer happens to be.
  QEvent enter(QEvent::Enter);
  QCoreApplication::sendEvent(scene, &enter);
  EXPECT_TRUE(state().pointerInScene());
  EXPECT_FALSE(page->bodyScrolls());
  wheel();
  EXPECT_EQ(body->verticalScrollBar()->value(), 0);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(scene, &leave);
  EXPECT_FALSE(state().pointerInScene());
  wheel();
  // The same wheel event now moves the body, which shows that the zero before came from the block
  // and not from an event that has no effect.
  EXPECT_GT(body->verticalScrollBar()->value(), 0);
  body->verticalScrollBar()->setValue(0);

  // The summary cards share rows from a grid width of 540.
  for (const int width : {539, 540}) {
    // Fixes the width of the summary itself, so the column rule is tested without regard to the
    // page's layout: 539 gives one column and 540 gives two.
    summary->setFixedWidth(width);
    step(30ms);
    EXPECT_EQ(page->summaryColumns(), width < 540 ? 1 : 2) << width;
  }
}

}  // namespace
}  // namespace assembly_page
