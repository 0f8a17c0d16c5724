// The print-bed pickup page driven through its controls: what a fresh page shows, the one-click
// planning chain against the service peer (with its ready gate), the readiness card, what each
// action clears, the catalogs' fallbacks, an arm replaced mid-chain, the busy page and both layouts.

#include "tests/core/workstation_pages/pickup_page_fixture.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/workstation/workstation_service_address.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

namespace pickup_page {
namespace {

// The service calls of one full planning run, in order, spelled as calls() returns them: the path
// without its common prefix. Tests compare against slices, so the order matters. mid(1) is a run
// whose health is already known, and mid(0, 4) is a run that ends at the ready gate.
const QStringList kChain = {QStringLiteral("health"),     QStringLiteral("printers"),      QStringLiteral("recipes"),
                            QStringLiteral("check-ready"), QStringLiteral("scan"),         QStringLiteral("estimate-pose"),
                            QStringLiteral("plan")};

// Runs the same checks without and then with an arm. The passes can't be swapped: connectArm()
// changes the fixture's container, which outlives the page, and nothing in the loop disconnects
// the arm again. The page itself is built anew in both passes.
TEST_F(PickupPageTest, AFreshPageFetchesNothing) {
  for (const bool armConnected : {false, true}) {
    SCOPED_TRACE(armConnected ? "arm connected" : "no arm");
    // A failed ASSERT inside a helper returns from that helper alone. The wrapper ends the test
    // too, so the checks below don't run against an arm that failed to connect.
    if (armConnected) ASSERT_NO_FATAL_FAILURE(connectArm());
    open();
    // The condition is never true, so this steps the full 200 ms and its result is ignored. A
    // request sent with some delay after opening would therefore still show up in calls().
    stepUntil([] { return false; }, 200ms);
    EXPECT_TRUE(calls().isEmpty()) << calls().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(items(QStringLiteral("pickup.printer")).isEmpty());
    EXPECT_TRUE(items(QStringLiteral("pickup.recipe")).isEmpty());
    EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("等待打印机就绪"));
    EXPECT_EQ(text(QStringLiteral("pickup.stage-detail")),
              QStringLiteral("A1 样例流程：ready gate -> scan -> estimate -> pickup plan"));
    EXPECT_EQ(text(QStringLiteral("pickup.metric.stage.detail")), QStringLiteral("会话 未创建 · 未选择打印机"));
    EXPECT_EQ(text(QStringLiteral("pickup.metric.recipe.value")), QStringLiteral("未选择取件工艺"));
    EXPECT_EQ(text(QStringLiteral("pickup.metric.pose.value")), QStringLiteral("等待估计"));
    EXPECT_EQ(text(QStringLiteral("pickup.metric.plan.value")), QStringLiteral("等待规划"));
    EXPECT_FALSE(shown(QStringLiteral("pickup.banner")));
    EXPECT_FALSE(shown(QStringLiteral("pickup.ready.state")));
    EXPECT_EQ(text(QStringLiteral("pickup.chip.model")), QStringLiteral("仅场景点云"));
    // The arm's pose is the only frame a fresh page can draw.
    EXPECT_EQ(text(QStringLiteral("pickup.chip.frames")),
              armConnected ? QStringLiteral("1 个关键帧") : QStringLiteral("等待关键帧"));
    // Fatal on purpose, because the next line indexes the first frame.
    ASSERT_EQ(page->overlayFrames().size(), armConnected ? 1u : 0u);
    if (armConnected) EXPECT_EQ(page->overlayFrames()[0].label, QStringLiteral("当前末端"));
    // Planning needs a selected robot; execution a plan.
    EXPECT_EQ(enabled(QStringLiteral("pickup.one-click")), armConnected);
    EXPECT_FALSE(enabled(QStringLiteral("pickup.execute")));
    EXPECT_TRUE(enabled(QStringLiteral("pickup.check-service")));
    page.reset();
  }
}

// Follows one planning run from both ends: first the requests the peer recorded, then what the
// page made of the replies. The second run at the end shows which knowledge survives between runs.
TEST_F(PickupPageTest, OneClickPlanningRunsTheChainAgainstTheService) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open();
  step(QStringLiteral("pickup.one-click"));
  ASSERT_EQ(state().error(), std::nullopt);
  // Compares the whole list, so a repeated, additional or reordered pickup request fails here as
  // well as a missing one.
  EXPECT_EQ(calls(), kChain);

