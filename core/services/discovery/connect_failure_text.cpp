/*
 * Turns a controller's reason code and details into one sentence for the operator by trying the
 * rows from top to bottom. Only "not_ready" looks into the details to choose its row; codes
 * without a row go to armReasonText, and what that does not know ends in a general sentence
 * quoting the raw reason.
 */
#include "core/services/discovery/connect_failure_text.h"

#include "core/services/arm_command/arm_command_error_text.h"

namespace core {

QString describeConnectFailure(const QString& reason, const std::optional<QString>& details) {
  const QString detail = details.value_or(QString());
  if (reason == QLatin1String("invalid_sn")) return QStringLiteral("没有找到这台机械臂，请刷新列表后重试。");
  if (reason == QLatin1String("ota_in_progress")) return QStringLiteral("设备正在升级固件，请等待升级完成后再连接。");
  if (reason == QLatin1String("config_timeout")) return QStringLiteral("设备准备超时了，请确认机械臂已开机后再重试。");
  if (reason == QLatin1String("startup_failed_or_timeout")) {
    return QStringLiteral("机械臂驱动没有顺利启动，请检查供电、急停和关节线缆后再试。");
  }
  if (reason == QLatin1String("start_command_failed")) {
    return QStringLiteral("设备驱动启动失败，请重启设备后重试；若反复失败请联系售后。");
  }
  if (reason == QLatin1String("not_ready")) {
    // The order counts: details holding both "partially active" and "not running" get this
    // sentence.
    if (detail.contains(QLatin1String("partially active"))) {
      return QStringLiteral("设备控制进程状态不完整，为保护机械臂已取消本次连接，请重启设备后再试。");
    }
    if (detail.contains(QLatin1String("config is missing"))) return QStringLiteral("设备运行配置缺失，请联系售后处理。");
    if (detail.contains(QLatin1String("not running"))) {
      return QStringLiteral("设备驱动未在运行，请稍后重试；若多次失败请重启设备。");
    }
    return QStringLiteral("机械臂尚未就绪（") + detail + QStringLiteral("），请确认机械臂供电与线缆连接后重试。");
  }
  if (reason == QLatin1String("timeout")) {
    return QStringLiteral("连接超时了，请确认机械臂已开机，并和当前电脑在同一网络后重试。");
  }
  // Another refusal of the controller's vocabulary: the arm commands' table has its words (the
  // controller's details stay in the log).
  if (std::optional<QString> text = armReasonText(reason)) return QStringLiteral("连接没有成功：") + *text;
  // With empty details the colon part is left out: reason x alone gives 连接没有成功（x），请稍后再试。
  if (!detail.isEmpty()) {
    return QStringLiteral("连接没有成功（") + reason + QStringLiteral("：") + detail + QStringLiteral("），请稍后再试。");
  }
  return QStringLiteral("连接没有成功（") + reason + QStringLiteral("），请稍后再试。");
}

}  // namespace core
