// The operator's sentence for each command failure: reason codes, the Cartesian pre-check
// refusals, unknown reasons, the controller's reason and the retained-target note.

#include "core/services/arm_command/arm_command_error_text.h"

#include "core/communication/io_failures.h"
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/discovery/connect_failure_text.h"
#include "core/services/discovery/robot_display_name_sync_service.h"
#include "core/services/operator_error_text.h"
#include "platform/text/json.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace core {
namespace {

TEST(ArmCommandErrorTextTest, MapsEachReasonToItsText) {
  struct Row {
    const char* reason;
    const char* text;
  };
  const Row rows[] = {
      {"motion_stop_unconfirmed", "设备尚未确认机械臂停止，暂时无法获取控制权或使能。"},
      {"STOP_UNCONFIRMED", "设备尚未确认机械臂停止，暂时无法获取控制权或使能。"},
      {"driver_reported_fault", "设备存在未清除的故障。"},
      {"superseded_by_joint_intent", "旧目标已取消。"},
      {"stream_target_expired", "运动命令已超过有效期，新目标未执行。请检查通信延迟。"},
      {"REFERENCE_EXPIRED", "运动目标更新已超时，设备正在停止。"},
      {"ik_unreachable", "目标位姿不可达，新目标未执行。"},
      {"position_out_of_bounds", "目标或轨迹超出关节限位，新目标未执行。"},
      {"limits_contract_mismatch", "位姿运动限制的单位契约不匹配，请使用配套 GUI 和固件。新目标未执行。"},
      {"arm_not_operational",
       "机械臂状态未就绪，命令没有发送。请查看连接状态；存在故障时先处理故障并等待状态确认。"},
      {"motion_operation_canceled", "运动已取消。"},
      {"stale_joint_feedback", "机械臂反馈已超时，控制权已撤销。"},
      {"safe_action_failed", "当前位置保持未得到设备状态确认，已阻止继续控制。"},
      {"invalid_command_type", "目标参数或运动限制无效，新目标未执行。"},
      {"max_beta_out_of_bounds", "目标参数或运动限制无效，新目标未执行。"},
      {"back_to_initial_completion_timeout", "机械臂未在时限内到达初始位，安全断开已中止。"},
      {"wrong_lease", "控制会话已过期，请重新进入控制页面。"},
      {"coordinator_disposed", "控制会话已刷新，请重新操作。"},
      // A lost wait after the device took the action says that the arm may still be moving.
      {"motion_completion_unconfirmed",
       "控制连接中断或无应答，无法确认动作是否结束，机械臂可能仍在运动。请在现场确认设备状态。"},
      // So does a target held back because the arm's state frames stopped after it took one.
      {"motion_state_unconfirmed",
       "机械臂状态反馈中断，无法确认动作是否结束，机械臂可能仍在运动。请在现场确认设备状态。"},
      // The Cartesian pre-check: the step budget, and a joint-derivative jump at axes 1 to 6.
      {"cartesian_preflight_step_budget_exceeded", "直线轨迹超出规划容量，新目标未执行。请缩小目标位移。"},
      {"cartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis 4",
       "直线轨迹无法满足关节速度、加速度或连续性限制，新目标未执行。请调整目标位姿或降低运动档位。"},
      // The coordinator's own reasons and the controller's other refusals have words too.
      {"runtime_restarted", "控制器运行时已重启，之前的控制会话已结束，未完成的动作已中断。请确认机械臂状态后重新操作。"},
      {"target_input_closed", "目标输入已关闭，新目标未发送。"},
      {"device_time_anchor_expired", "设备时间基准已过期，新目标未执行。请检查通信延迟后重试。"},
      {"cancel_requested", "运动已按请求取消。"},
      {"confirmation_required", "控制器要求的写入确认口令不符，设置没有保存。请检查写入确认设置。"},
      // Unknown reasons, shown as received: another letter case, an axis beyond 6, the empty reason.
      {"cartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis 7",
       "命令被拒绝或未确认：cartesian_joint_derivatives_infeasible:discrete joint q/v/a transition inconsistent at axis 7"},
      {"stop_unconfirmed", "命令被拒绝或未确认：stop_unconfirmed"},
      {"", "命令被拒绝或未确认："},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describeArmCommandError(QString::fromUtf8(row.reason)), QString::fromUtf8(row.text)) << row.reason;
  }
}

