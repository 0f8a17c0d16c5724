#include "core/services/arm_command/arm_command_error_text.h"

#include "core/services/arm_command/arm_replacement_protocol_exception.h"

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
      {{"latched_fault", "driver_reported_fault", "fault_active"}, "设备存在未清除的故障。"},
      // the old target was cancelled
      {{"superseded_by_tf_intent", "superseded_by_joint_intent", "request_cancelled", "superseded_by_hold", "superseded",
        "candidate_cancelled", "command_revoked"},
       "旧目标已取消。"},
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
      {{"arm_quiescing", "input_fenced"}, "机械臂正在执行断连屏障，已拒绝新的控制命令。"},
      // no complete, fresh stop or disable feedback; window and connection were kept
      {{"shutdown_feedback_unconfirmed"}, "未收到当前机械臂完整、新鲜的停止或失能反馈，窗口和连接已保留。"},
      // a page's stop and disable were not confirmed because the arm's link or state frames were
      // gone: the arm may still be enabled; both are sent again once fresh state arrives
      {{"stop_disable_feedback_lost"},
       "机械臂状态反馈中断，停止和失能未得到确认，机械臂可能仍处于使能状态。状态反馈恢复后将自动再次停止并失能。"},
      // a page's stop and disable were not confirmed although the arm's state is fresh (it does
      // not show itself disabled): it may still be enabled; both are sent again until confirmed
      {{"stop_disable_unconfirmed"},
       "机械臂状态反馈正常，但未显示已停止并失能，机械臂可能仍处于使能状态。将自动再次停止并失能，直到得到确认。"},
      // an exit ended a connect after it had started the arm's runtime: the controller stopped that
      // runtime (which disables the arm); no state frame confirmed it
      {{"connect_ended_by_exit"}, "连接尚未完成时程序退出，已请控制器停止该机械臂的运行时（失能），没有状态反馈确认。"},
      // inputs stay fenced until a pending stop and disable is confirmed
      {{"stop_disable_pending"}, "机械臂的停止和失能尚未得到确认，确认前已拒绝新的控制命令。"},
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
      {{"motion_interlock_busy", "waist_control_active"}, "腰部或维护操作正在占用全身运动控制。"},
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
      // the move outlived what it needs: the arm was sent a stop, and the stop was confirmed
      {{"motion_completion_timeout_stopped"},
       "动作未在时限内完成，已向机械臂发送停止，设备已确认停止；后续步骤已停止。"},
      // the move outlived what it needs: the arm was sent a stop that it did not confirm
      {{"motion_completion_timeout_stop_unconfirmed"},
       "动作未在时限内完成，已向机械臂发送停止，但设备没有确认停止，机械臂可能仍在运动。请在现场确认设备状态。"},
      // the link was lost (or stopped answering) after the device took the action: its end is
      // unknown and the arm may still be moving
      {{"motion_completion_unconfirmed"},
       "控制连接中断或无应答，无法确认动作是否结束，机械臂可能仍在运动。请在现场确认设备状态。"},
      // the arm's state frames stopped on the open link after the device took a target: the next
      // one was held back, and the arm may still be moving towards the one it took
      {{"motion_state_unconfirmed"},
       "机械臂状态反馈中断，无法确认动作是否结束，机械臂可能仍在运动。请在现场确认设备状态。"},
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
        "max_beta_out_of_bounds",      "invalid_motion_target",
        "invalid_stream_target"},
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
      {{"replayed_sequence", "stale_epoch", "wrong_lease", "session_unknown", "session_not_current",
        "resume_secret_mismatch", "owner_missing", "session_resource_mismatch", "session_resource_missing",
        "invalid_session_id", "session_open_rejected", "session_resume_rejected", "session_hello_missing",
        "state_received_before_session_hello"},
       "控制会话已过期，请重新进入控制页面。"},
      // the controller does not support this command
      {{"unsupported_command"}, "当前控制器不支持这条命令。"},
      // the operation's result cannot be confirmed; check the device first
      {{"operation_id_unknown"}, "操作结果无法确认，请检查设备状态后再操作。"},
      // the control session was renewed; try again
      {{"coordinator_disposed"}, "控制会话已刷新，请重新操作。"},
      // ---- Reasons of the controller's other refusals and of our own layers ----
      // the arm's runtime on the controller is not running
      {{"runtime_not_running"}, "控制器上的机械臂运行时未启动，命令没有执行。"},
      // the controller's runtime restarted or is another one; the session is gone
      {{"runtime_restarted", "runtime_mismatch", "runtime_id_unknown", "runtime_connection_mismatch"},
       "控制器运行时已重启，之前的控制会话已结束，未完成的动作已中断。请确认机械臂状态后重新操作。"},
      // the runtime stopped while the action ran
      {{"runtime_stopped"}, "控制器运行时已停止，动作被中断。"},
      // the controller does not speak this session protocol
      {{"unsupported_session_protocol"}, "控制器不支持当前的控制会话协议，请使用配套固件。"},
      // a command out of sequence
      {{"request_seq_not_increasing", "stream_seq_not_increasing"}, "命令序号不连续，控制器已拒绝。请重新操作。"},
      // the device's time anchor expired; check the delay
      {{"time_anchor_not_current", "time_anchor_expired", "device_time_anchor_expired"},
       "设备时间基准已过期，新目标未执行。请检查通信延迟后重试。"},
      // the real-time stream is not (or no longer) open
      {{"stream_not_active"}, "实时控制流未建立或已结束，新目标未执行。"},
      // the end effector's motion exceeded its limit
      {{"custom_end_effector_limit"}, "末端执行器动作超出限位，已停止。"},
      // the arm's feedback is stale or incomplete
      {{"feedback_stale", "feedback_unavailable", "feedback_not_fresh", "incomplete_joint_state", "pose_missing_or_stale",
        "end_effector_missing_or_stale"},
       "机械臂状态反馈中断或不完整，动作已停止或未执行。请检查设备连接。"},
      // the operator's own cancel
      {{"cancel_requested"}, "运动已按请求取消。"},
      // the arm was disabled while the action ran
      {{"arm_disabled", "disable"}, "机械臂已失能，动作被中断。"},
      // the controller does not understand the message
      {{"unknown_message_type", "invalid_request", "invalid_json", "missing_request_id"},
       "控制器无法识别这条命令，请使用配套固件。"},
      // the serial in the answer is not the arm's
      {{"serial_mismatch", "state_serial_mismatch", "wrong_serial_or_state_type", "session_serial_mismatch"},
       "控制器返回的机械臂序列号与当前连接不符，命令没有执行。请重新连接。"},
      // the controller's answer could not be read; its effect is unknown
      {{"invalid_command_result", "invalid_command_result_identity", "missing_operation_id", "command_rejected",
        "command_failed"},
       "控制器返回的命令结果无法识别，无法确认命令是否执行。请在现场确认设备状态。"},
      // the result channel of the link broke
      {{"command_result_stream_closed", "command_result_stream_error"},
       "命令结果通道已断开，无法确认命令结果。请在现场确认设备状态。"},
      // the state stream of the link broke or its frames make no sense
      {{"state_stream_closed", "state_stream_error", "state_timeout", "state_sync_timeout", "state_epoch_mismatch",
        "state_sequence_not_increasing", "invalid_state_identity", "invalid_state_publish_time", "unexpected_state_type"},
       "机械臂状态流中断或无效，无法确认设备状态。"},
      // the device is not ready
      {{"device_not_ready", "device_state_not_operational", "operational_state_missing", "runtime_state_not_ready",
        "runtime_status_unavailable"},
       "设备尚未就绪，命令没有发送。请查看连接状态。"},
      // the trajectory's end was replaced by another target
      {{"completed_endpoint_changed"}, "轨迹终点已被其他目标取代，无法确认运动已结束。"},
      // too many actions wait for their confirmation
      {{"completion_binding_capacity"}, "等待确认的动作过多，新动作未发送。"},
      // another page took over the action
      {{"completion_owner_mismatch"}, "动作已由其他页面接管，完成状态无法在此确认。"},
      // nothing to execute
      {{"empty_command_sequence"}, "没有可执行的命令。"},
      // a target is needed first
      {{"target_command_required"}, "请先给出运动目标。"},
      // the target input was closed
      {{"target_input_closed"}, "目标输入已关闭，新目标未发送。"},
      // the firmware does not announce what real-time or straight-line control needs
      {{"target_ttl_unadvertised", "cartesian_tool_id_unadvertised"}, "当前固件未声明实时或直线控制所需的参数，请升级配套固件。"},
      // another arm of the group is moving
      {{"arm_group_running"}, "设备仍在运行机械臂进程，请先断开并停止控制。"},
      // the camera or calibration runtime holds the arm
      {{"calibration_runtime_active", "camera_runtime_active", "capture_runtime_active"},
       "相机或标定程序正在占用机械臂，请先关闭后再试。"},
      // a maintenance step of our own
      {{"maintenance_ownership_lost"}, "维护操作已失去对机械臂的控制权，操作已停止。"},
      {{"maintenance_disable_unconfirmed"}, "维护前的失能未得到设备确认，维护没有开始。"},
      {{"maintenance_feedback_unconfirmed"}, "维护所需的设备反馈未得到确认，维护没有开始。"},
      {{"maintenance_fault_or_unknown"}, "设备存在故障或状态未知，不能开始维护。"},
      {{"maintenance_runtime_not_idle"}, "控制器运行时仍在工作，不能开始维护。"},
      {{"maintenance_already_attempted"}, "本次维护已尝试过，请重新连接后再试。"},
      {{"maintenance_deadline_expired"}, "维护操作超出时限，已停止。"},
      {{"maintenance_active"}, "控制器正在执行维护操作，请稍后再试。"},
      {{"maintenance_not_active"}, "控制器未处于维护状态，操作没有执行。"},
      {{"gateway_closed"}, "维护通道已关闭，维护没有完成。"},
      {{"profile_not_ready"}, "控制器的产品配置尚未就绪，请稍后再试。"},
      // what the controller reports about its processes does not match
      {{"process_evidence_missing", "process_evidence_invalid", "resource_set_mismatch", "resource_invalid",
        "resource_identity_mismatch", "inventory_identity_mismatch", "selection_identity_mismatch",
        "selection_process_mismatch", "shutdown_identity_mismatch"},
       "控制器报告的进程或资源与预期不符，维护没有继续。请重新连接后再试。"},
      {{"shutdown_unconfirmed"}, "控制器进程停止未得到确认，维护没有继续。"},
      // the controller is not the one this connection belongs to
      {{"controller_identity_mismatch", "controller_identity_missing", "arm_id_mismatch"},
       "控制器身份与当前连接不符，操作没有执行。请重新连接。"},
      // the end effector's runtime and configuration
      {{"end_effector_configuration_mismatch"}, "末端执行器配置与设备不一致，操作没有执行。"},
      {{"end_effector_runtime_not_ready", "end_effector_runtime_unknown", "end_effector_existing_runtime_unconfirmed"},
       "末端执行器运行时未就绪或状态未知，操作没有执行。"},
      {{"end_effector_runtime_identity_mismatch", "end_effector_maintenance_identity_mismatch",
        "end_effector_maintenance_resource_mismatch"},
       "末端执行器的设备标识与当前连接不符，操作没有执行。"},
      {{"end_effector_shutdown_unconfirmed"}, "末端执行器停止未得到设备确认。"},
      {{"custom_end_effector_unsupported"}, "当前设备不支持自定义末端执行器。"},
      // the refusals of a controller's settings writes
      {{"confirmation_required"}, "控制器要求的写入确认口令不符，设置没有保存。请检查写入确认设置。"},
      {{"invalid_sn"}, "控制器上没有这个序列号的机械臂。"},
      {{"invalid_positions"}, "控制器拒绝了这组关节角（数值无效或超出限位）。"},
      {{"invalid_tuning"}, "控制器拒绝了这组调参数值（数值无效或超出范围）。"},
      {{"ota_in_progress"}, "设备正在升级固件，请等待升级完成后再操作。"},
      {{"busy"}, "设备当前忙碌，命令没有执行。请稍后再试。"},
      // the refusals of the controller's selection, set-up, naming and end-effector requests
      {{"profile_not_provisioned"}, "控制器尚未完成产品配置，请先完成机械臂配置后再连接。"},
      {{"missing_sn"}, "请求没有带上机械臂序列号，控制器已拒绝。"},
      {{"invalid_display_name"}, "控制器拒绝了这个名称（过长或含有控制字符），请修改后重试。"},
      {{"invalid_stage"}, "控制器无法识别这一步配置请求，请使用配套固件。"},
      {{"invalid_arm_configuration"}, "控制器不接受所选的机械臂型号、安装方式或左右侧，请检查后重试。"},
      {{"runtime_running"}, "机械臂运行时仍在运行，配置没有修改。请先断开机械臂后再修改。"},
      {{"invalid_end_effector"}, "控制器拒绝了这组末端执行器配置（类型或参数无效）。"},
      {{"configuration_failed"}, "控制器没有完成这次配置，请稍后重试。"},
  };
  return table;
}

