// The print-bed pickup client against the workstation service peer over loopback: addresses,
// request bodies byte for byte, the simulated printer's readiness, a plan the simulated arm
// reaches and an execute the printer may refuse, and the readers' rules on bent replies.

#include "core/services/workstation/print_bed_pickup_service.h"

#include "core/communication/io_errors.h"
#include "core/services/workstation/workstation_http.h"
#include "platform/text/errors.h"
#include "tests/core/workstation_service/workstation_service_fixture.h"

namespace core {
namespace {

using testing_support::failureText;
using testing_support::reachable;
using testing_support::runTask;

const QString kPrinter = QStringLiteral("x1c_station_01");
const QString kRecipe = QStringLiteral("clip_single_pick");
const PoseMatrix kPickupEef{{1.0, 0.0, 0.0, 0.25}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.3}, {0.0, 0.0, 0.0, 1.0}};

class PrintBedPickupServiceTest : public testing_support::WorkstationServiceTest {
 protected:
  // A plate scan as the scan path leaves it.
  QString seedPlateScan() {
    grasp_service_sim::SimSession& session = sim->createSession("SN-TEST_" + kPrinter.toStdString());
    session.captureCount = 3;
    session.scenePath = session.directory + QStringLiteral("/plate_scene.ply");
    session.extra["pickup"] = {{"printerId", kPrinter.toStdString()}, {"recipeId", kRecipe.toStdString()}};
    return QString::fromStdString(session.id);
  }

  void printer(const QString& command) {
    const QString answer = sim->execute(QStringLiteral("printer ") + command);
    ASSERT_FALSE(answer.startsWith(QLatin1String("error"))) << answer.toStdString();
  }

