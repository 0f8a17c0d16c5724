// What an exit confirmed of each arm, as the log entry that ends the log says it: the state each
// arm was last confirmed in, a confirmation that never lowers an earlier one, a park that starts
// again, failures in the operator's words, and ways that join the same exit.

#include "core/services/arm_command/arm_exit_report.h"

#include "core/services/arm_command/arm_command_result.h"
#include "core/services/app/app_log_service.h"
#include "platform/async/errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace core {
namespace {

// Both arms get the same display name and arm ID, so in the expected texts they differ just by
// slot and serial number.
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

// Wraps a reason code the way a failed arm command would arrive, since fail() takes an
// exception_ptr.
std::exception_ptr refused(const char* reason) { return std::make_exception_ptr(ArmCommandException(QString::fromUtf8(reason))); }

// Arms appear in the order given to open(). One arm without a confirmed stop and disable makes the
// whole entry an error; an arm that stopped and disabled but did not return to its pose still
// leaves it at info.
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
         // The park is the higher state and stays through both later calls. The right arm gets
         // just the stop, so the same table row shows the lower text beside it.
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
         // Two partial confirmations add up: returned() plus a stop and disable reads as parked.
         // The right arm began a park but never reported its return, so the same stop leaves it at
         // the lower state.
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
         // Starting to park again drops both the return and the disable confirmed above. Without
         // that, the timeout below would be ignored, as a failure after a confirmation is in the
         // earlier row.
         r.parking(kLeft);
         r.confirm(kRight, ArmExitState::parkedAndDisabled);
         // This is not an ArmCommandException and has no reason code; it is told as a plain
         // timeout, and the English text it carries does not appear.
         r.fail(kLeft, std::make_exception_ptr(platform::TimeoutError(std::chrono::milliseconds(1500), "the stop and disable")));
       },
       "程序退出（窗口关闭，退出码 0）：Sim Left（左臂，序列号 SIMARM0001）未确认停止失能（等待确认超时）；"
       "Sim Left（右臂，序列号 OTHERARM0001）已回初始位并失能",
       AppLogLevel::error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArmExitReport report;
    // A new report for each row, so no confirmation carries over.
    report.open(QStringLiteral("窗口关闭"), {kLeft, kRight});
    row.steps(report);
    EXPECT_EQ(report.message(0), QString::fromUtf8(row.message));
    EXPECT_EQ(report.level(), row.level);
  }
}

