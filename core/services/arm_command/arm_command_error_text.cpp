#include "core/services/arm_command/arm_command_error_text.h"

#include <algorithm>
#include <vector>

namespace core {

namespace {

struct ReasonText {
  std::vector<const char*> codes;
  const char* text;
};

// Each row: the reason codes that share one text.
const std::vector<ReasonText>& reasonTexts() {
  static const std::vector<ReasonText> table = {
      // the device has not confirmed that the arm stopped; control or enabling is not possible yet
      {{"motion_stop_unconfirmed", "STOP_UNCONFIRMED"}, "设备尚未确认机械臂停止，暂时无法获取控制权或使能。"},
      // stop state or feedback does not yet allow clearing the fault; check the device and retry
      {{"RECOVERY_UNCONFIRMED"}, "停止状态或反馈尚未满足清故障条件，请检查设备状态后重试。"},
      // the device state does not allow this; clear any fault first and wait for confirmation
      {{"CAPABILITY_UNAVAILABLE"}, "当前设备状态不允许此操作；若有故障，请先清故障并等待确认。"},
      // the device has an uncleared fault
      {{"latched_fault", "driver_reported_fault"}, "设备存在未清除的故障。"},
      // the old target was cancelled
      {{"superseded_by_tf_intent", "superseded_by_joint_intent", "request_cancelled"}, "旧目标已取消。"},
      // the target plan expired; the new target was not executed
      {{"candidate_expired"}, "目标规划已过期，新目标未执行。"},
      // the motion command outlived its validity; check the communication delay
      {{"api_deadline_expired", "stream_target_expired"}, "运动命令已超过有效期，新目标未执行。请检查通信延迟。"},
      // target updates stopped arriving in time; the device is stopping
      {{"REFERENCE_EXPIRED"}, "运动目标更新已超时，设备正在停止。"},
      // the target pose is unreachable
      {{"ik_unreachable"}, "目标位姿不可达，新目标未执行。"},
      // the target pose is unreachable or the solver did not converge
      {{"ik_unreachable_or_not_converged"}, "目标位姿不可达或求解未收敛，新目标未执行。"},
      // the target or the path exceeds the joint limits
      {{"joint_limit_violation", "joint_position_out_of_bounds", "position_out_of_bounds"},
       "目标或轨迹超出关节限位，新目标未执行。"},
      // the target cannot meet the current motion limits
      {{"trajectory_infeasible"}, "目标无法满足当前运动限制，新目标未执行。"},
      // the target plan failed its check
      {{"candidate_invalid"}, "目标规划校验未通过，新目标未执行。"},
      // too many pending commands; the new target was not sent
      {{"candidate_capacity_exceeded"}, "待处理命令过多，新目标未发送。"},
      // straight-line paths need the dynamic mode; switch the control mode first
      {{"tf_requires_dynamic"}, "直线轨迹需要动态模式，请先切换控制模式。新目标未执行。"},
      // the control mode does not support pose motion
      {{"tf_mode_invalid"}, "当前控制模式不支持位姿运动，新目标未执行。"},
      // the planning or control mode does not support the chosen motion limits
      {{"unsupported_tf_limit"}, "当前规划或控制模式不支持所选运动限制，新目标未执行。"},
      // the firmware has not confirmed support for pose motion limits; upgrade the firmware
      {{"tf_limits_capability_missing"}, "当前固件未确认支持位姿运动限制，请升级配套固件。新目标未发送。"},
      // the session lacks a complete straight-line limit configuration
      {{"tf_limits_configuration_missing"}, "当前会话缺少完整的直线运动限制配置，新目标未发送。"},
      // the unit contract of the pose motion limits does not match; use matching application and firmware
      {{"limits_contract_required", "limits_contract_mismatch"},
       "位姿运动限制的单位契约不匹配，请使用配套 GUI 和固件。新目标未执行。"},
      // the device gave no valid initial pose; the connection was kept
      {{"initial_pose_unavailable"}, "设备未提供有效初始姿态，连接已保留，请重新获取设备配置。"},
      // the arm is not ready; the command was not sent
      {{"arm_not_operational"}, "机械臂状态未就绪，命令没有发送。请查看连接状态；存在故障时先处理故障并等待状态确认。"},
      // joint feedback strayed too far from the planned reference; the device stopped itself
      {{"reference_tracking_error_exceeded"}, "关节反馈与规划参考偏差超过保护阈值，设备已触发停止保护。"},
      // the motion failed; check the device's fault state
      {{"motion_operation_failed"}, "运动执行失败，请查看设备故障状态。"},
      // the motion was interrupted
      {{"motion_operation_interrupted"}, "运动已中断。"},
      // the motion was cancelled
      {{"motion_operation_canceled"}, "运动已取消。"},
      // the arm is behind the disconnect fence; new commands are refused
      {{"arm_quiescing"}, "机械臂正在执行断连屏障，已拒绝新的控制命令。"},
      // no complete, fresh stop or disable feedback; window and connection were kept
      {{"shutdown_feedback_unconfirmed"}, "未收到当前机械臂完整、新鲜的停止或失能反馈，窗口和连接已保留。"},
      // the connection has no control session; stop and disable cannot be confirmed
      {{"control_coordinator_unavailable"}, "当前连接缺少控制会话，无法确认停止和失能。"},
      // the arm is in use by another operation
      {{"resource_busy"}, "当前机械臂正被其他操作占用。"},
      // the arm is in a safety hold; control cannot be taken yet
      {{"resource_quiescing"}, "机械臂正在执行安全保持，暂时不能获取控制权。"},
      // a motion is already running; wait or stop it first
      {{"motion_busy"}, "机械臂已有动作正在执行，请等待完成或先停止当前动作。"},
      // the target exceeds the device's joint limits
      {{"target_out_of_limit"}, "目标超出设备关节限位，本次目标未执行。请调整目标后重试。"},
      // the running motion must end before the control mode can change
      {{"MODE_CHANGE_REQUIRES_STOP"}, "当前运动尚未结束，暂不能切换控制模式，新目标未执行。"},
      // the device has not confirmed that it is enabled
      {{"NOT_ENABLED"}, "设备当前尚未确认使能，新目标未执行。"},
      // a waist or maintenance operation holds whole-body motion control
      {{"motion_interlock_busy"}, "腰部或维护操作正在占用全身运动控制。"},
      // the arm's feedback timed out; control was revoked
      {{"state_feedback_timeout", "stale_joint_feedback"}, "机械臂反馈已超时，控制权已撤销。"},
      // the command's result was not confirmed; sending stopped
      {{"command_result_timeout"}, "命令结果未确认，已停止继续发送。"},
      // sending failed; the command did not reach the device
      {{"transport_send_failed"}, "控制连接发送失败，命令没有送达设备。"},
      // holding the current position was not confirmed; further control is blocked
      {{"hold_completion_unconfirmed", "hold_completion_timeout", "safe_action_failed"},
       "当前位置保持未得到设备状态确认，已阻止继续控制。"},
      // the device did not confirm the action's end; further control is blocked
      {{"terminal_completion_unconfirmed"}, "动作没有得到设备终态确认，已阻止继续控制。"},
      // the action did not reach and settle at its target in time; later steps were stopped
      {{"motion_completion_timeout"}, "动作未在时限内达到目标并稳定，已停止后续步骤。"},
      // the link was lost (or stopped answering) after the device took the action: its end is
      // unknown and the arm may still be moving
      {{"motion_completion_unconfirmed"},
       "控制连接中断或无应答，无法确认动作是否结束，机械臂可能仍在运动。请在现场确认设备状态。"},
      // the wait for completion was cancelled; a hold is being performed
      {{"motion_completion_cancelled"}, "动作完成等待已取消，正在执行保持。"},
      // an older action waiting to be sent was cancelled; a hold is being performed
      {{"motion_command_cancelled"}, "待发送的旧动作已取消，正在执行保持。"},
      // the target parameters or motion limits are invalid
      {{"invalid_command_type",        "invalid_command_payload",
        "invalid_joint_target",        "joint_target_out_of_range",
        "invalid_joint_mode",          "invalid_pose_target",
        "pose_target_out_of_range",    "invalid_pose_quaternion",
        "invalid_pose_mode",           "relative_pose_must_be_resolved",
        "invalid_pose_plan_mode",      "motion_limit_out_of_range",
        "invalid_end_effector_target", "invalid_completion_target",
        "invalid_completion_timeout",  "invalid_target_tf",
        "invalid_quaternion",          "max_vel_out_of_bounds",
        "max_acc_out_of_bounds",       "max_jerk_out_of_bounds",
        "max_omega_out_of_bounds",     "max_alpha_out_of_bounds",
        "max_beta_out_of_bounds"},
       "目标参数或运动限制无效，新目标未执行。"},
      // the device's state session changed; completion cannot be confirmed
      {{"completion_state_epoch_changed"}, "设备状态会话已变化，动作完成无法确认。"},
      // the arm did not reach its initial pose in time; the safe disconnect was aborted
      {{"park_completion_unconfirmed", "back_to_initial_completion_timeout"},
       "机械臂未在时限内到达初始位，安全断开已中止。"},
      // the control session does not support a safe disconnect; reconnect and retry
      {{"disconnect_coordinator_unavailable"}, "当前控制会话不支持安全断开，请重新连接后再试。"},
      // the control process shutdown was not confirmed; the disconnect does not count as safe
      {{"shutdown_connection_failed", "shutdown_not_confirmed"}, "控制进程关闭状态未确认，连接没有按安全完成处理。"},
      // the control session expired; re-enter the control page
      {{"replayed_sequence", "stale_epoch", "wrong_lease"}, "控制会话已过期，请重新进入控制页面。"},
      // the controller does not support this command
      {{"unsupported_command"}, "当前控制器不支持这条命令。"},
      // the operation's result cannot be confirmed; check the device first
      {{"operation_id_unknown"}, "操作结果无法确认，请检查设备状态后再操作。"},
      // the control session was renewed; try again
      {{"coordinator_disposed"}, "控制会话已刷新，请重新操作。"},
  };
  return table;
}

// Texts of the two kinds of Cartesian pre-check refusal.
constexpr const char* kCartesianStepBudgetReason = "cartesian_preflight_step_budget_exceeded";
constexpr const char* kCartesianStepBudgetText = "直线轨迹超出规划容量，新目标未执行。请缩小目标位移。";
constexpr const char* kCartesianJointLimitsText =
    "直线轨迹无法满足关节速度、加速度或连续性限制，新目标未执行。请调整目标位姿或降低运动档位。";

}  // namespace

QString describeArmCommandError(const QString& reason) {
  if (_isCartesianPreflightRejection(reason)) {
    return QString::fromUtf8(reason == QLatin1String(kCartesianStepBudgetReason) ? kCartesianStepBudgetText
                                                                                 : kCartesianJointLimitsText);
  }
  const QByteArray code = reason.toUtf8();
  for (const ReasonText& row : reasonTexts()) {
    const bool listed =
        std::any_of(row.codes.begin(), row.codes.end(), [&](const char* candidate) { return code == candidate; });
    if (listed) return QString::fromUtf8(row.text);
  }
  return QString::fromUtf8(kUnknownArmCommandReasonPrefix) + reason;
}

QString describeArmCommandException(const ArmCommandException& error) {
  QString text = describeArmCommandError(error.reason());
  if (error.deviceReason()) {
    text += QString::fromUtf8(kArmCommandDeviceReasonPrefix) + describeArmCommandError(*error.deviceReason());
  }
  if (error.isCandidateRejection() && error.acceptedTargetRetained()) {
    text += QString::fromUtf8(kArmCommandTargetRetainedSuffix);
  }
  return text;
}

}  // namespace core
