// What an exit confirmed of each arm, as the log entry that ends the log says it: the state each
// arm was last confirmed in, a confirmation that never lowers an earlier one, a park that starts
// again, failures in the operator's words, and ways that join the same exit.

#include "core/services/arm_command/arm_exit_report.h"

#include "core/services/arm_command/arm_command_result.h"
#include "core/services/app/app_log_service.h"
#include "platform/async/errors.h"

#include <gtest/gtest.h>

namespace core {
namespace {

ArmConnection arm(const char* serial, ArmSlot slot) {
  ArmConnection a;
  a.serial = QString::fromUtf8(serial);
  a.slot = slot;
  a.displayName = QStringLiteral("Sim Left");
  a.armId = QStringLiteral("left_arm");
  return a;
}

const ArmConnection kLeft = arm("SIMARM0001", ArmSlot::left);
const ArmConnection kRight = arm("OTHERARM0001", ArmSlot::right);

std::exception_ptr refused(const char* reason) { return std::make_exception_ptr(ArmCommandException(QString::fromUtf8(reason))); }

TEST(ArmExitReportTest, EachArmEndsInTheStateItWasLastConfirmedIn) {
  struct Row {
    const char* name;
    std::function<void(ArmExitReport&)> steps;
    const char* message;
    AppLogLevel level;
  };
  const Row rows[] = {
      {"nothing confirmed", [](ArmExitReport&) {},
       "程序退出（窗口关闭，退出码 0）：Sim Left（左臂，序列号 SIMARM0001）未确认停止失能；"
       "Sim Left（右臂，序列号 OTHERARM0001）未确认停止失能",
       AppLogLevel::error},
      {"both parked",
       [](ArmExitReport& r) {
         r.confirm(kLeft, ArmExitState::parkedAndDisabled);
         r.confirm(kRight, ArmExitState::parkedAndDisabled);
       },
       "程序退出（窗口关闭，退出码 0）：Sim Left（左臂，序列号 SIMARM0001）已回初始位并失能；"
       "Sim Left（右臂，序列号 OTHERARM0001）已回初始位并失能",
       AppLogLevel::info},
      {"a later stop neither lowers a park nor does its failure undo it",
       [](ArmExitReport& r) {
         r.confirm(kLeft, ArmExitState::parkedAndDisabled);
         r.confirm(kLeft, ArmExitState::stoppedAndDisabled);
         r.fail(kLeft, refused("coordinator_disposed"));
         r.confirm(kRight, ArmExitState::stoppedAndDisabled);
       },
       "程序退出（窗口关闭，退出码 0）：Sim Left（左臂，序列号 SIMARM0001）已回初始位并失能；"
       "Sim Left（右臂，序列号 OTHERARM0001）已停止并失能，未确认回初始位",
       AppLogLevel::info},
      {"back at its pose, then disabled by a stop that cannot wait",
       [](ArmExitReport& r) {
         r.parking(kLeft);
         r.returned(kLeft);
         r.confirm(kLeft, ArmExitState::stoppedAndDisabled);
         r.parking(kRight);
         r.confirm(kRight, ArmExitState::stoppedAndDisabled);
       },
       "程序退出（窗口关闭，退出码 0）：Sim Left（左臂，序列号 SIMARM0001）已回初始位并失能；"
       "Sim Left（右臂，序列号 OTHERARM0001）已停止并失能，未确认回初始位",
       AppLogLevel::info},
      {"a park that starts again is unconfirmed until confirmed again",
       [](ArmExitReport& r) {
         r.returned(kLeft);
         r.confirm(kLeft, ArmExitState::stoppedAndDisabled);
         r.parking(kLeft);
         r.confirm(kRight, ArmExitState::parkedAndDisabled);
         r.fail(kLeft, std::make_exception_ptr(platform::TimeoutError(std::chrono::milliseconds(1500), "the stop and disable")));
       },
       "程序退出（窗口关闭，退出码 0）：Sim Left（左臂，序列号 SIMARM0001）未确认停止失能（等待确认超时）；"
       "Sim Left（右臂，序列号 OTHERARM0001）已回初始位并失能",
       AppLogLevel::error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArmExitReport report;
    report.open(QStringLiteral("窗口关闭"), {kLeft, kRight});
    row.steps(report);
    EXPECT_EQ(report.message(0), QString::fromUtf8(row.message));
    EXPECT_EQ(report.level(), row.level);
  }
}

TEST(ArmExitReportTest, WaysJoinOneExitAndAnExitThatDidNotHappenIsForgotten) {
  ArmExitReport report;
  EXPECT_FALSE(report.isOpen());
  report.open(QStringLiteral("窗口关闭"), {kLeft});
  report.confirm(kLeft, ArmExitState::stoppedAndDisabled);
  report.reset();  // the window was kept
  EXPECT_FALSE(report.isOpen());
  report.open(QStringLiteral("终止信号 SIGTERM"), {kLeft});
  report.addWay(QStringLiteral("再次收到终止信号 SIGHUP"));
  report.addWay(QStringLiteral("再次收到终止信号 SIGHUP"));
  report.fail(kLeft, refused("control_coordinator_unavailable"));
  report.track(kRight);
  report.confirm(kRight, ArmExitState::stoppedAndDisabled);
  EXPECT_EQ(report.message(129),
            QStringLiteral("程序退出（终止信号 SIGTERM，再次收到终止信号 SIGHUP，退出码 129）："
                           "Sim Left（左臂，序列号 SIMARM0001）未确认停止失能（当前连接缺少控制会话，无法确认停止和失能。）；"
                           "Sim Left（右臂，序列号 OTHERARM0001）已停止并失能，未确认回初始位"));
  const TextMap details = AppLogService::sanitizeDetails(report.details(129));
  EXPECT_EQ(textMapValue(details, QStringLiteral("way")), QStringLiteral("终止信号 SIGTERM，再次收到终止信号 SIGHUP"));
  EXPECT_EQ(textMapValue(details, QStringLiteral("exit_code")), QStringLiteral("129"));
  const QString first = textMapValue(details, QStringLiteral("arm_1")).value_or(QString());
  EXPECT_TRUE(first.contains(QStringLiteral("SIMARM0001")) && first.contains(QStringLiteral("unconfirmed")) &&
              first.contains(QStringLiteral("left_arm")) && first.contains(QStringLiteral("control_coordinator_unavailable")))
      << first.toStdString();

  ArmExitReport none;
  none.addWay(QStringLiteral("显示连接断开"));
  EXPECT_EQ(none.message(1), QStringLiteral("程序退出（显示连接断开，退出码 1）：没有已连接的机械臂"));
  EXPECT_EQ(none.level(), AppLogLevel::info);
}

}  // namespace
}  // namespace core