  // The requests as the service got them.
  EXPECT_EQ(lastQuery(QStringLiteral("recipes")), "printerId=" + kPrinterId.toUtf8());
  // Json equality covers the whole object: a member too many fails just like a wrong value. The
  // same holds for the scan and estimate bodies below.
  EXPECT_EQ(lastBody(QStringLiteral("check-ready")), Json({{"printerId", kPrinterId.toStdString()}, {"robotBusy", false}}));
  const Json scan = lastBody(QStringLiteral("scan"));
  // A first scan has no session yet, so sessionId is an explicit null rather than absent, and the
  // hint joins the arm's serial and the printer with an underscore. The capture port is read from
  // the simulator because it isn't a fixed number.
  EXPECT_EQ(scan, Json({{"printerId", kPrinterId.toStdString()},
                        {"recipeId", kRecipeId.toStdString()},
                        {"deviceBaseUrl", "http://127.0.0.1:" + std::to_string(vision().capturePort())},
                        {"robotBusy", false},
                        {"sessionId", nullptr},
                        {"sessionHint", (serial(0) + QStringLiteral("_") + kPrinterId).toStdString()}}));
  // The session comes out of the scan's result, and the estimate and plan requests must carry that
  // same id. The error check above comes first because this line dereferences the result.
  const QString session = state().scanResult()->sessionId;
  EXPECT_EQ(lastBody(QStringLiteral("estimate-pose")), Json({{"sessionId", session.toStdString()},
                                                             {"printerId", kPrinterId.toStdString()},
                                                             {"recipeId", kRecipeId.toStdString()},
                                                             {"cameraSource", "wrist"}}));
  const Json plan = lastBody(QStringLiteral("plan"));
  EXPECT_EQ(plan["sessionId"], session.toStdString());
  EXPECT_EQ(plan["robotBusy"], false);
  // The arm's pose as a 4 × 4 matrix, position in metres.
  const std::optional<core::Pose> pose = container.read(core::activeEndEffectorPoseProvider);
  ASSERT_TRUE(pose.has_value());
  ASSERT_EQ(plan["currentEefPose"]["matrix"].size(), 4u);
  // In a row-major 4 × 4 pose the last column holds the position, so [0][3] is x and [2][3] is z.
  // The tolerance of 1e-3 allows a millimetre between the pose sent with the plan request and the
  // one read here after the run.
  EXPECT_NEAR(plan["currentEefPose"]["matrix"][0][3].get<double>(), pose->x, 1e-3);
  EXPECT_NEAR(plan["currentEefPose"]["matrix"][2][3].get<double>(), pose->z, 1e-3);
  EXPECT_EQ(plan["currentEefPose"]["matrix"][3], Json({0.0, 0.0, 0.0, 1.0}));