  PrintBedPickupService service{directClient()};
};

TEST_F(PrintBedPickupServiceTest, AnInvalidAddressFailsEveryOperationBeforeAnythingIsSent) {
  for (const char* base : {"127.0.0.1:8893", "file:///tmp", "http://u@127.0.0.1:8893", "http://127.0.0.1:8893/?",
                           "http://127.0.0.1:8893/#x", " "}) {
    SCOPED_TRACE(base);
    const QString b = QString::fromUtf8(base);
    for (const QString& outcome : {failureText(service.fetchHealth(b)), failureText(service.listPrinters(b)),
                                   failureText(service.listRecipes(b, kPrinter)),
                                   failureText(service.checkReady(b, kPrinter, false)),
                                   failureText(service.markReady(b, kPrinter, false)),
                                   failureText(service.estimatePose(b, QStringLiteral("s"), kPrinter, kRecipe)),
                                   failureText(service.plan(b, QStringLiteral("s"), kPrinter, kRecipe, false, kPickupEef)),
                                   failureText(service.execute(b, QStringLiteral("s"), kPrinter, kRecipe, false))}) {
      EXPECT_EQ(outcome, QStringLiteral("打印板取件服务地址无效"));
    }
  }
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(PrintBedPickupServiceTest, HealthAndCatalogs) {
  const PrintBedPickupHealth health = runTask(service.fetchHealth(baseUrl() + QStringLiteral("/")));
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.printerCount, 1);
  EXPECT_EQ(health.recipeCount, 1);
  EXPECT_EQ(sim->requests().back().path, "/api/print-bed-pickup/health");

  const PrintBedPickupPrintersCatalog printers = runTask(service.listPrinters(baseUrl()));
  ASSERT_EQ(printers.printers.size(), 1u);
  EXPECT_EQ(printers.printers[0].printerId, kPrinter);
  EXPECT_EQ(printers.printers[0].observationPoses.size(), 2u);
  EXPECT_EQ(printers.printers[0].buildPlateFrameAtPickupInBase.matrix.size(), 4u);

  struct Case {
    std::optional<QString> printerId;
    const char* query;
    std::size_t recipes;
  } cases[] = {
      {std::nullopt, "", 1},
      {kPrinter, "printerId=x1c_station_01", 1},
      {QStringLiteral("其他 打印机"), "printerId=%E5%85%B6%E4%BB%96%20%E6%89%93%E5%8D%B0%E6%9C%BA", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    sim->clearRequests();
    const PrintBedPickupRecipesCatalog recipes = runTask(service.listRecipes(baseUrl(), c.printerId));
    EXPECT_EQ(recipes.recipes.size(), c.recipes);
    ASSERT_EQ(sim->requests().size(), 1u);
    EXPECT_EQ(sim->requests()[0].query.toStdString(), c.query);
  }
  const PrintBedPickupRecipe recipe = runTask(service.listRecipes(baseUrl(), kPrinter)).recipes.at(0);
  EXPECT_EQ(recipe.partId, "printed_clip");
  EXPECT_DOUBLE_EQ(recipe.bedClearanceMm, 8.0);
  EXPECT_TRUE(recipe.requirePickupReady);
}

TEST_F(PrintBedPickupServiceTest, ThePrintersReadinessFollowsItsState) {
  const PrintBedPickupReadyCheck idle = runTask(service.checkReady(baseUrl(), kPrinter, false));
  EXPECT_TRUE(idle.ready);
  EXPECT_EQ(idle.mode, "bridge");
  EXPECT_TRUE(idle.reasons.isEmpty());

  printer(QStringLiteral("state printing"));
  printer(QStringLiteral("bed 60"));
  const PrintBedPickupReadyCheck busy = runTask(service.checkReady(baseUrl(), kPrinter, true));
  EXPECT_FALSE(busy.ready);
  EXPECT_EQ(busy.reasons, (QStringList{"printer_printing", "bed_temperature_high", "robot_busy"}));
  EXPECT_EQ(busy.reportedState.at("bedTempC"), 60.0);
  EXPECT_EQ(busy.workflowState, "printing");

  // Without the bridge nothing is reported and the mode is manual; marking makes it ready.
  printer(QStringLiteral("bridge off"));
  const PrintBedPickupReadyCheck manual = runTask(service.checkReady(baseUrl(), kPrinter, false));
  EXPECT_EQ(manual.mode, "manual");
  EXPECT_TRUE(manual.reportedState.empty());
  const PrintBedPickupReadyCheck marked = runTask(service.markReady(baseUrl(), kPrinter, false));
  EXPECT_TRUE(marked.ready);
  EXPECT_TRUE(marked.manualOverride.has_value());
  EXPECT_TRUE(runTask(service.checkReady(baseUrl(), kPrinter, false)).ready);

  const auto checks = requestsTo(QStringLiteral("/api/print-bed-pickup/check-ready"));
  const auto marks = requestsTo(QStringLiteral("/api/print-bed-pickup/mark-ready"));
  ASSERT_EQ(checks.size(), 4u);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(checks[1].body.toStdString(), R"({"printerId":"x1c_station_01","robotBusy":true})");
  EXPECT_EQ(marks[0].body.toStdString(), R"({"printerId":"x1c_station_01","ready":true,"note":null,"robotBusy":false})");
  EXPECT_EQ(marks[0].header("Content-Type"), "application/json");
}

TEST_F(PrintBedPickupServiceTest, AScanGoesOnToAPlanTheArmReachesAndAnExecute) {
  const QString session = seedPlateScan();
  const PrintBedPickupPoseEstimateResult estimate = runTask(service.estimatePose(baseUrl(), session, kPrinter, kRecipe));
  EXPECT_EQ(estimate.sessionId, session);
  EXPECT_TRUE(estimate.coarsePoseProviderReady);
  EXPECT_EQ(estimate.part.partId, "printed_clip");
  EXPECT_EQ(estimate.objectPose.matrix.size(), 4u);

  const PrintBedPickupPlanResult plan = runTask(service.plan(baseUrl(), estimate.sessionId, kPrinter, kRecipe, false, kPickupEef));
  EXPECT_TRUE(plan.printerReady);
  EXPECT_TRUE(plan.readyCheck.ready);
  EXPECT_DOUBLE_EQ(plan.recipe.bedClearanceMm, 8.0);
  ASSERT_TRUE(plan.selectedPlan.has_value());
  const PrintBedPickupPlanCandidate& selected = *plan.selectedPlan;
  for (const AssemblyPoseInfo* pose : {&selected.pregraspPose, &selected.graspPose, &selected.initialLiftPose,
                                       &selected.clearPrinterPose, &selected.outfeedPreplacePose,
                                       &selected.outfeedPlacePose, &selected.retreatPose}) {
    EXPECT_TRUE(reachable(*pose));
  }
  const PrintBedPickupPlanCandidate executed = runTask(service.execute(baseUrl(), plan.sessionId, kPrinter, kRecipe, false));
  EXPECT_EQ(executed.graspPose, selected.graspPose);
  EXPECT_EQ(executed.graspFrameLabel, selected.graspFrameLabel);

  // The printer refuses; then, printing again, the plan has no candidate and execute names why.
  printer(QStringLiteral("refuse-execute on"));
  EXPECT_EQ(failureText(service.execute(baseUrl(), plan.sessionId, kPrinter, kRecipe, false)),
            QStringLiteral("打印机拒绝了取件执行"));
  printer(QStringLiteral("refuse-execute off"));
  printer(QStringLiteral("state printing"));
  const PrintBedPickupPlanResult blocked = runTask(service.plan(baseUrl(), estimate.sessionId, kPrinter, kRecipe, false, std::nullopt));
  EXPECT_FALSE(blocked.printerReady);
  EXPECT_FALSE(blocked.selectedPlan.has_value());
  EXPECT_EQ(failureText(service.execute(baseUrl(), plan.sessionId, kPrinter, kRecipe, false)),
            QStringLiteral("没有可执行的取件规划"));

  const auto estimates = requestsTo(QStringLiteral("/api/print-bed-pickup/estimate-pose"));
  const auto plans = requestsTo(QStringLiteral("/api/print-bed-pickup/plan"));
  const auto executes = requestsTo(QStringLiteral("/api/print-bed-pickup/execute"));
  const std::string ids = R"({"sessionId":")" + session.toStdString() + R"(","printerId":"x1c_station_01","recipeId":"clip_single_pick")";
  EXPECT_EQ(estimates[0].body.toStdString(), ids + R"(,"cameraSource":"wrist"})");
  EXPECT_EQ(plans[0].body.toStdString(),
            ids + R"(,"robotBusy":false,"currentEefPose":{"matrix":[[1.0,0.0,0.0,0.25],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.3],[0.0,0.0,0.0,1.0]]}})");
  EXPECT_EQ(plans[1].body.toStdString(), ids + R"(,"robotBusy":false})");
  EXPECT_EQ(executes[0].body.toStdString(), ids + R"(,"robotBusy":false})");
}

TEST_F(PrintBedPickupServiceTest, RepliesTheReadersRefuseOrBend) {
  const QString session = seedPlateScan();
  runTask(service.estimatePose(baseUrl(), session, kPrinter, kRecipe));
  runTask(service.plan(baseUrl(), session, kPrinter, kRecipe, false, kPickupEef));
  const QString plan = QStringLiteral("/api/print-bed-pickup/plan");
  const QString execute = QStringLiteral("/api/print-bed-pickup/execute");
  const auto fetchPlan = [&] { return runTask(service.plan(baseUrl(), session, kPrinter, kRecipe, false, kPickupEef)); };
  const auto fetchExecute = [&] { return runTask(service.execute(baseUrl(), session, kPrinter, kRecipe, false)); };
  const QString estimate = QStringLiteral("/api/print-bed-pickup/estimate-pose");
  const auto fetchEstimate = [&] { return runTask(service.estimatePose(baseUrl(), session, kPrinter, kRecipe)); };
  const auto failsWith = [](auto fetch, const char* message) {
    return [fetch, message] {
      try {
        fetch();
        ADD_FAILURE() << "read without failure";
      } catch (const platform::FormatException& error) {
        EXPECT_STREQ(error.what(), message);
      }
    };
  };
  struct Case {
    const char* name;
    QString path;
    std::vector<const char*> faults;
    std::function<void()> check;
  } cases[] = {
      {"execute without selected plan", execute, {"missing selectedPlan"}, failsWith(fetchExecute, "缺少或非法字段: symmetryDeg")},
      {"execute with a null selected plan", execute, {"set selectedPlan null"}, failsWith(fetchExecute, "缺少或非法字段: symmetryDeg")},
      {"execute with a selected plan of another kind", execute, {"set selectedPlan 1"},
       [&] { EXPECT_THROW(fetchExecute(), platform::TypeError); }},
      {"recipe without clearance", plan, {"missing recipe.bedClearanceMm"}, failsWith(fetchPlan, "缺少或非法字段: bedClearanceMm")},
      {"no recipe", plan, {"missing recipe"}, failsWith(fetchPlan, "缺少或非法字段: bedClearanceMm")},
      {"no printer", plan, {"missing printer"}, [&] { EXPECT_TRUE(fetchPlan().printer.printerId.isEmpty()); }},
      {"no ready check", plan, {"missing readyCheck"},
       [&] {
         const PrintBedPickupPlanResult p = fetchPlan();
         EXPECT_FALSE(p.readyCheck.ready);
         EXPECT_EQ(p.readyCheck.mode, "manual");
         EXPECT_TRUE(p.readyCheck.reasons.isEmpty());
         EXPECT_TRUE(p.selectedPlan.has_value());
       }},
      {"recipe defaults", plan, {"missing recipe.layoutMode", "missing recipe.detachMode", "missing recipe.requirePickupReady"},
       [&] {
         const PrintBedPickupPlanResult p = fetchPlan();
         EXPECT_EQ(p.recipe.layoutMode, "single_part_single_pick");
         EXPECT_EQ(p.recipe.detachMode, "cool_then_direct_pick");
         EXPECT_TRUE(p.recipe.requirePickupReady);
       }},
      {"observation poses with a number", plan, {"set printer.observationPoses [{\"name\":\"a\"},2,{\"name\":\"b\"}]"},
       [&] { EXPECT_EQ(fetchPlan().printer.observationPoses.size(), 2u); }},
      // A pose the arm is sent to must hold numbers where the move is built from.
      {"selected plan without outfeed pose", plan, {"missing selectedPlan.outfeedPlacePose"},
       failsWith(fetchPlan, "缺少或非法字段: outfeedPlacePose")},
      {"a lift pose entry null", plan,
       {"set selectedPlan.initialLiftPose.matrix [[1,0,0,0.3],[0,1,0,null],[0,0,1,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: initialLiftPose")},
      {"a clearing pose entry not a number", plan,
       {"set selectedPlan.clearPrinterPose.matrix [[\"n/a\",0,0,0.3],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: clearPrinterPose")},
      {"an outfeed rotation of zeros", plan,
       {"set selectedPlan.outfeedPlacePose.matrix [[0,0,0,0.3],[0,0,0,0],[0,0,0,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: outfeedPlacePose")},
      {"an execute reply whose grasp rotation is scaled", execute,
       {"set selectedPlan.graspPose.matrix [[2,0,0,0.3],[0,2,0,0],[0,0,2,0.2],[0,0,0,1]]"},
       failsWith(fetchExecute, "缺少或非法字段: graspPose")},
      // An alternative without usable poses is itself unusable; the reply stands on its selected plan.
      {"an alternative whose grasp pose holds a flag", plan,
       {"set alternativePlans.graspPose.matrix [[1,0,0,0.3],[0,1,0,0],[0,0,1,true],[0,0,0,1]]"},
       [&] {
         const PrintBedPickupPlanResult p = fetchPlan();
         ASSERT_TRUE(p.selectedPlan.has_value());
         EXPECT_EQ(p.selectedPlan->unusablePose, std::nullopt);
         ASSERT_FALSE(p.alternativePlans.empty());
         for (const PrintBedPickupPlanCandidate& alternative : p.alternativePlans) {
           EXPECT_EQ(alternative.unusablePose, QStringLiteral("graspPose"));
         }
       }},
      {"a rejected alternative that carries no poses", plan,
       {"set alternativePlans [{\"graspFrameLabel\":\"侧向\",\"symmetryDeg\":0,\"accepted\":false,\"score\":0,"
        "\"ikReachable\":false,\"gripperWidthMm\":40}]"},
       [&] {
         const PrintBedPickupPlanResult p = fetchPlan();
         ASSERT_TRUE(p.selectedPlan.has_value());
         ASSERT_EQ(p.alternativePlans.size(), 1u);
         EXPECT_EQ(p.alternativePlans[0].unusablePose, QStringLiteral("pregraspPose"));
       }},
      // The estimated pose is read as a pose the arm is sent to, with a translation of three numbers.
      {"an estimate whose translation holds no numbers", estimate, {"set objectPose.translationXyz [null,\"n/a\",true]"},
       failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"an estimate without its pose", estimate, {"missing objectPose"}, failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"an execute reply whose retreat pose lacks an entry", execute,
       {"set selectedPlan.retreatPose.matrix [[1,0,0,0.3],[0,1,0,0],[0,0,1],[0,0,0,1]]"},
       failsWith(fetchExecute, "缺少或非法字段: retreatPose")},
      {"all numbers as text", plan, {"text-numbers"},
       [&] {
         const PrintBedPickupPlanResult p = fetchPlan();
         ASSERT_TRUE(p.selectedPlan.has_value());
         EXPECT_EQ(p.selectedPlan->graspPose.matrix.size(), 4u);
         EXPECT_DOUBLE_EQ(p.recipe.bedClearanceMm, 8.0);
       }},
      {"a service failure without body", plan, {"status 503 --no-body"},
       [&] { EXPECT_EQ(failureText(service.plan(baseUrl(), session, kPrinter, kRecipe, false, kPickupEef)),
                       QStringLiteral("打印板取件服务请求失败: HTTP 503")); }},
      {"a service failure with message", plan, {"status 409 打印机门未关闭"},
       [&] { EXPECT_EQ(failureText(service.plan(baseUrl(), session, kPrinter, kRecipe, false, kPickupEef)),
                       QStringLiteral("打印机门未关闭")); }},
      {"a list", plan, {"list"},
       [&] { EXPECT_EQ(failureText(service.plan(baseUrl(), session, kPrinter, kRecipe, false, kPickupEef)),
                       QStringLiteral("打印板取件服务返回了非法响应")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clearAllFaults();
    for (const char* f : c.faults) fault(c.path, QString::fromUtf8(f));
    c.check();
  }

  // An empty ready check: not ready, mode "manual", nothing reported, no reasons.
  sim->clearAllFaults();
  fault(QStringLiteral("/api/print-bed-pickup/check-ready"), QStringLiteral("set . {}"));
  const PrintBedPickupReadyCheck empty = runTask(service.checkReady(baseUrl(), kPrinter, false));
  EXPECT_FALSE(empty.ready);
  EXPECT_EQ(empty.mode, "manual");
  EXPECT_TRUE(empty.reportedState.empty());
  EXPECT_TRUE(empty.reasons.isEmpty());
}

}  // namespace
}  // namespace core
