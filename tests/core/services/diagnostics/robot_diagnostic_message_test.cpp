/*
 * Checks how diagnostic events become operator texts and how repeats of them are held back. The
 * message test runs a table of layer and code pairs through the message service and compares whole
 * messages, including fallback texts for unrecognised codes. The deduper tests inject a clock
 * backed by a local variable, so they move time by hand instead of sleeping. Call order matters
 * there, because each accepted announcement changes what later calls return.
 */
#include "core/services/diagnostics/robot_diagnostic_deduper.h"
#include "core/services/diagnostics/robot_diagnostic_message_service.h"

#include <gtest/gtest.h>

namespace {

using namespace core;
using namespace std::chrono_literals;

// Codes go through fromLatin1, so they must stay plain ASCII. Leaving out canId gives an event
// tied to no bus id.
RobotDiagnosticEvent event(RobotDiagnosticLayer layer, const char* code, std::optional<std::int64_t> canId = std::nullopt,
                           RobotDiagnosticSeverity severity = RobotDiagnosticSeverity::error) {
  RobotDiagnosticEvent e;
  e.layer = layer;
  e.code = QString::fromLatin1(code);
  e.canId = canId;
  e.severity = severity;
  return e;
}

TEST(RobotDiagnosticMessageTest, TextsByCodeAndLayer) {
  using L = RobotDiagnosticLayer;
  struct Case {
    L layer;
    const char* code;
    const char* title;
    const char* detail;
    const char* advice;
  } cases[] = {
      {L::cmdServer, "CMD_JSON_INVALID", "命令服务收到无效指令", "命令服务无法解析当前 GUI 或 SDK 发出的控制指令。",
       "请停止当前操作并重新发送指令；如果持续出现，请检查控制入口版本。"},
      {L::cmdServer, "CMD_IPC_SEND_FAILED", "命令服务转发失败", "命令服务已收到指令，但转发到下层控制链路失败。",
       "请确认控制服务仍在运行，必要时重新连接机械臂。"},
      {L::motionLayer, "MOTION_COMMAND_INVALID", "运动层拒绝指令", "运动层检测到指令格式或目标参数无效。",
       "请检查目标关节、末端位姿或轨迹参数后重试。"},
      {L::motionLayer, "MOTION_TRAJECTORY_ERROR", "运动层轨迹规划失败", "运动层无法生成当前目标的关节轨迹。",
       "请降低速度/加速度限制，或调整目标位置后重试。"},
      {L::motionLayer, "MOTION_CARTESIAN_IK_FAILED", "末端目标无法到达", "运动层无法为当前笛卡尔目标求解关节角。",
       "请调整目标位置或姿态后重试。"},
      {L::motionLayer, "MOTION_CARTESIAN_RUCKIG_ERROR", "运动层笛卡尔轨迹失败", "运动层无法生成当前末端目标的平滑轨迹。",
       "请降低末端速度/加速度限制，或缩短目标位移后重试。"},
      {L::driverLayer, "DRIVER_PID_INVALID_INPUT", "驱动层控制输入异常", "驱动层检测到 PID 输入或输出包含无效数值。",
       "请停止当前动作并重新下发安全目标；若重复出现，请检查目标参数。"},
      {L::driverLayer, "DRIVER_STALE_COMMAND", "驱动层忽略过期指令", "驱动层收到的控制指令已过期，已拒绝执行。",
       "请检查控制链路延迟和网络连接后重试。"},
      {L::driverLayer, "DRIVER_UNSUPPORTED_MODE", "驱动层不支持该控制模式", "驱动层拒绝了当前电机控制模式。",
       "请切换到支持的控制模式后重新发送指令。"},
      {L::comLayer, "COM_DEADLINE_MISSED", "通信层控制周期超时", "通信层检测到 CAN-FD 控制循环未按时完成。",
       "请降低操作频率并观察状态；如果连续出现，请停止运动并检查设备负载。"},
      {L::comLayer, "COM_SAFE_MODE_ENTERED", "通信层已进入安全模式", "通信层因连续控制周期异常进入安全保护。",
       "请立即停止操作，检查 CAN-FD 连接和电机状态后重新上电或重启控制服务。"},
      {L::comLayer, "COM_MODE_SWITCH_FAILED", "通信层电机模式切换失败", "通信层未能完成电机硬件控制模式切换。",
       "请停止当前操作，检查电机使能状态和 CAN-FD 通信后重试。"},
      // Unknown codes: the layer's general texts.
      {L::driverLayer, "DRIVER_NEW_THING", "驱动层报告控制异常", "驱动层报告了未识别的控制诊断事件。",
       "请停止当前操作并查看设备日志中的诊断详情。"},
      {L::cmdServer, "X", "命令服务报告控制异常", "命令服务报告了未识别的控制诊断事件。",
       "请停止当前操作并查看设备日志中的诊断详情。"},
      {L::motionLayer, "X", "运动层报告控制异常", "运动层报告了未识别的控制诊断事件。",
       "请停止当前操作并查看设备日志中的诊断详情。"},
      {L::comLayer, "X", "通信层报告控制异常", "通信层报告了未识别的控制诊断事件。",
       "请停止当前操作并查看设备日志中的诊断详情。"},
  };
  const RobotDiagnosticMessageService service;
  for (const Case& c : cases) {
    // Warning differs from the helper's default of error, so a service that ignored the event's
    // severity and always reported error would fail here.
    const RobotDiagnosticMessage message =
        service.messageFor(event(c.layer, c.code, std::nullopt, RobotDiagnosticSeverity::warning));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(message, (RobotDiagnosticMessage{QString::fromUtf8(c.title), QString::fromUtf8(c.detail),
                                               QString::fromUtf8(c.advice), RobotDiagnosticSeverity::warning}))
        << c.code;
  }
}

TEST(RobotDiagnosticDeduperTest, AnnouncesOncePerWindowCountedFromTheLastAnnouncement) {
  qint64 now = 1'000'000'000;
  // The lambda captures by reference, so changing now moves the deduper's clock; now must
  // therefore outlive the deduper. Ticks are microseconds.
  RobotDiagnosticDeduper deduper(RobotDiagnosticDeduper::kDefaultWindow, [&] { return now; });
  const auto stale = event(RobotDiagnosticLayer::driverLayer, "DRIVER_STALE_COMMAND", 3);

  EXPECT_TRUE(deduper.shouldNotify(stale));
  now += 4'900'000;
  EXPECT_FALSE(deduper.shouldNotify(stale));
  // Another bus id, code or layer is another diagnostic.
  EXPECT_TRUE(deduper.shouldNotify(event(RobotDiagnosticLayer::driverLayer, "DRIVER_STALE_COMMAND", 4)));
  EXPECT_TRUE(deduper.shouldNotify(event(RobotDiagnosticLayer::comLayer, "DRIVER_STALE_COMMAND", 3)));
  now += 100'000;  // 5.0 s after the first announcement; the suppressed one did not count
  // Elapsed time is exactly 5,000,000 ticks, so the window's end already counts as outside it.
  EXPECT_TRUE(deduper.shouldNotify(stale));
  EXPECT_FALSE(deduper.shouldNotify(stale));

  // A clock that went backwards never suppresses.
  now -= 1'000'000;
  EXPECT_TRUE(deduper.shouldNotify(stale));
  now += 10;
  // The announcement after the backward step must have replaced the stored time. Against the old
  // one, the clock would still be 999,990 ticks behind and this call would return true.
  EXPECT_FALSE(deduper.shouldNotify(stale));
}

TEST(RobotDiagnosticDeduperTest, KeysOutsideTheirWindowAreNotKeptForever) {
  qint64 now = 1'000'000'000;
  RobotDiagnosticDeduper deduper(RobotDiagnosticDeduper::kDefaultWindow, [&] { return now; });
  const auto stale = event(RobotDiagnosticLayer::driverLayer, "DRIVER_STALE_COMMAND", 3);
  EXPECT_TRUE(deduper.shouldNotify(stale));
  // A controller that names a new code in every event, ten a second for an hour.
  for (int i = 0; i < 36'000; ++i) {
    now += 100'000;
    // The named string keeps the c_str() pointers below valid for the whole iteration.
    const std::string code = "CODE_" + std::to_string(i);
    ASSERT_TRUE(deduper.shouldNotify(event(RobotDiagnosticLayer::comLayer, code.c_str(), 1)));
    // Every tenth code is repeated at the same tick, so pruning may not drop a key that is still
    // inside its window.
    if (i % 10 == 0) EXPECT_FALSE(deduper.shouldNotify(event(RobotDiagnosticLayer::comLayer, code.c_str(), 1)));
  }
  // At one code per 0.1 s, a 5 s window spans about 50 codes, so 256 leaves room for delayed
  // pruning while 36,000 retained keys would fail.
  EXPECT_LE(deduper.size(), 256u);
  EXPECT_TRUE(deduper.shouldNotify(stale));
  EXPECT_FALSE(deduper.shouldNotify(stale));
}

}  // namespace