  // What the page shows of it.
  EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("取件规划就绪"));
  EXPECT_EQ(text(QStringLiteral("pickup.notice")), QStringLiteral("打印板取件规划完成"));
  EXPECT_EQ(text(QStringLiteral("pickup.metric.stage.detail")),
            QStringLiteral("会话 ") + session + QStringLiteral(" · ") + kPrinterId);
  EXPECT_EQ(text(QStringLiteral("pickup.metric.recipe.value")), QStringLiteral("卡扣单件取件"));
  EXPECT_EQ(text(QStringLiteral("pickup.metric.recipe.detail")), QStringLiteral("打印件 printed_clip · cool_then_direct_pick"));
  EXPECT_EQ(text(QStringLiteral("pickup.metric.pose.value")), QStringLiteral("fitness 0.912"));
  EXPECT_EQ(text(QStringLiteral("pickup.metric.pose.detail")), QStringLiteral("rmse 0.0009 · (0.100, 0.270, 0.050)"));
  const core::PrintBedPickupPlanCandidate* candidate = state().selectedCandidate();
  ASSERT_NE(candidate, nullptr);
  EXPECT_EQ(text(QStringLiteral("pickup.metric.plan.value")), candidate->graspFrameLabel);
  EXPECT_TRUE(text(QStringLiteral("pickup.metric.plan.detail")).endsWith(QStringLiteral(" m · IK 可达")))
      << text(QStringLiteral("pickup.metric.plan.detail")).toStdString();
  EXPECT_EQ(text(QStringLiteral("pickup.selection-summary")),
            QStringLiteral("Bambu Lab X1C · 2 个观察位 · single_part_single_pick · bed clearance 0.0080 m"));
  EXPECT_EQ(text(QStringLiteral("pickup.health")), QStringLiteral("状态: ready · 打印机 1 · 工艺 1"));
  EXPECT_EQ(text(QStringLiteral("pickup.chip.model")), QStringLiteral("含打印件拟合模型"));
  // Seven frames in their order, the grasp with its ghost gripper.
  EXPECT_EQ(text(QStringLiteral("pickup.chip.frames")), QStringLiteral("7 个关键帧"));
  QStringList labels;
  for (const core::SceneFrameOverlay& frame : page->overlayFrames()) labels << frame.label;
  EXPECT_EQ(labels, (QStringList{QStringLiteral("当前末端"), QStringLiteral("打印板坐标系"), QStringLiteral("打印件坐标系"),
                                 QStringLiteral("抓取位"), QStringLiteral("夹取点"), QStringLiteral("离板抬起"),
                                 QStringLiteral("出料放置位")}));
  // Index 3 is the grasp in the label order checked just above. Its width and matrix must equal
  // those of the selected candidate, which ties the drawing to the plan the page reports.
  const core::SceneFrameOverlay& grasp = page->overlayFrames()[3];
  EXPECT_EQ(grasp.color, 0xFFA78BFAu);
  EXPECT_EQ(grasp.axisScale, 0.1);
  EXPECT_TRUE(grasp.showGhostGripper);
  EXPECT_EQ(grasp.gripperWidthMm, candidate->gripperWidthMm);
  EXPECT_EQ(grasp.poseMatrix, candidate->graspPose.matrix);

  // Planning again: the health is known, so it is not asked for.
  service.clearRequests();
  step(QStringLiteral("pickup.one-click"));
  // The records were cleared before this run, so the list holds just the second run: six calls,
  // from printers to plan.
  EXPECT_EQ(calls(), kChain.mid(1));
  EXPECT_EQ(state().error(), std::nullopt);
}

// Covers the gate in three stages: planning refused, a manual override, then planning again on the
// same page. The printer is set to cooling with a warm bed before the page opens, so the first
// readiness check already refuses.
TEST_F(PickupPageTest, APrinterThatIsNotReadyStopsPlanningUntilMarkedReady) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  service.execute(QStringLiteral("printer state cooling"));
  service.execute(QStringLiteral("printer bed 61"));
  open();
  step(QStringLiteral("pickup.one-click"));
  // The first four calls, health to check-ready. The chain ends at the refused check, so no scan
  // request follows.
  EXPECT_EQ(calls(), kChain.mid(0, 4));
  EXPECT_EQ(text(QStringLiteral("pickup.error")), QStringLiteral("Bad state: 打印机尚未就绪，请等待冷却或手动标记就绪"));
  EXPECT_TRUE(shown(QStringLiteral("pickup.error")));
  // The readiness stays shown; nothing was scanned.
  EXPECT_EQ(text(QStringLiteral("pickup.ready.state")), QStringLiteral("Not Ready"));
  EXPECT_EQ(text(QStringLiteral("pickup.ready.reasons")), QStringLiteral("printer_cooling · bed_temperature_high"));
  EXPECT_EQ(state().scanResult(), std::nullopt);
  EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("等待打印机就绪"));

  service.clearRequests();
  step(QStringLiteral("pickup.mark-ready"));
  // Marking sends a single request and needs no new catalog: the printer selected by the stopped
  // chain is still selected, which is where the printerId in the body comes from.
  EXPECT_EQ(calls(), QStringList{QStringLiteral("mark-ready")});
  EXPECT_EQ(lastBody(QStringLiteral("mark-ready")),
            Json({{"printerId", kPrinterId.toStdString()}, {"ready", true}, {"note", nullptr}, {"robotBusy", false}}));
  EXPECT_EQ(state().error(), std::nullopt);
  EXPECT_EQ(text(QStringLiteral("pickup.notice")), QStringLiteral("已人工标记打印机 ready"));
  EXPECT_EQ(text(QStringLiteral("pickup.ready.state")), QStringLiteral("Ready"));
  EXPECT_EQ(text(QStringLiteral("pickup.ready.mode")), QStringLiteral("模式 manual_override"));
  EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("等待取件规划"));

  step(QStringLiteral("pickup.one-click"));
  EXPECT_EQ(state().error(), std::nullopt);
  // The records still hold the mark-ready call from before, so this looks for the scan instead of
  // comparing the whole chain.
  EXPECT_TRUE(calls().contains(QStringLiteral("scan")));
  EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("取件规划就绪"));
}

