// The firmware updates as the rest of the program knows them: the gate a way out closes, what the
// exit's question and its last entry say of a run at each step, the one log entry of each run, and
// the controller work registry's end of a run.

#include "core/services/maintenance/firmware_update_activity.h"

#include "core/services/app/app_log_service.h"
#include "core/services/controller_work_registry.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;

FirmwareUpdateTarget armSim() {
  return FirmwareUpdateTarget{QStringLiteral("arm-sim"), QStringLiteral("rdk-5a3c9e0f12b4d678"), QStringLiteral("192.168.8.20"),
                              {}, {}, false};
}

class FirmwareUpdateActivityTest : public ::testing::Test {
 protected:
  std::vector<AppLogEntry> updateEntries() const {
    std::vector<AppLogEntry> out;
    for (const AppLogEntry& e : log->entries()) {
      if (e.category == QStringLiteral("firmware_update")) out.push_back(e);
    }
    return out;
  }
  // A run at `step`, confirmed by the operator (its versions known).
  std::shared_ptr<FirmwareUpdateRun> runAt(FirmwareUpdateStep step) {
    auto run = activity->begin(armSim());
    run->setVersions(QStringLiteral("2.0.9"), QStringLiteral("2.1.0"), false);
    run->enter(step);
    return run;
  }

  std::shared_ptr<AppLogService> log = std::make_shared<AppLogService>();
  std::shared_ptr<ControllerWorkRegistry> registry = ControllerWorkRegistry::create();
  std::shared_ptr<FirmwareUpdateActivity> activity = FirmwareUpdateActivity::create(log, registry);
};

// Quitting during the download: the question says what quitting does; once it began no step
// starts, the step in flight is cut once, and the run's entry and the exit's last entry both name
// the step and what it means for the controller.
TEST_F(FirmwareUpdateActivityTest, AWayOutClosesTheGateAndNamesTheStep) {
  auto run = runAt(FirmwareUpdateStep::download);
  int aborts = 0;
  run->setAbort([&] { ++aborts; });
  EXPECT_EQ(activity->exitNote(),
            QStringLiteral("控制器 arm-sim 的固件升级正在进行（下载升级包）。确定关闭将停止升级：不再上传或应用升级包，控制器仍运行 2.0.9。"));

  activity->halt(QStringLiteral("窗口关闭"));
  activity->halt(QStringLiteral("终止信号 SIGTERM"));  // a later way changes nothing
  EXPECT_EQ(aborts, 1);
  EXPECT_TRUE(run->halted());
  try {
    run->enter(FirmwareUpdateStep::upload);
    ADD_FAILURE() << "the upload started";
  } catch (const FirmwareUpdateHalted& halted) {
    EXPECT_EQ(halted.step(), FirmwareUpdateStep::upload);
    EXPECT_STREQ(halted.what(), "程序正在退出，固件升级已停止，未开始上传升级包");
  }
  EXPECT_EQ(run->step(), FirmwareUpdateStep::download);
  EXPECT_EQ(activity->exitNote(), std::nullopt);  // stopped already

  run->stopped();
  run->failed(QStringLiteral("a second end"));  // ignored
  const std::vector<AppLogEntry> entries = updateEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, AppLogLevel::warning);
  EXPECT_EQ(entries[0].message, QStringLiteral("固件升级因程序退出而停止：控制器 arm-sim（2.0.9 → 2.1.0）停在下载升级包："
                                               "升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务已停止"));
  EXPECT_EQ(textMapValue(entries[0].details, QStringLiteral("way")), QStringLiteral("窗口关闭"));
  EXPECT_EQ(textMapValue(entries[0].details, QStringLiteral("controller_id")), QStringLiteral("rdk-5a3c9e0f12b4d678"));

  // The exit's last entry: after the arms, the update as the way out left it; a warning.
  ArmExitReport report;
  report.setWorkClauses([activity = activity] { return activity->exitClauses(); });
  report.open(QStringLiteral("窗口关闭"), {});
  EXPECT_EQ(report.message(0), QStringLiteral("程序退出（窗口关闭，退出码 0）：没有已连接的机械臂；"
                                              "控制器 arm-sim 的固件升级（2.0.9 → 2.1.0）停在下载升级包："
                                              "升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务已停止"));
  EXPECT_EQ(report.level(), AppLogLevel::warning);
  const TextMap details = AppLogService::sanitizeDetails(report.details(0));
  const QString update = textMapValue(details, QStringLiteral("firmware_update_1")).value_or(QString());
  EXPECT_TRUE(update.contains(QStringLiteral("下载升级包")) && update.contains(QStringLiteral("192.168.8.20"))) << update.toStdString();
}