TEST(ArmCommandErrorTextTest, AddsTheDeviceReasonAndTheRetainedTargetNoteAndARestartStandsAlone) {
  struct Row {
    ArmCommandException error;
    const char* text;
  };
  const auto rejected = ArmCommandResultType::rejected;
  const Row rows[] = {
      {ArmCommandException(QStringLiteral("motion_operation_failed"), std::nullopt, std::nullopt, std::nullopt, false,
                           QStringLiteral("latched_fault")),
       "运动执行失败，请查看设备故障状态。 设备原因：设备存在未清除的故障。"},
      {ArmCommandException(QStringLiteral("motion_operation_failed"), std::nullopt, std::nullopt, std::nullopt, false,
                           QStringLiteral("odd_reason")),
       "运动执行失败，请查看设备故障状态。 设备原因：命令被拒绝或未确认：odd_reason"},
      {ArmCommandException(QStringLiteral("ik_unreachable"), rejected, QStringLiteral("r"), QString(""), true),
       "目标位姿不可达，新目标未执行。 原已接受的运动目标保持不变。"},
      {ArmCommandException(QStringLiteral("ik_unreachable"), rejected, QStringLiteral("r"), QString(""), false),
       "目标位姿不可达，新目标未执行。"},
      // Not a refused candidate: no note, whatever the flag says.
      {ArmCommandException(QStringLiteral("motion_busy"), rejected, QStringLiteral("r"), QString(""), true),
       "机械臂已有动作正在执行，请等待完成或先停止当前动作。"},
      // A mode hand-off refusal counts as a refused candidate only with the earlier target in force.
      {ArmCommandException(QStringLiteral("NOT_ENABLED"), rejected, QStringLiteral("r"), QString(""), true),
       "设备当前尚未确认使能，新目标未执行。 原已接受的运动目标保持不变。"},
      // A reply of the restarted runtime to the old one's request: the restart's words alone.
      {ArmCommandException(QStringLiteral("invalid_command_result_identity"), std::nullopt, std::nullopt, std::nullopt,
                           false, QStringLiteral("runtime_mismatch")),
       "控制器运行时已重启，之前的控制会话已结束，未完成的动作已中断。请确认机械臂状态后重新操作。"},
      {ArmCommandException(QStringLiteral("operation_id_unknown"), std::nullopt, std::nullopt, std::nullopt, false,
                           QStringLiteral("runtime_mismatch")),
       "控制器运行时已重启，之前的控制会话已结束，未完成的动作已中断。请确认机械臂状态后重新操作。"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describeArmCommandException(row.error), QString::fromUtf8(row.text)) << row.error.what();
  }
}