// Two buttons meet the same missing selection in different ways. Marking shows the plain message,
// while checking shows it with the "Bad state: " prefix. The prefix also proves that the second
// press replaced the first message. Both answers come from the page, since the peer got no
// request.
TEST_F(PickupPageTest, MarkReadyWithoutAPrinterSaysSoAndSendsNothing) {
  open();
  press(QStringLiteral("pickup.mark-ready"));
  settle();
  EXPECT_EQ(text(QStringLiteral("pickup.error")), QStringLiteral("请先选择打印机"));
  step(QStringLiteral("pickup.check-ready"));
  EXPECT_EQ(text(QStringLiteral("pickup.error")), QStringLiteral("Bad state: 请先选择打印机"));
  EXPECT_TRUE(calls().isEmpty());
}

// The readiness card as "检查就绪" leaves it, for printers in several states.
TEST_F(PickupPageTest, TheReadyCardShowsReadinessModeTemperaturesAndReasons) {
  // One printer situation and the card it must produce. The commands change the simulated printer,
  // whereas the members overwrite parts of the reply, with a dot leading into a nested object.
  // Empty reasons mean that the reasons line must be hidden, not blank.
  struct Row {
    const char* name;
    QStringList commands;
    std::vector<std::pair<std::string, Json>> members;  // reply members replaced
    QString state, mode, nozzle, bed;
    std::optional<QString> reasons;
    QString notice;
  };
  // Temperatures are shown as whole degrees: 214.6 gives 215 and 59.5 gives 60. A text, a null or
  // an unreported value gives "--" without an error. The last row shows that reasons are displayed
  // whenever there are some, even when the printer is ready.
  const Row rows[] = {
      {"ready", {}, {}, "Ready", "模式 bridge", "喷嘴 32°C", "热床 28°C", std::nullopt,
       "打印机已就绪，可进入板载取件流程"},
      {"hot and printing", {"printer state printing", "printer nozzle 214.6", "printer bed 59.5"}, {},
       "Not Ready", "模式 bridge", "喷嘴 215°C", "热床 60°C",
       "printer_printing · bed_temperature_high · nozzle_temperature_high", "打印机尚未就绪"},
      {"no bridge: nothing reported", {"printer bridge off", "printer state cooling"}, {},
       "Not Ready", "模式 manual", "喷嘴 --", "热床 --", "printer_cooling", "打印机尚未就绪"},
      {"temperatures that are no numbers", {}, {{"reportedState.hotendTemperatureC", "hot"},
                                                 {"reportedState.bedTemperatureC", nullptr}},
       "Ready", "模式 bridge", "喷嘴 --", "热床 --", std::nullopt, "打印机已就绪，可进入板载取件流程"},
      {"reasons although ready", {}, {{"reasons", Json::array({"door_open", "bed_moved"})}},
       "Ready", "模式 bridge", "喷嘴 32°C", "热床 28°C", "door_open · bed_moved", "打印机已就绪，可进入板载取件流程"},
  };
  open();
  // Loading the catalogs selects a printer, which the readiness check needs. It doesn't check
  // readiness itself, so the card's state is still hidden on the next line.
  step(QStringLiteral("pickup.refresh-catalogs"));
  EXPECT_FALSE(shown(QStringLiteral("pickup.ready.state")));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The printer's state and the replaced reply members last until they are undone, so both are
    // reset before a row applies its own. Otherwise the bridge switched off in the third row would
    // leak into the fourth.
    service.execute(QStringLiteral("printer reset"));
    service.clearAllFaults();
    for (const QString& command : row.commands) service.execute(command);
    for (const auto& [member, value] : row.members) setMember(QStringLiteral("check-ready"), member, value);
    step(QStringLiteral("pickup.check-ready"));
    EXPECT_EQ(state().error(), std::nullopt);
    EXPECT_EQ(lastBody(QStringLiteral("check-ready"))["robotBusy"], false);
    EXPECT_TRUE(shown(QStringLiteral("pickup.ready.state")));
    EXPECT_EQ(text(QStringLiteral("pickup.ready.state")), row.state);
    EXPECT_EQ(text(QStringLiteral("pickup.ready.mode")), row.mode);
    EXPECT_EQ(text(QStringLiteral("pickup.ready.nozzle")), row.nozzle);
    EXPECT_EQ(text(QStringLiteral("pickup.ready.bed")), row.bed);
    EXPECT_EQ(shown(QStringLiteral("pickup.ready.reasons")), row.reasons.has_value());
    if (row.reasons) EXPECT_EQ(text(QStringLiteral("pickup.ready.reasons")), *row.reasons);
    EXPECT_EQ(text(QStringLiteral("pickup.notice")), row.notice);
  }
}