// A confirmation holds only for the arm's state continuity it was made in (its runtime, link and
// session, and state frames that kept coming): a move back and a disable confirmed in different
// ones do not make the arm "back at its pose"; a change seen later drops what was confirmed before
// it and says why; once the exit closes the arm's link, nothing changes what is said of it.
TEST(ArmExitReportTest, AConfirmationFromBeforeAChangeOfTheArmDoesNotHold) {
  struct Row {
    const char* name;
    std::function<void(ArmExitReport&)> steps;
    // Just the part after the arm's name and serial number; the check below puts the fixed
    // beginning in front.
    const char* left;
  };
  // The stop was not confirmed, the disable command was accepted, and there is no refusal code.
  // The failure text begins with these facts and then explains the reason.
  const ArmShutdownProgress stale{false, ArmDisableOutcome::accepted, std::nullopt};
  const Row rows[] = {
      {"back at its pose, a restart, then disabled",
       [](ArmExitReport& r) {
         // The last argument numbers the continuity. The return was made in 0 and the disable in
         // 1, so they do not add up to a park, but the disable still counts because it belongs to
         // the newer one.
         r.returned(kLeft, 0);
         r.confirm(kLeft, ArmExitState::stoppedAndDisabled, 1);
       },
       "已停止并失能，未确认回初始位"},
      {"back at its pose and disabled, then a restart",
       [](ArmExitReport& r) {
         r.returned(kLeft, 0);
         r.confirm(kLeft, ArmExitState::stoppedAndDisabled, 0);
         // Seeing 1 after confirmations made in 0 drops them, and the reason passed here becomes
         // the explanation in the text.
         r.observe(kLeft, 1, QStringLiteral("runtime_restarted"));
       },
       "未确认停止失能（控制器运行时已重启，此前的确认不再有效。）"},
      {"back at its pose and disabled, then a stop whose frames stopped",
       [stale](ArmExitReport& r) {
         r.confirm(kLeft, ArmExitState::parkedAndDisabled, 0);
         // The continuity decides whether a failure undoes a confirmation: this one comes from 1
         // and voids the park made in 0, whereas a failure within the same continuity leaves a
         // park alone.
         r.fail(kLeft, refused("shutdown_feedback_unconfirmed"), 1, stale);
       },
       "未确认停止失能（停止未确认；失能指令已被接受，失能状态未确认：未收到当前机械臂完整、新鲜的停止或失能反馈。）"},
      {"nothing changed: the same continuity keeps the park",
       [](ArmExitReport& r) {
         r.returned(kLeft, 3);
         r.confirm(kLeft, ArmExitState::stoppedAndDisabled, 3);
         // The number is still 3, so the reason given here has no effect.
         r.observe(kLeft, 3, QStringLiteral("state_unconfirmed"));
       },
       "已回初始位并失能"},
      {"the link closed by the exit: a late failure changes nothing",
       [](ArmExitReport& r) {
         r.confirm(kLeft, ArmExitState::stoppedAndDisabled, 0);
         // From here on the arm's entry is frozen: neither the failure in continuity 1 nor the
         // lost link in 2 changes it, though both would otherwise drop the confirmation from 0.
         r.linkClosing(kLeft, 0, QString());
         r.fail(kLeft, refused("coordinator_disposed"), 1);
         r.observe(kLeft, 2, QStringLiteral("link_lost"));
       },
       "已停止并失能，未确认回初始位"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArmExitReport report;
    report.open(QStringLiteral("终止信号 SIGTERM"), {kLeft});
    row.steps(report);
    EXPECT_EQ(report.message(1), QStringLiteral("程序退出（终止信号 SIGTERM，退出码 1）：Sim Left（左臂，序列号 SIMARM0001）") +
                                     QString::fromUtf8(row.left));
  }
}

// An arm not confirmed is told as far as its last stop-and-disable got, and the failure in words
// that fit the end of the application: none says that a window or a link is kept.
TEST(ArmExitReportTest, AnArmNotConfirmedIsToldHowFarItsStopAndDisableGot) {
  struct Row {
    ArmShutdownProgress progress;
    const char* reason;
    const char* words;
  };
  // Each text has three parts: the first field says whether the stop was confirmed, the outcome
  // says how far the disable command got, and the reason gives the words after the colon. In the
  // third row NOT_ALLOWED shows twice, once as the refusal code in the progress and once because
  // that reason has no sentence of its own.
  const Row rows[] = {
      {{false, ArmDisableOutcome::notSent, std::nullopt}, "transport_send_failed",
       "停止未确认；失能指令未能发送：控制连接发送失败，命令没有送达设备。"},
      {{true, ArmDisableOutcome::unanswered, std::nullopt}, "command_result_timeout",
       "已确认停止；失能指令未得到应答：命令结果未确认，已停止继续发送。"},
      {{true, ArmDisableOutcome::refused, QStringLiteral("NOT_ALLOWED")}, "NOT_ALLOWED",
       "已确认停止；失能指令被拒绝（NOT_ALLOWED）：命令被拒绝或未确认：NOT_ALLOWED"},
      {{true, ArmDisableOutcome::accepted, std::nullopt}, "shutdown_feedback_unconfirmed",
       "已确认停止；失能指令已被接受，失能状态未确认：未收到当前机械臂完整、新鲜的停止或失能反馈。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    ArmExitReport report;
    report.open(QStringLiteral("终止信号 SIGTERM"), {kLeft});
    report.fail(kLeft, refused(row.reason), 0, row.progress);
    // armTexts() gives one entry per arm, without the way or the exit code that message() adds.
    EXPECT_EQ(report.armTexts(),
              QStringList{QStringLiteral("Sim Left（左臂，序列号 SIMARM0001）未确认停止失能（") + QString::fromUtf8(row.words) +
                          QStringLiteral("）")});
    EXPECT_EQ(report.level(), AppLogLevel::error);
  }
  // The check is for forbidden words: something being kept, still being carried out, being
  // aborted, or a request to do it again. A new sentence that says the same in other words would
  // pass, so read the text itself when changing it.
  for (const char* reason : {"shutdown_feedback_unconfirmed", "initial_pose_unavailable", "park_completion_unconfirmed",
                             "back_to_initial_completion_timeout", "motion_completion_cancelled", "motion_command_cancelled",
                             "coordinator_disposed"}) {
    const QString words = exitFailureText(refused(reason));
    EXPECT_FALSE(words.contains(QStringLiteral("保留")) || words.contains(QStringLiteral("正在执行")) ||
                 words.contains(QStringLiteral("中止")) || words.contains(QStringLiteral("请重新")))
        << reason << ": " << words.toStdString();
  }
}

TEST(ArmExitReportTest, WaysJoinOneExitAndAnExitThatDidNotHappenIsForgotten) {
  ArmExitReport report;
  EXPECT_FALSE(report.isOpen());
  report.open(QStringLiteral("窗口关闭"), {kLeft});
  // Must not survive the reset. If it did, the failure reported after reopening would leave it
  // standing and the left arm would read as stopped and disabled.
  report.confirm(kLeft, ArmExitState::stoppedAndDisabled);
  report.reset();  // the window was kept
  EXPECT_FALSE(report.isOpen());
  report.open(QStringLiteral("终止信号 SIGTERM"), {kLeft});
  report.addWay(QStringLiteral("再次收到终止信号 SIGHUP"));
  // The same way reported twice is listed once.
  report.addWay(QStringLiteral("再次收到终止信号 SIGHUP"));
  report.fail(kLeft, refused("control_coordinator_unavailable"));
  // Adds an arm to an exit that is already open; it follows the ones given to open().
  report.track(kRight);
  report.confirm(kRight, ArmExitState::stoppedAndDisabled);
  EXPECT_EQ(report.message(129),
            QStringLiteral("程序退出（终止信号 SIGTERM，再次收到终止信号 SIGHUP，退出码 129）："
                           "Sim Left（左臂，序列号 SIMARM0001）未确认停止失能（当前连接缺少控制会话，无法确认停止和失能。）；"
                           "Sim Left（右臂，序列号 OTHERARM0001）已停止并失能，未确认回初始位"));
  // Checked after sanitizing, so the way, the exit code and the arm's identifiers have to come
  // through that step.
  const TextMap details = AppLogService::sanitizeDetails(report.details(129));
  EXPECT_EQ(textMapValue(details, QStringLiteral("way")), QStringLiteral("终止信号 SIGTERM，再次收到终止信号 SIGHUP"));
  EXPECT_EQ(textMapValue(details, QStringLiteral("exit_code")), QStringLiteral("129"));
  // Arms are numbered from 1. The details carry raw codes such as the arm ID and the failure
  // reason, where the message has sentences. A missing key becomes an empty string and fails the
  // check below.
  const QString first = textMapValue(details, QStringLiteral("arm_1")).value_or(QString());
  EXPECT_TRUE(first.contains(QStringLiteral("SIMARM0001")) && first.contains(QStringLiteral("unconfirmed")) &&
              first.contains(QStringLiteral("left_arm")) && first.contains(QStringLiteral("control_coordinator_unavailable")))
      << first.toStdString();

  // Never opened and without arms: the message still names the way, and with no arm left
  // unconfirmed the level is info.
  ArmExitReport none;
  none.addWay(QStringLiteral("显示连接断开"));
  EXPECT_EQ(none.message(1), QStringLiteral("程序退出（显示连接断开，退出码 1）：没有已连接的机械臂"));
  EXPECT_EQ(none.level(), AppLogLevel::info);
}

}  // namespace
}  // namespace core
