#include "core/utils/controller_fault_text.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace {

using namespace core;
using platform::ordered_json;

ordered_json j(const char* text) { return ordered_json::parse(text); }

TEST(ControllerFaultTextTest, FaultFlags) {
  struct Case {
    std::int64_t flags;
    const char* text;
  } cases[] = {
      {0, "未提供原始故障位"},
      {12, "反馈无效、进程间通信异常（12）"},
      {4097, "未识别故障位 4097（4097）"},
      {2, "未识别故障位 2（2）"},
      {32 | 8192, "电机硬件故障、未识别故障位 8192（8224）"},
      {4092,
       "反馈无效、进程间通信异常、控制指令无效、电机硬件故障、模式切换失败、USB/CAN 传输异常、协议不可用、配置缺失、"
       "控制循环超时、执行故障（4092）"},
      {2048 | 128 | 16, "控制指令无效、USB/CAN 传输异常、执行故障（2192）"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeControllerFaultFlags(c.flags), QString::fromUtf8(c.text)) << c.flags;
  }
}

TEST(ControllerFaultTextTest, Faults) {
  struct Case {
    const char* detail;
    const char* reason;
    std::int64_t flags;
    const char* text;
  } cases[] = {
      // Tracking errors: the first axis entry that gives a line decides.
      {R"({"reason":"reference_tracking_error_exceeded","position_tolerance_rad":0.05,
          "axes":[{"axis":3,"can_id":3,"position_exceeded":true,"position_error_rad":0.1234567}]})",
       "", 0, "J3（CAN 3）位置跟踪偏差超限：0.1235 rad，允许 0.0500 rad"},
      {R"({"axes":[{"axis":3,"can_id":3,"position_exceeded":true,"position_error_rad":0.1234567}]})",
       "reference_tracking_error_exceeded", 0, "J3（CAN 3）位置跟踪偏差超限：0.1235 rad，允许 未知 rad"},
      {R"({"reason":"reference_tracking_error_exceeded","position_tolerance_rad":0.05,"velocity_tolerance_rad_s":0.2,
          "axes":[{"axis":2,"can_id":2,"position_exceeded":true,"velocity_exceeded":true,
                   "position_error_rad":0.5,"velocity_error_rad_s":0.7}]})",
       "", 0, "J2（CAN 2）位置跟踪偏差超限：0.5000 rad，允许 0.0500 rad"},
      {R"({"reason":"reference_tracking_error_exceeded","position_tolerance_rad":0.05,"velocity_tolerance_rad_s":0.2,
          "axes":["x",{"axis":1,"can_id":1,"velocity_exceeded":true,"velocity_error_rad_s":0.71},
                  {"axis":4,"can_id":4,"position_exceeded":true,"position_error_rad":1}]})",
       "", 0, "J1（CAN 1）速度跟踪偏差超限：0.7100 rad/s，允许 0.2000 rad/s"},
      {R"({"reason":"reference_tracking_error_exceeded","axes":[{"axis":1,"position_exceeded":"true"}]})", "", 0,
       "位置或速度跟踪偏差超限"},
      {R"({"reason":"reference_tracking_error_exceeded","axes":[{"axis":1,"position_exceeded":true,
          "position_error_rad":"big"}]})", "", 0, "J1（CAN null）位置跟踪偏差超限：未知 rad，允许 未知 rad"},
      // End-effector driver faults.
      {R"({"reason":"end_effector_driver_fault","end_effector":{"can_id":7,"model":"DM4310","fault_flags":32,
          "active_fault_flags":8}})", "", 0, "末端 CAN 7 DM4310：进程间通信异常、电机硬件故障（40）"},
      {R"({"reason":"end_effector_driver_fault","end_effector":{"can_id":7,"fault_flags":1.5}})", "", 0,
       "末端 CAN 7 ：未提供原始故障位"},
      {R"({"driver_fault_flags":32})", "end_effector_driver_fault", 0, "末端驱动报告异常：电机硬件故障（32）"},
      {R"({})", "end_effector_driver_fault", 0, "末端驱动报告异常"},
      // Reason phrases, the detail's reason winning over the given one.
      {R"({"reason":"feedback_stale"})", "driver_fault", 0, "电机反馈不可用或已超时"},
      {R"({})", "driver_reported_fault", 0, "驱动报告异常"},
      {R"({"driver_fault_flags":4,"driver_active_fault_flags":2048})", "driver_fault", 4,
       "驱动报告异常：反馈无效、执行故障（2052）"},
      {R"({})", "com_epoch_changed", 0, "通信进程重启，原运动已中止"},
      {R"({})", "end_effector_com_epoch_changed", 0, "末端通信进程重启，原操作已中止"},
      {R"({})", "mode_handoff_driver_fault", 0, "模式切换期间驱动异常"},
      {R"({})", "mode_handoff_enabled_before_confirmation", 0, "模式切换未取得设备确认"},
      {R"({})", "mode_handoff_feedback_regressed", 0, "模式切换期间反馈异常"},
      {R"({})", "control_deadline_missed", 0, "控制循环超过执行期限"},
      {R"({})", "explicit_recovery_unconfirmed", 0, "恢复操作未取得设备确认"},
      {R"({})", "latched_fault", 0, "历史故障仍锁存；该历史记录没有首次原因"},
      // No reason: the flags, then the note; unknown reasons as they are.
      {R"({})", "", 32, "电机硬件故障（32）；设备尚未提供具体原因"},
      {R"({})", "", 0, "未提供原始故障位；设备尚未提供具体原因"},
      {R"({"reason":null})", "", 4, "反馈无效（4）；设备尚未提供具体原因"},
      {R"({"driver_fault_flags":16})", "brake_overheat", 0, "brake_overheat：控制指令无效（16）"},
      {R"({"reason":42})", "", 0, "42"},
      {R"([1,2])", "feedback_unavailable", 0, "电机反馈不可用或已超时"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeControllerFault(j(c.detail), QString::fromUtf8(c.reason), c.flags), QString::fromUtf8(c.text))
        << c.detail << " / " << c.reason;
  }
}