// What each action clears, from a page with every result (the action's own result aside).
TEST_F(PickupPageTest, EachActionClearsWhatDependsOnIt) {
  // The flags say which results are present. The defaulted comparison lets EXPECT_EQ take the
  // struct whole. The flags are streamed on failure because googletest would otherwise print its
  // raw bytes.
  struct Results {
    bool ready, scan, estimate, plan;
    bool operator==(const Results&) const = default;
  };
  struct Row {
    const char* name;
    std::function<void(PickupPageTest&)> act;
    Results kept;
  };
  // Results fall with what they were computed from. A new catalog or printer drops all four. A
  // recipe choice keeps the readiness, whose request names a printer but no recipe. Checks of
  // readiness or health leave the scan, estimate and plan alone.
  const Row rows[] = {
      {"catalogs refreshed", [](PickupPageTest& t) { t.step(QStringLiteral("pickup.refresh-catalogs")); },
       {false, false, false, false}},
      {"printer chosen", [](PickupPageTest& t) {
         // Index 0 is the printer already selected, so even choosing the same one again clears the
         // results. The choice starts work that keeps the page busy, hence the wait; the recipe
         // choice below has its effect at once.
         t.choose(QStringLiteral("pickup.printer"), 0);
         ASSERT_TRUE(t.stepUntil([&] { return !t.state().busy(); }, 30s));
       }, {false, false, false, false}},
      {"recipe chosen", [](PickupPageTest& t) { t.choose(QStringLiteral("pickup.recipe"), 0); },
       {true, false, false, false}},
      {"readiness checked", [](PickupPageTest& t) { t.step(QStringLiteral("pickup.check-ready")); },
       {true, true, true, true}},
      {"readiness marked", [](PickupPageTest& t) { t.step(QStringLiteral("pickup.mark-ready")); },
       {true, true, true, true}},
      {"health checked", [](PickupPageTest& t) { t.step(QStringLiteral("pickup.check-service")); },
       {true, true, true, true}},
  };
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Plans afresh for the row, since the row before may have cleared results. The ASSERT that
    // follows makes sure there was something to lose.
    step(QStringLiteral("pickup.one-click"));
    ASSERT_NE(state().planResult(), std::nullopt);
    row.act(*this);
    const Results kept{state().readyCheck().has_value(), state().scanResult().has_value(),
                       state().poseEstimate().has_value(), state().planResult().has_value()};
    EXPECT_EQ(kept, row.kept) << kept.ready << kept.scan << kept.estimate << kept.plan;
    EXPECT_EQ(state().error(), std::nullopt);
    // A printer or recipe choice keeps a selection: the printer's first recipe after a printer.
    EXPECT_EQ(state().selectedPrinterId(), kPrinterId);
    EXPECT_EQ(state().selectedRecipeId(), kRecipeId);
    EXPECT_EQ(current(QStringLiteral("pickup.recipe")), QStringLiteral("卡扣单件取件"));
  }
}

