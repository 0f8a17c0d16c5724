/*
 * Gives a refused arm replacement its wording for the user and tests whether a controller lists
 * the wanted arm alone. The exception carries reason, message and shortened details separately,
 * beside one combined text for logs and generic handlers. A reason is looked up first in the setup
 * table here, then in the arm commands' table, and falls back to a sentence that quotes the code
 * itself.
 */
#include "core/services/arm_command/arm_replacement_protocol_exception.h"

#include "core/services/arm_command/arm_command_error_text.h"

#include "platform/text/json.h"
#include "platform/text/utf.h"

namespace core {

// The base class is initialised before the members, so its text is joined from message and reason
// while both are still intact; only then are they moved. The details stay out of what() and are
// reachable through details() alone.
ArmReplacementProtocolException::ArmReplacementProtocolException(QString reason, QString message, QString details)
    : std::runtime_error((message + QStringLiteral("（") + reason + QStringLiteral("）")).toStdString()),
      reason_(std::move(reason)),
      message_(std::move(message)),
      details_(platform::cutUtf16(details, kArmReplacementDetailsMaxLength)) {}

std::optional<QString> armReplacementReasonText(const QString& reason) {
  static const char* const detection = "请断开原机械臂，并且只连接要替换的这一台机械臂后重试。";
  static const char* const busy = "请先停止机械臂控制、相机、标定和采集任务，再重新更换。";
  static const char* const upload = "控制器需要这台机械臂的 URDF，尚未迁移绑定。请使用 GUI 下载并上传模型后重试。";
  struct Row {
    const char* reason;
    const char* text;
  };
  static const Row rows[] = {
      {"replacement_arm_detection_mismatch", detection},
      {"replacement_arm_detection_changed", detection},
      {"ota_in_progress", "控制器正在升级，请等待升级完成后再更换机械臂。"},
      {"waist_control_active", busy},
      {"arm_group_running", busy},
      {"camera_runtime_active", busy},
      {"calibration_runtime_active", busy},
      {"capture_runtime_active", busy},
      {"runtime_status_unavailable", "暂时无法确认控制器是否空闲，请稍后重试。"},
      {"stale_product_profile", "产品档案已经发生变化，请刷新设备列表后重试。"},
      {"self_service_replacement_not_supported", "当前产品档案不支持用户自助换臂。"},
      {"controller_identity_mismatch", "控制器身份与产品档案不一致，已拒绝更换。"},
      {"urdf_upload_required", upload},
      {"urdf_not_found", upload},
      {"urdf_not_published",
       "云端尚未发布这台机械臂的 URDF，尚未迁移绑定。请联系技术支持确认该序列号的模型已发布后重试。"},
      {"urdf_download_failed",
       "GUI 从公网下载 URDF 失败，尚未迁移绑定。请查看错误详情，检查本机网络、系统时间及证书。"},
      {"urdf_metadata_invalid",
       "这台机械臂的公网 URDF 元数据无效或序列号不匹配，尚未迁移绑定。请联系技术支持检查模型文件。"},
      {"urdf_cache_write_failed", "控制器保存或备份 URDF 缓存失败，尚未迁移绑定。请检查存储空间与文件权限。"},
      {"urdf_verify_failed", "从公网下载的 URDF 文件校验失败，尚未迁移绑定。请重试；若仍失败，请联系技术支持。"},
      {"arm_replacement_commit_failed", "产品档案写入失败，控制器已恢复原配置，请重试。"},
      {"arm_replacement_rollback_failed", "产品档案恢复失败，请停止使用并联系技术支持。"},
  };
  for (const Row& row : rows) {
    // The match is exact and case-sensitive. Reasons are plain ASCII, so Latin-1 serves for them,
    // while the Chinese texts must be read as UTF-8 or they would come out garbled.
    if (reason == QLatin1String(row.reason)) return QString::fromUtf8(row.text);
  }
  return std::nullopt;
}

QString describeArmReplacementError(const QString& reason) {
  // The setup table goes first, so a reason known to both tables gets the wording that fits a
  // replacement.
  if (std::optional<QString> text = armReplacementReasonText(reason)) return *text;
  // Another refusal of the controller's vocabulary has words in the arm commands' table.
  if (std::optional<QString> text = armReasonText(reason)) return *text;
  return QStringLiteral("更换机械臂失败（") + reason + QStringLiteral("），请检查连接后重试。");
}

bool hasExactlyOneReplacementArm(const platform::ordered_json& armsList, const QString& serial) {
  if (!armsList.is_object()) return false;
  const platform::ordered_json* sns = platform::findKey(armsList, "available_sns");
  // The count is of raw entries: a list that names the wanted serial twice has size 2 and is
  // refused.
  if (sns == nullptr || !sns->is_array() || sns->size() != 1) return false;
  const platform::ordered_json& only = sns->front();
  // The type test comes first because a lone number or null is a mismatch, not an error. The
  // serial is compared as it stands, without trimming.
  return only.is_string() && platform::fromJsonString(only) == serial;
}

}  // namespace core
