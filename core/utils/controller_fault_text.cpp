/*
 * Builds the Chinese fault lines from loosely typed JSON. Members are read through small helpers
 * that replace a missing or mistyped value with null, 0 or a fixed text, so the describing
 * functions need few checks of their own. describeControllerFault tries the most specific account
 * first, an axis or the end effector, then falls back to a phrase table and the fault bits.
 * describeNativeDiagnostic handles two codes specially and prints the others generically.
 */
#include "core/utils/controller_fault_text.h"

#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QStringList>

#include <limits>

namespace core {
namespace {

using platform::ordered_json;

struct BitText {
  std::int64_t bit;
  const char* text;
};

// The row order is the order in which the texts appear.
const BitText kFaultBits[] = {
    {4, "反馈无效"},         {8, "进程间通信异常"},  {16, "控制指令无效"},    {32, "电机硬件故障"},
    {64, "模式切换失败"},    {128, "USB/CAN 传输异常"}, {256, "协议不可用"},   {512, "配置缺失"},
    {1024, "控制循环超时"},  {2048, "执行故障"},
};
// The sum of the bits in kFaultBits, 4 + 8 + … + 2048. It must change with the table: a bit added
// only there would be shown both by its text and as unrecognised.
constexpr std::int64_t kKnownFaultBits = 4092;

const BitText kIpcStages[] = {
    {1, "读取命令加锁"},
    {2, "发布反馈加锁"},
    {4, "发布反馈解锁"},
    {8, "读取命令解锁"},
};

struct ReasonPhrase {
  const char* reason;
  const char* phrase;
};

// Exact, case-sensitive reason texts; several reasons may share one phrase. A reason without a row
// is shown as received.
const ReasonPhrase kReasonPhrases[] = {
    {"driver_reported_fault", "驱动报告异常"},
    {"driver_fault", "驱动报告异常"},
    {"feedback_unavailable", "电机反馈不可用或已超时"},
    {"feedback_stale", "电机反馈不可用或已超时"},
    {"com_epoch_changed", "通信进程重启，原运动已中止"},
    {"end_effector_com_epoch_changed", "末端通信进程重启，原操作已中止"},
    {"end_effector_driver_fault", "末端驱动报告异常"},
    {"mode_handoff_driver_fault", "模式切换期间驱动异常"},
    {"mode_handoff_unconfirmed", "模式切换未取得设备确认"},
    {"mode_handoff_enabled_before_confirmation", "模式切换未取得设备确认"},
    {"mode_handoff_feedback_frame_invalid", "模式切换期间反馈异常"},
    {"mode_handoff_feedback_regressed", "模式切换期间反馈异常"},
    {"reference_tracking_error_exceeded", "位置或速度跟踪偏差超限"},
    {"control_deadline_missed", "控制循环超过执行期限"},
    {"explicit_recovery_unconfirmed", "恢复操作未取得设备确认"},
    {"latched_fault", "历史故障仍锁存；该历史记录没有首次原因"},
};

QString u(const char* text) { return QString::fromUtf8(text); }

const ordered_json& nullJson() {
  // Static, because member() hands out a reference to it that must outlive the call.
  static const ordered_json value;
  return value;
}

// The member `key` of a map, or null.
const ordered_json& member(const ordered_json& map, std::string_view key) {
  const ordered_json* value = platform::findKey(map, key);
  return value == nullptr ? nullJson() : *value;
}

// The text form of a member as received ("null" when absent).
QString text(const ordered_json& map, std::string_view key) { return platform::textForm(member(map, key)); }

// A JSON integer that fits in 64 bits, else 0.
std::int64_t intOrZero(const ordered_json& value) {
  // The unsigned case comes first because the JSON library's is_number_integer() is true for
  // unsigned values too, and one above the signed maximum would then be converted without the
  // range check.
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    return raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(raw);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

// A number with exactly four decimals, anything else "未知".
QString number(const ordered_json& value) {
  if (!platform::isNumber(value)) return u("未知");
  return platform::toFixed(value.get<double>(), 4);
}

// Reports the first axis in list order that is marked as exceeded, and its position before its
// velocity. The measured error comes from the axis, the tolerance from the enclosing detail. None
// when no axis is marked, which lets the caller fall back to the general phrase.
std::optional<QString> axisLine(const ordered_json& detail) {
  const ordered_json& axes = member(detail, "axes");
  if (!axes.is_array()) return std::nullopt;
  for (const ordered_json& axis : axes) {
    if (!axis.is_object()) continue;
    const QString head = QStringLiteral("J") + text(axis, "axis") + u("（CAN ") + text(axis, "can_id");
    // Comparing with a JSON true needs no type check: null, 1 or "true" is simply unequal.
    if (member(axis, "position_exceeded") == ordered_json(true)) {
      return head + u("）位置跟踪偏差超限：") + number(member(axis, "position_error_rad")) + u(" rad，允许 ") +
             number(member(detail, "position_tolerance_rad")) + QStringLiteral(" rad");
    }
    if (member(axis, "velocity_exceeded") == ordered_json(true)) {
      return head + u("）速度跟踪偏差超限：") + number(member(axis, "velocity_error_rad_s")) + u(" rad/s，允许 ") +
             number(member(detail, "velocity_tolerance_rad_s")) + QStringLiteral(" rad/s");
    }
  }
  return std::nullopt;
}

}  // namespace

QString describeControllerFaultFlags(std::int64_t flags) {
  QStringList parts;
  for (const BitText& bit : kFaultBits) {
    if ((flags & bit.bit) != 0) parts << u(bit.text);
  }
  // Whatever the table does not cover is kept visible as a number. Flags of 5 give "反馈无效、未识别故障位
  // 1（5）": 4 has a row, 1 has none.
  const std::int64_t unknown = flags & ~kKnownFaultBits;
  if (unknown != 0) parts << u("未识别故障位 ") + QString::number(unknown);
  if (parts.isEmpty()) return u("未提供原始故障位");
  return parts.join(u("、")) + u("（") + QString::number(flags) + u("）");
}

QString describeControllerFault(const ordered_json& faultDiagnostic, const QString& reason, std::int64_t flags) {
  const ordered_json& detailReason = member(faultDiagnostic, "reason");
  // Only a missing or null reason in the detail yields to the parameter; an empty text there still
  // wins and leads to the fault-bit phrase below.
  const QString used = detailReason.is_null() ? reason : platform::textForm(detailReason);

  if (used == QLatin1String("reference_tracking_error_exceeded")) {
    // Without a marked axis the reason goes on to the phrase table, as does an end-effector fault
    // whose detail is not an object.
    if (auto line = axisLine(faultDiagnostic)) return *line;
  }
  if (used == QLatin1String("end_effector_driver_fault")) {
    const ordered_json& endEffector = member(faultDiagnostic, "end_effector");
    if (endEffector.is_object()) {
      const ordered_json& model = member(endEffector, "model");
      return u("末端 CAN ") + text(endEffector, "can_id") + QStringLiteral(" ") +
             (model.is_null() ? QString() : platform::textForm(model)) + u("：") +
             describeControllerFaultFlags(intOrZero(member(endEffector, "fault_flags")) |
                                          intOrZero(member(endEffector, "active_fault_flags")));
    }
  }

  QString phrase;
  if (used.isEmpty()) {
    // The flags parameter is used only here, when there is no reason to show.
    phrase = describeControllerFaultFlags(flags) + u("；设备尚未提供具体原因");
  } else {
    phrase = used;
    for (const ReasonPhrase& row : kReasonPhrases) {
      if (used == QLatin1String(row.reason)) {
        phrase = u(row.phrase);
        break;
      }
    }
  }
  const std::int64_t driverBits = intOrZero(member(faultDiagnostic, "driver_fault_flags")) |
                                  intOrZero(member(faultDiagnostic, "driver_active_fault_flags"));
  // Stops here at zero, since describing empty flags would append "未提供原始故障位" to a complete phrase.
  if (driverBits == 0) return phrase;
  return phrase + u("：") + describeControllerFaultFlags(driverBits);
}

QString describeNativeDiagnostic(const ordered_json& event) {
  const ordered_json& code = member(event, "code");
  if (code == ordered_json("COM_IPC_FAILURE")) {
    // For this code arg0 is a set of stage bits: 5 names stages 1 and 4, "读取命令加锁、发布反馈解锁". A value
    // that is no integer counts as 0 and gives "阶段未知".
    const std::int64_t stages = intOrZero(member(event, "arg0"));
    QStringList parts;
    for (const BitText& stage : kIpcStages) {
      if ((stages & stage.bit) != 0) parts << u(stage.text);
    }
    return u("通信层共享内存异常：") + (parts.isEmpty() ? u("阶段未知") : parts.join(u("、")));
  }
  if (code == ordered_json("COM_CONTROL_TX_FAILED")) {
    // Here arg0 and arg1 are printed as received, not split into bits; an absent one shows as
    // "null".
    return u("通信层控制帧发送失败：CAN ") + text(event, "can_id") + u("，USB 错误 ") + text(event, "arg0") +
           u("，状态 ") + text(event, "arg1");
  }
  // Any other code, a missing one included, still gives a line with its layer, code and CAN id.
  return text(event, "layer") + u(" · ") + platform::textForm(code) + u(" · CAN ") + text(event, "can_id");
}

}  // namespace core