// Walks one page through catalogs that change under its selection: the printer replaced, then no
// printers, then a recipe without a name. The replies are altered by faults that stay in force
// until cleared, so their order matters.
TEST_F(PickupPageTest, ARefreshedCatalogFallsBackToTheFirstPrinterOrToAllRecipes) {
  open();
  step(QStringLiteral("pickup.refresh-catalogs"));
  EXPECT_EQ(items(QStringLiteral("pickup.printer")), QStringList{kPrinterId});
  EXPECT_EQ(current(QStringLiteral("pickup.printer")), kPrinterId);
  EXPECT_EQ(items(QStringLiteral("pickup.recipe")), QStringList{QStringLiteral("卡扣单件取件")});
  EXPECT_EQ(text(QStringLiteral("pickup.notice")), QStringLiteral("打印机与工艺已刷新"));

  // The selected printer is gone: the first one offered is selected, and its recipes asked for.
  setMember(QStringLiteral("printers"), "printers.printerId", "a1_station_02");
  step(QStringLiteral("pickup.refresh-catalogs"));
  EXPECT_EQ(state().selectedPrinterId(), QStringLiteral("a1_station_02"));
  EXPECT_EQ(current(QStringLiteral("pickup.printer")), QStringLiteral("a1_station_02"));
  // The recipes are requested for the fallback printer, not the one that vanished. The peer offers
  // none for it, so the old recipe selection must go as well instead of lingering beside an empty
  // list.
  EXPECT_EQ(lastQuery(QStringLiteral("recipes")), "printerId=a1_station_02");
  EXPECT_EQ(state().selectedRecipeId(), std::nullopt);
  EXPECT_TRUE(items(QStringLiteral("pickup.recipe")).isEmpty());

  // No printer at all: none selected, and every recipe loaded.
  service.clearAllFaults();
  // Replaces the whole array, where the fault before renamed the printer inside it. That earlier
  // fault had to be cleared first because it would still apply.
  setMember(QStringLiteral("printers"), "printers", Json::array());
  step(QStringLiteral("pickup.refresh-catalogs"));
  EXPECT_EQ(state().selectedPrinterId(), std::nullopt);
  EXPECT_EQ(lastQuery(QStringLiteral("recipes")), "");
  EXPECT_EQ(state().selectedRecipeId(), kRecipeId);
  EXPECT_EQ(text(QStringLiteral("pickup.metric.stage.detail")), QStringLiteral("会话 未创建 · 未选择打印机"));
  // Without a printer, its name and the count of observation poses drop out of the summary, and
  // the recipe's parts move up without a leading separator.
  EXPECT_EQ(text(QStringLiteral("pickup.selection-summary")),
            QStringLiteral("single_part_single_pick · bed clearance 0.0080 m"));

  // A recipe with an empty display name is an empty item.
  setMember(QStringLiteral("recipes"), "recipes.displayName", "");
  step(QStringLiteral("pickup.refresh-catalogs"));
  EXPECT_EQ(items(QStringLiteral("pickup.recipe")), QStringList{QString()});
}

// Replaces the arm at a known point of the chain: after the ready gate and before the scan
// request. The slow capture start holds that window open for three simulated seconds.
TEST_F(PickupPageTest, AnArmReplacedMidChainStopsItSilentlyAndClearsTheResults) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open();
  // The capture runtime takes its time to start: the chain waits in the scan.
  vision().setStartupTime(3s);
  press(QStringLiteral("pickup.one-click"));
  ASSERT_TRUE(stepUntil([&] { return state().readyCheck().has_value(); }, 20s));
  EXPECT_TRUE(state().busy());

  // The operator connects and selects another arm.
  connect(1);
  // These checks run before any further stepping, so the results must be cleared by the change of
  // arm itself, not by the old chain when it winds up. That chain may stay busy a while longer,
  // which is why the wait comes after them.
  EXPECT_EQ(state().armTask(), nullptr);
  EXPECT_EQ(state().readyCheck(), std::nullopt);
  EXPECT_EQ(state().notice(), std::nullopt);
  ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, 30s));
  EXPECT_EQ(state().error(), std::nullopt);
  EXPECT_FALSE(shown(QStringLiteral("pickup.banner")));
  EXPECT_FALSE(calls().contains(QStringLiteral("scan")));
  EXPECT_EQ(state().scanResult(), std::nullopt);
  EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("等待打印机就绪"));
}

// Plans first, so that the page has a robot, a printer, a recipe and a plan. The controls are then
// disabled because of the running action and not for lack of a selection or plan.
TEST_F(PickupPageTest, WhileBusyOnlyTheBackButtonIsEnabled) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open();
  step(QStringLiteral("pickup.one-click"));
  PathFault stall;
  stall.kind = PathFault::Kind::stallHead;
  service.addFault(kApi + QStringLiteral("health"), stall);
  press(QStringLiteral("pickup.check-service"));
  // step() would wait for the action to end, but the stalled reply keeps it running. settle() just
  // lets the page show its busy state.
  settle();
  ASSERT_TRUE(state().busy());
  for (const char* key : {"pickup.check-service", "pickup.refresh-catalogs", "pickup.printer", "pickup.recipe",
                          "pickup.check-ready", "pickup.mark-ready", "pickup.one-click", "pickup.execute"}) {
    EXPECT_FALSE(enabled(QString::fromLatin1(key))) << key;
  }
  EXPECT_TRUE(enabled(QStringLiteral("pickup.back")));
  EXPECT_EQ(text(QStringLiteral("pickup.stage-detail")), QStringLiteral("正在检查打印板取件服务..."));
  EXPECT_EQ(text(QStringLiteral("pickup.workflow-busy")), QStringLiteral("正在检查打印板取件服务..."));
  EXPECT_TRUE(shown(QStringLiteral("pickup.workflow-busy")));
  // The notice of the last action stays while this one runs.
  EXPECT_EQ(text(QStringLiteral("pickup.notice")), QStringLiteral("打印板取件规划完成"));
  // A second press does nothing.
  service.clearRequests();
  // The button is disabled, so a click would prove nothing about the action behind it. Calling the
  // action directly checks that it refuses by itself while another one runs. The records were
  // cleared because they held the stalled health request.
  platform::detach(state()._runOneClickPlanning());
  settle();
  EXPECT_TRUE(calls().isEmpty());
}