// The reason codes that reach the operator: what the simulated controller answers (its refusals,
// the ends of its operations, its checks of a target), the refusals of its other channels that
// pass the same table, and the reasons the coordinator, its helpers and the maintenance steps
// raise themselves. Read from the sources, so that a new code without words fails here.
QSet<QString> reasonVocabulary() {
  const QString root = qEnvironmentVariable("PALOMET_SOURCE_DIR");
  struct Source {
    const char* file;
    const char* pattern;
  };
  const Source sources[] = {
      {"tools/arm_sim/sim_arm.cpp", R"re(rejectReply\(request, kind, "([A-Za-z_]+)"\))re"},
      {"tools/arm_sim/sim_arm.cpp", R"re(rejectReply\(request, kind, [a-z]+ \? "([a-z_]+)" : "([a-z_]+)"\))re"},
      {"tools/arm_sim/sim_arm.cpp", R"re(finishOperation\([^;]*?"[A-Z]+",\s*"([A-Za-z_]+)"\))re"},
      {"tools/arm_sim/sim_arm.cpp", R"re(stopEverything\("[A-Z]+",\s*"([A-Za-z_]+)"\))re"},
      {"tools/arm_sim/sim_arm.cpp", R"re(return (?:std::string\()?"([A-Za-z_]+)"\)?;)re"},
      {"tools/arm_sim/sim_arm.cpp", R"re(== "POSE" \? "([a-z_]+)" : "([a-z_]+)")re"},
      // The controller's error frames, and the refusals of its selection, set-up, naming,
      // end-effector and settings requests (whose flows have texts of their own for some).
      {"tools/arm_sim/arm_simulator.cpp", R"re(\{"type", "error"\}, \{"reason", "([a-z_]+)"\})re"},
      {"tools/arm_sim/arm_simulator.cpp", R"re(\bfail\("([a-z_]+)")re"},
      {"tools/arm_sim/arm_simulator.cpp", R"re(\berror\("([a-z_]+)")re"},
      {"tools/arm_sim/sim_command_channel.cpp", R"re("(driver_reported_fault)")re"},
      {"core/services/arm_command/arm_command_dispatch.cpp", R"re(failDispatch\("([a-z_]+)"\))re"},
      {"core/services/arm_command/arm_command_operations.cpp", R"re(failOperation\("([a-z_]+)"\))re"},
      {"core/services/arm_command/arm_command_parking.cpp", R"re(failParking\("([a-z_]+)"\))re"},
      {"core/services/arm_command/arm_target_session.cpp", R"re(failTargetSession\("([a-z_]+)"\))re"},
      {"core/services/arm_command/arm_command_coordinator.cpp", R"re(ArmCommandException\(QStringLiteral\("([a-z_]+)"\))re"},
      {"core/services/arm_command/arm_command_target_input.cpp", R"re(QStringLiteral\("([a-z_]+)"\))re"},
      {"core/services/arm_command/arm_command_stop_owner.cpp", R"re(ArmCommandException\(QStringLiteral\("([a-z_]+)"\))re"},
      {"core/services/arm_command/arm_command_stop_owner.cpp", R"re(QStringLiteral\("(stop_disable_[a-z_]+)"\))re"},
      {"core/services/arm_command/arm_command_stop_owner.cpp", R"re(\? "([a-z_]+)" : "([a-z_]+)")re"},
      {"core/services/arm_command/arm_session_readiness.cpp",
       R"re((?:return |Reason = |Exception\()QStringLiteral\("([a-z_]+)"\))re"},
      {"core/services/maintenance/firmware_maintenance_service.cpp", R"re(failMaintenance\("([a-z_]+)"\))re"},
  };
  // Names of states that the same forms return, not reasons.
  const QSet<QString> notReasons = {"ALL_ENABLED", "DISABLED", "MIXED"};
  QSet<QString> codes;
  for (const Source& source : sources) {
    QFile file(root + QLatin1Char('/') + QString::fromLatin1(source.file));
    if (!file.open(QIODevice::ReadOnly)) {
      ADD_FAILURE() << "cannot read " << source.file;
      continue;
    }
    const QString text = QString::fromUtf8(file.readAll());
    const QRegularExpression pattern(QString::fromLatin1(source.pattern));
    int found = 0;
    for (const QRegularExpressionMatch& match : pattern.globalMatch(text)) {
      for (int group = 1; group <= match.lastCapturedIndex(); ++group) {
        const QString code = match.captured(group);
        if (!code.isEmpty() && !notReasons.contains(code)) codes.insert(code);
      }
      ++found;
    }
    EXPECT_GT(found, 0) << source.file << ": the form " << source.pattern << " no longer matches";
  }
  // The controller's refusals of the one-exchange writes (initial pose, motor tuning) and of
  // maintenance, which the settings dialogs describe through this table.
  for (const char* code : {"confirmation_required", "invalid_sn", "invalid_positions", "invalid_tuning",
                           "maintenance_active", "maintenance_not_active", "controller_identity_mismatch",
                           "arm_id_mismatch"}) {
    codes.insert(QString::fromLatin1(code));
  }
  // Formed from parts: the limit checks, an operation's end state, a result without a reason.
  for (const char* code : {"max_vel_out_of_bounds", "max_acc_out_of_bounds", "max_jerk_out_of_bounds",
                           "max_omega_out_of_bounds", "max_alpha_out_of_bounds", "max_beta_out_of_bounds",
                           "motion_operation_failed", "motion_operation_interrupted", "motion_operation_canceled",
                           "command_rejected", "command_failed"}) {
    codes.insert(QString::fromLatin1(code));
  }
  return codes;
}