// What the question and the last entry say of a run at each step.
TEST_F(FirmwareUpdateActivityTest, EachStepSaysWhatQuittingMeansForTheController) {
  const QString stops = QStringLiteral("确定关闭将停止升级：不再上传或应用升级包，控制器仍运行 2.0.9。");
  const QString applying = QStringLiteral("控制器 arm-sim 正在应用新固件并重启。关闭应用不会中止设备端的升级，但将无法确认升级结果。");
  struct Row {
    FirmwareUpdateStep step;
    QString note;
    QString left;
  };
  const Row rows[] = {
      {FirmwareUpdateStep::maintenance, QStringLiteral("控制器 arm-sim 的固件升级正在进行（停止控制服务）。") + stops,
       QStringLiteral("停在停止控制服务：升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务可能已停止")},
      {FirmwareUpdateStep::preflight, QStringLiteral("控制器 arm-sim 的固件升级正在进行（升级前检查）。") + stops,
       QStringLiteral("停在升级前检查：升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务已停止")},
      {FirmwareUpdateStep::verify, QStringLiteral("控制器 arm-sim 的固件升级正在进行（校验升级包）。") + stops,
       QStringLiteral("停在校验升级包：升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务已停止")},
      {FirmwareUpdateStep::upload, QStringLiteral("控制器 arm-sim 的固件升级正在进行（上传升级包）。") + stops,
       QStringLiteral("停在上传升级包：未请求应用新固件，控制器仍运行 2.0.9；其机械臂控制服务已停止")},
      {FirmwareUpdateStep::apply, applying,
       QStringLiteral("停在应用新固件：应用请求已发出，结果未确认：控制器可能正在安装 2.1.0 并重启")},
      {FirmwareUpdateStep::reboot, applying, QStringLiteral("停在等待设备重启：控制器正在安装 2.1.0 并重启，升级结果未确认")},
      {FirmwareUpdateStep::check, applying, QStringLiteral("停在校验升级结果：控制器已报告升级结果，其版本与身份未校验")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(firmwareUpdateStepName(row.step).toStdString());
    auto fresh = FirmwareUpdateActivity::create(log, registry);
    auto run = fresh->begin(armSim());
    run->setVersions(QStringLiteral("2.0.9"), QStringLiteral("2.1.0"), false);
    run->enter(row.step);
    EXPECT_EQ(fresh->exitNote(), row.note);
    fresh->halt(QStringLiteral("终止信号 SIGTERM"));
    const std::vector<ExitWorkClause> clauses = fresh->exitClauses();
    ASSERT_EQ(clauses.size(), 1u);
    EXPECT_EQ(clauses[0].text, QStringLiteral("控制器 arm-sim 的固件升级（2.0.9 → 2.1.0）") + row.left);
    EXPECT_TRUE(clauses[0].concern);
    run->stopped();
  }
}

// Until the operator confirmed it, a run has done nothing on the controller: the question does not
// name it, a way out leaves no clause, and neither a cancelled nor a stopped run leaves an entry.
// A run that ends leaves exactly one entry with its outcome.
TEST_F(FirmwareUpdateActivityTest, OneEntryPerUpdateWithItsOutcome) {
  auto asking = activity->begin(armSim());
  asking->setVersions(QStringLiteral("2.0.9"), QStringLiteral("2.1.0"), false);
  EXPECT_EQ(activity->exitNote(), std::nullopt);
  auto cancelled = activity->begin(armSim());
  cancelled->discard();
  activity->halt(QStringLiteral("窗口关闭"));
  EXPECT_THROW(asking->enter(FirmwareUpdateStep::maintenance), FirmwareUpdateHalted);
  asking->stopped();
  EXPECT_TRUE(activity->exitClauses().empty());
  EXPECT_TRUE(updateEntries().empty());

  // Runs begun after that way out (its exit did not happen) go on.
  auto done = runAt(FirmwareUpdateStep::check);
  done->succeeded();
  auto refused = runAt(FirmwareUpdateStep::preflight);
  refused->failed(QStringLiteral("设备剩余空间不足，无法执行升级"), QStringLiteral("insufficient_space"));
  auto unread = activity->begin(armSim());
  unread->failed(QStringLiteral("设备响应格式错误：OTA 信息不是有效的 JSON"), QStringLiteral("[json.exception.parse_error.101]"));
  const std::vector<AppLogEntry> entries = updateEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, AppLogLevel::info);
  EXPECT_EQ(entries[0].message, QStringLiteral("固件升级完成：控制器 arm-sim（2.0.9 → 2.1.0）"));
  EXPECT_EQ(entries[1].level, AppLogLevel::error);
  EXPECT_EQ(entries[1].message, QStringLiteral("固件升级失败：控制器 arm-sim（2.0.9 → 2.1.0）：设备剩余空间不足，无法执行升级"));
  EXPECT_EQ(textMapValue(entries[1].details, QStringLiteral("step")), QStringLiteral("升级前检查"));
  EXPECT_EQ(textMapValue(entries[1].details, QStringLiteral("error")), QStringLiteral("insufficient_space"));
  EXPECT_EQ(entries[2].message, QStringLiteral("固件升级失败：控制器 arm-sim：设备响应格式错误：OTA 信息不是有效的 JSON"));
}