TEST_F(PickupPageTest, LayoutsFollowTheWidthAndKeepTheState) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open(false, QSize(1400, 1600));
  step(QStringLiteral("pickup.one-click"));
  // A copy, not a reference, so that the frames after each resize are compared with those from
  // before the first one.
  const std::vector<core::SceneFrameOverlay> frames = page->overlayFrames();
  struct Row {
    int width;
    bool wide;
    int perRow;
    int sceneHeight;
  };
  // The layout and the cards per row change at different widths: at 1000 the page is already
  // narrow but still has two cards in a row, and at 560 it has one. The last row goes back to 1300
  // to show that the wide layout returns.
  const Row rows[] = {{1400, true, 2, 500}, {1000, false, 2, 400}, {560, false, 1, 340}, {1300, true, 2, 500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    page->resize(row.width, 1600);
    settle();
    EXPECT_EQ(page->wideLayout(), row.wide);
    EXPECT_EQ(page->summaryCardsPerRow(), row.perRow);
    EXPECT_EQ(widget(QStringLiteral("pickup.scene"))->height(), row.sceneHeight);
    QWidget* stage = widget(QStringLiteral("pickup.metric.stage"));
    QWidget* recipe = widget(QStringLiteral("pickup.metric.recipe"));
    EXPECT_EQ(stage->y() == recipe->y(), row.perRow == 2);
    // Wide: the controls beside the summary; narrow: below the 3D view.
    QWidget* service = widget(QStringLiteral("pickup.card.service"));
    QWidget* scene = widget(QStringLiteral("pickup.card.scene"));
    // Both positions are mapped to the page because y() and x() are relative to a widget's own
    // parent, and the cards need not share one.
    const QPoint serviceAt = service->mapTo(page.get(), QPoint());
    const QPoint sceneAt = scene->mapTo(page.get(), QPoint());
    EXPECT_EQ(serviceAt.x() < sceneAt.x(), row.wide);
    EXPECT_EQ(serviceAt.y() > sceneAt.y(), !row.wide);
    // The state is the same.
    EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("取件规划就绪"));
    EXPECT_EQ(current(QStringLiteral("pickup.printer")), kPrinterId);
    EXPECT_EQ(text(QStringLiteral("pickup.notice")), QStringLiteral("打印板取件规划完成"));
    EXPECT_EQ(page->overlayFrames(), frames);
  }
}