// Texts of the two kinds of Cartesian pre-check refusal.
constexpr const char* kCartesianStepBudgetReason = "cartesian_preflight_step_budget_exceeded";
constexpr const char* kCartesianStepBudgetText = "直线轨迹超出规划容量，新目标未执行。请缩小目标位移。";
constexpr const char* kCartesianJointLimitsText =
    "直线轨迹无法满足关节速度、加速度或连续性限制，新目标未执行。请调整目标位姿或降低运动档位。";

}  // namespace

std::optional<QString> armReasonText(const QString& reason) {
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
  return armReplacementReasonText(reason);
}

QString describeStopDisablePending(bool stateFresh) {
  return stateFresh ? QStringLiteral("停止和失能尚未得到确认：机械臂状态反馈正常，但未显示已停止并失能，可能仍处于使能状态。"
                                     "正在自动再次停止并失能，确认前不接受新的控制命令。")
                    : QStringLiteral("停止和失能尚未得到确认：机械臂状态反馈中断，可能仍处于使能状态。"
                                     "状态反馈恢复后将自动再次停止并失能，确认前不接受新的控制命令。");
}

bool isStopDisablePendingReason(const QString& reason) {
  return reason == QLatin1String("stop_disable_unconfirmed") || reason == QLatin1String("stop_disable_feedback_lost") ||
         reason == QLatin1String("stop_disable_pending");
}

QString describeArmCommandError(const QString& reason) {
  if (std::optional<QString> text = armReasonText(reason)) return *text;
  return QString::fromUtf8(kUnknownArmCommandReasonPrefix) + reason;
}

QString describeArmCommandException(const ArmCommandException& error) {
  // A runtime that restarted refuses the old one's requests under its new id before its first
  // state frame has told so: whatever the reply looked like, the restart is what happened.
  if (isArmRuntimeRestart(error)) return describeArmCommandError(QStringLiteral("runtime_restarted"));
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