// The exit ends the registry's work: a started run is stopped and waited for until it has ended
// (its entry written); one that does not end in time is reported by the registry and logged where
// it was left. A run not started yet (at its question) is no work of the registry.
TEST_F(FirmwareUpdateActivityTest, TheExitsEndOfWorkStopsTheRunAndWaitsForIt) {
  auto asking = activity->begin(armSim());
  asking->setVersions(QStringLiteral("2.0.9"), QStringLiteral("2.1.0"), false);
  EXPECT_TRUE(registry->pending().empty());
  auto run = runAt(FirmwareUpdateStep::upload);
  // The run unwinds a turn after its requests are cut, as a cut upload does.
  run->setAbort([weak = std::weak_ptr<FirmwareUpdateRun>(run)] {
    platform::detach(
        [](std::weak_ptr<FirmwareUpdateRun> w) -> QCoro::Task<void> {
          co_await platform::nextTurn();
          if (const auto r = w.lock()) r->stopped();
        }(weak),
        QStringLiteral("test run"));
  });
  EXPECT_EQ(registry->pending(), std::vector<QString>{QStringLiteral("固件升级")});
  const std::vector<ControllerWorkRegistry::Unended> unended = runTask(registry->endAll(5s));
  EXPECT_TRUE(unended.empty());
  EXPECT_TRUE(run->ended());
  EXPECT_EQ(updateEntries().size(), 1u);
  EXPECT_TRUE(registry->pending().empty());

  EXPECT_FALSE(asking->ended());

  // A run held in a step that nothing cuts (the maintenance handshake) outlasts the limit: the
  // exit goes on without it, and its entry says where it was left.
  auto held = runAt(FirmwareUpdateStep::maintenance);
  const std::vector<ControllerWorkRegistry::Unended> left = runTask(registry->endAll(50ms));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].label, QStringLiteral("固件升级"));
  EXPECT_TRUE(held->halted());
  EXPECT_TRUE(held->ended());
  const std::vector<AppLogEntry> entries = updateEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].level, AppLogLevel::warning);
  EXPECT_EQ(entries[1].message, QStringLiteral("固件升级因程序退出而停止：控制器 arm-sim（2.0.9 → 2.1.0）停在停止控制服务："
                                               "升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务可能已停止"));
  EXPECT_EQ(textMapValue(entries[1].details, QStringLiteral("way")), QStringLiteral("程序退出"));
  EXPECT_TRUE(registry->pending().empty());
  held->stopped();  // the handshake's late end adds nothing
  EXPECT_EQ(updateEntries().size(), 2u);
}

}  // namespace
}  // namespace core