TEST_F(PickupPageTest, ThePointerOverTheSceneKeepsTheBodyFromScrolling) {
  open(false, QSize(700, 700));
  auto* list = byKey<QScrollArea>(page.get(), QStringLiteral("pickup.list"));
  // The body must be taller than the window. Without a scroll range the bar would stay at 0
  // whatever the pointer does, and the first wheel check would pass for the wrong reason.
  ASSERT_GT(list->verticalScrollBar()->maximum(), 0);
  // Sends the wheel straight to the list's viewport. An angle delta of -240 is two notches of 120,
  // towards the end of the list. The same turn is used with the pointer inside and outside the
  // scene, so only the pointer's place differs.
  const auto wheel = [&] {
    QWheelEvent event(QPointF(20, 20), list->viewport()->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(list->viewport(), &event);
  };
  QEvent enter(QEvent::Enter);
  QCoreApplication::sendEvent(widget(QStringLiteral("pickup.scene")), &enter);
  EXPECT_TRUE(state().pointerInScene());
  EXPECT_FALSE(page->listScrolls());
  wheel();
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(widget(QStringLiteral("pickup.scene")), &leave);
  EXPECT_FALSE(state().pointerInScene());
  wheel();
  EXPECT_GT(list->verticalScrollBar()->value(), 0);
}


// Leaving the page while the chain waits: the page goes, and the chain stops at its next step
// without touching it.
TEST_F(PickupPageTest, LeavingThePageMidChainStopsTheChain) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  QWidget host;
  host.resize(1300, 1000);
  auto* navigator = new PageNavigator(&host);
  navigator->setGeometry(QRect(0, 0, 1300, 1000));
  navigator->setRoot(new QWidget());
  open();
  // Ownership passes from the fixture to the navigator; keeping the unique_ptr would delete the
  // page twice. The QPointer turns null when the page is destroyed. From here on page is empty, so
  // the fixture's press() and state() can't be used and the test goes through pushed.
  QPointer<PrintBedPickupScreen> pushed = page.release();
  navigator->push(pushed);
  host.show();
  // The capture runtime takes its time to start: the chain waits in the scan.
  vision().setStartupTime(3s);
  click(byKey(pushed.data(), QStringLiteral("pickup.one-click")));
  ASSERT_TRUE(stepUntil([&] { return pushed->state().readyCheck().has_value(); }, 20s));
  ASSERT_TRUE(pushed->state().busy());

  navigator->removeRoute(pushed);
  ASSERT_TRUE(stepUntil(
      [&] {
        // A widget released with deleteLater() goes when its DeferredDelete event is delivered,
        // and plain event processing may hold that event back. Sending it explicitly lets the wait
        // see the page's destruction.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return pushed.isNull();
      },
      2s));
  // Steps well past the three-second capture start. A chain that was still alive would have sent
  // its scan request by then, so its absence means the chain stopped and isn't merely waiting.
  stepUntil([] { return false; }, 6s);
  EXPECT_FALSE(calls().contains(QStringLiteral("scan"))) << calls().join(QLatin1Char(',')).toStdString();
  EXPECT_FALSE(calls().contains(QStringLiteral("estimate-pose")));
}

// The page asks the workstation service at the address the application gives it.
TEST(PickupPageService, ThePageUsesTheWorkstationServiceAddress) {
  grasp_service_sim::GraspServiceSim peer(loopbackService());
  QString error;
  ASSERT_TRUE(peer.start(&error)) << error.toStdString();
  grasp_service_sim::installWorkstationPaths(peer);
  platform::ProviderContainer container({core::workstationServiceBaseUrlProvider.overrideWithValue(peer.baseUrl())});
  {
    // The inner scope destroys the page before the container it was built on is disposed.
    PrintBedPickupScreen page(container, nullptr, false);
    click(byKey(&page, QStringLiteral("pickup.refresh-catalogs")));
    ASSERT_TRUE(testing_support::waitUntil([&] { return !page.state().busy(); }));
    EXPECT_EQ(page.state().error(), std::nullopt);
    EXPECT_EQ(page.state().selectedPrinterId(), kPrinterId);
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(peer.requests().front().path, kApi + QStringLiteral("printers"));
  }
  testing_support::runTask(container.disposeAsync());
}

// However fast the arm's pose changes, the 3D view's frames are rebuilt once for the next frame,
// with the newest pose.
TEST_F(PickupPageTest, TheFramesFollowTheArmsPoseOncePerFrame) {
  open();
  // Opening the page has already built the frames, so the test counts from here and not from zero.
  const int before = page->overlayBuilds();
  for (int i = 0; i < 50; ++i) {
    core::Pose pose;
    pose.x = 0.1 + i * 0.001;
    pose.z = 0.3;
    container.notifier(core::endEffectorPoseProvider).set(pose);
  }
  // Nothing has been stepped since the 50 changes: they have marked a rebuild as pending without
  // building anything. Building on each change would raise the count by 50 here.
  EXPECT_EQ(page->overlayBuilds(), before);
  EXPECT_TRUE(page->overlayRebuildPending());
  ASSERT_TRUE(stepUntil([&] { return !page->overlayRebuildPending(); }, 2s));
  EXPECT_EQ(page->overlayBuilds(), before + 1);
  ASSERT_EQ(page->overlayFrames().size(), 1u);
  // The last pose wins: i = 49 gives x = 0.1 + 49 × 0.001 = 0.149, found in the matrix's position
  // column. A rebuild that used the pose from when it was scheduled would show 0.1.
  EXPECT_DOUBLE_EQ((*page->overlayFrames()[0].poseMatrix)[0][3], 0.149);
  EXPECT_EQ(text(QStringLiteral("pickup.chip.frames")), QStringLiteral("1 个关键帧"));
}

}  // namespace
}  // namespace pickup_page