TEST(ArmCommandErrorTextTest, NoReasonOfTheVocabularyShowsRaw) {
  const QSet<QString> codes = reasonVocabulary();
  ASSERT_GT(codes.size(), 100);
  const QString unknown = QString::fromUtf8(kUnknownArmCommandReasonPrefix);
  for (const QString& code : codes) {
    const QString text = describeArmCommandError(code);
    EXPECT_FALSE(text.startsWith(unknown)) << code.toStdString() << " has no words";
    EXPECT_FALSE(text.contains(code)) << code.toStdString() << " shows in " << text.toStdString();
  }
}

// The flows with texts of their own (selection, set-up, naming, the end effector's
// configuration) fall back on the table: no code of the vocabulary shows raw in any of them.
TEST(ArmCommandErrorTextTest, NoFlowShowsAReasonOfTheVocabularyRaw) {
  const QSet<QString> codes = reasonVocabulary();
  for (const char* must : {"invalid_display_name", "invalid_stage", "runtime_running", "invalid_end_effector",
                           "invalid_arm_configuration", "profile_not_provisioned", "missing_sn"}) {
    EXPECT_TRUE(codes.contains(QString::fromLatin1(must))) << must << " is no longer read from the simulator";
  }
  const auto naming = [](const QString& code) {
    const platform::ordered_json reply{{"type", "display_name_error"}, {"sn", "SN-1"}, {"reason", code.toStdString()}};
    try {
      RobotDisplayNameSyncService::readReply(reply, QStringLiteral("左臂"), QStringLiteral("SN-1"));
    } catch (const RobotDisplayNameSyncException& error) {
      return error.message();
    }
    return QStringLiteral("accepted");
  };
  struct Flow {
    const char* name;
    std::function<QString(const QString&)> text;
    QString fallback;  // the flow's text for a code nobody knows
  };
  const Flow flows[] = {
      {"selection", [](const QString& code) { return describeConnectFailure(code, QStringLiteral("details")); },
       QStringLiteral("连接没有成功（")},
      {"set-up", [](const QString& code) { return describeArmReplacementError(code); }, QStringLiteral("更换机械臂失败（")},
      {"naming", naming, QStringLiteral("保存名称失败，请稍后重试")},
      {"end effector",
       [](const QString& code) { return operatorErrorText(ReasonCodeStateError(code, code)); },
       QString::fromUtf8(kUnknownArmCommandReasonPrefix)},
  };
  for (const Flow& flow : flows) {
    EXPECT_TRUE(flow.text(QStringLiteral("reason_nobody_knows")).startsWith(flow.fallback)) << flow.name;
    for (const QString& code : codes) {
      const QString text = flow.text(code);
      EXPECT_FALSE(text.startsWith(flow.fallback)) << flow.name << ": " << code.toStdString() << " has no words";
      EXPECT_FALSE(text.contains(code)) << flow.name << ": " << code.toStdString() << " shows in " << text.toStdString();
    }
  }
}

}  // namespace
}  // namespace core