TEST(ControllerFaultTextTest, NativeDiagnostics) {
  struct Case {
    const char* event;
    const char* text;
  } cases[] = {
      {R"({"code":"COM_IPC_FAILURE","arg0":5})", "通信层共享内存异常：读取命令加锁、发布反馈解锁"},
      {R"({"code":"COM_IPC_FAILURE","arg0":15})", "通信层共享内存异常：读取命令加锁、发布反馈加锁、发布反馈解锁、读取命令解锁"},
      {R"({"code":"COM_IPC_FAILURE","arg0":0})", "通信层共享内存异常：阶段未知"},
      {R"({"code":"COM_IPC_FAILURE"})", "通信层共享内存异常：阶段未知"},
      {R"({"code":"COM_IPC_FAILURE","arg0":"5"})", "通信层共享内存异常：阶段未知"},
      {R"({"code":"COM_CONTROL_TX_FAILED","can_id":3,"arg0":-19,"arg1":2})",
       "通信层控制帧发送失败：CAN 3，USB 错误 -19，状态 2"},
      {R"({"code":"COM_CONTROL_TX_FAILED","can_id":3})", "通信层控制帧发送失败：CAN 3，USB 错误 null，状态 null"},
      {R"({"layer":"driver_layer","code":"DRIVER_STALE_COMMAND","can_id":5})", "driver_layer · DRIVER_STALE_COMMAND · CAN 5"},
      {R"({"layer":"cmd_server","code":"CMD_JSON_INVALID"})", "cmd_server · CMD_JSON_INVALID · CAN null"},
      {R"({"layer":"motion_layer","code":"X","can_id":1.5})", "motion_layer · X · CAN 1.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeNativeDiagnostic(j(c.event)), QString::fromUtf8(c.text)) << c.event;
  }
}

}  // namespace
