/*
 * Pins what the operator reads when replacing or connecting an arm fails, together with two small
 * rules around those flows: which arm list permits a replacement and which token may close a
 * connection dialog. Both text functions have sentences of their own for some reasons, borrow the
 * arm commands' wording for others, and quote the raw reason when nothing fits. The tests are
 * independent of one another and mostly run as tables.
 */
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/discovery/connect_failure_text.h"
#include "core/services/discovery/connection_dialog_lease.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

using namespace core;
using platform::ordered_json;

namespace {

// Reasons are matched by exact case: ota_in_progress has its own sentence, while OTA_IN_PROGRESS
// falls through to the general one that quotes the reason. An empty reason ends there too, with
// empty parentheses.
TEST(DescribeArmReplacementErrorTest, Table) {
  // These three sentences are shared by several reasons, so a change of wording has to be made for
  // the whole group.
  const QString detection = QStringLiteral("请断开原机械臂，并且只连接要替换的这一台机械臂后重试。");
  const QString busy = QStringLiteral("请先停止机械臂控制、相机、标定和采集任务，再重新更换。");
  const QString upload = QStringLiteral("控制器需要这台机械臂的 URDF，尚未迁移绑定。请使用 GUI 下载并上传模型后重试。");
  struct Case {
    const char* reason;
    QString text;
  } cases[] = {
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
      // another refusal of the controller's vocabulary: the arm commands' table
      {"invalid_stage", describeArmCommandError(QStringLiteral("invalid_stage"))},
      {"arm_setup_failed", "更换机械臂失败（arm_setup_failed），请检查连接后重试。"},
      {"OTA_IN_PROGRESS", "更换机械臂失败（OTA_IN_PROGRESS），请检查连接后重试。"},
      {"", "更换机械臂失败（），请检查连接后重试。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeArmReplacementError(QString::fromUtf8(c.reason)), c.text) << c.reason;
  }
}

TEST(ArmReplacementProtocolExceptionTest, TextFormAndDetailsCut) {
  const ArmReplacementProtocolException plain(QStringLiteral("urdf_verify_failed"), QStringLiteral("模型响应超过允许大小。"));
  // what() joins the message and the reason code in full-width parentheses, as UTF-8.
  EXPECT_STREQ(plain.what(), "模型响应超过允许大小。（urdf_verify_failed）");
  EXPECT_TRUE(plain.details().isEmpty());

  // The limit is 4000 UTF-16 units. With 3999 letters the pair fills units 4000 and 4001, so a
  // plain cut would keep its first half; the whole pair goes and 3999 units remain. With 3998
  // letters the pair ends exactly at 4000 and stays, and just the "b" is lost.
  const QString pair = QString::fromUtf8("😀");  // two UTF-16 code units
  struct Case {
    QString details;
    QString kept;
  } cases[] = {
      {QString(4000, 'a'), QString(4000, 'a')},
      {QString(4001, 'a'), QString(4000, 'a')},
      {QString(3999, 'a') + pair, QString(3999, 'a')},  // never half a pair
      {QString(3998, 'a') + pair + "b", QString(3998, 'a') + pair},
  };
  for (const Case& c : cases) {
    const ArmReplacementProtocolException error(QStringLiteral("r"), QStringLiteral("m"), c.details);
    EXPECT_EQ(error.details(), c.kept) << c.details.size();
  }
}

// True needs an object whose available_sns is an array holding the expected serial number and
// nothing else. A second arm, another arm, an empty list or a wrong type gives false, and
// malformed input must not throw.
TEST(HasExactlyOneReplacementArmTest, Table) {
  struct Case {
    ordered_json armsList;
    bool result;
  } cases[] = {
      {{{"available_sns", {"SN1"}}}, true},
      {{{"available_sns", {"SN1", "SN2"}}}, false},
      {{{"available_sns", {"SN2"}}}, false},
      {{{"available_sns", ordered_json::array()}}, false},
      {{{"available_sns", "SN1"}}, false},
      {{{"available_sns", {1}}}, false},
      {ordered_json::object(), false},
      {ordered_json::array({"SN1"}), false},
  };
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(hasExactlyOneReplacementArm(c.armsList, QStringLiteral("SN1")), c.result) << "row " << row++;
  }
}

// Details change the text for not_ready and for unknown reasons; known ones such as invalid_sn
// ignore them. The not_ready match is case-sensitive: "runtime partially active (2/6)" gets its
// own sentence, but "Partially Active" is quoted in the general one.
TEST(DescribeConnectFailureTest, Table) {
  struct Case {
    const char* reason;
    // No details and empty details lead to the same text, as the paired rows for not_ready and
    // config_error show.
    std::optional<QString> details;
    QString text;
  } cases[] = {
      {"invalid_sn", "x", "没有找到这台机械臂，请刷新列表后重试。"},
      {"ota_in_progress", std::nullopt, "设备正在升级固件，请等待升级完成后再连接。"},
      {"config_timeout", std::nullopt, "设备准备超时了，请确认机械臂已开机后再重试。"},
      {"startup_failed_or_timeout", std::nullopt, "机械臂驱动没有顺利启动，请检查供电、急停和关节线缆后再试。"},
      {"start_command_failed", std::nullopt, "设备驱动启动失败，请重启设备后重试；若反复失败请联系售后。"},
      {"not_ready", "runtime partially active (2/6)",
       "设备控制进程状态不完整，为保护机械臂已取消本次连接，请重启设备后再试。"},
      {"not_ready", "runtime config is missing", "设备运行配置缺失，请联系售后处理。"},
      {"not_ready", "driver not running", "设备驱动未在运行，请稍后重试；若多次失败请重启设备。"},
      {"not_ready", "Partially Active", "机械臂尚未就绪（Partially Active），请确认机械臂供电与线缆连接后重试。"},
      {"not_ready", std::nullopt, "机械臂尚未就绪（），请确认机械臂供电与线缆连接后重试。"},
      {"not_ready", "", "机械臂尚未就绪（），请确认机械臂供电与线缆连接后重试。"},
      {"timeout", "late", "连接超时了，请确认机械臂已开机，并和当前电脑在同一网络后重试。"},
      // Another refusal of the controller's vocabulary: the arm commands' table, without the
      // controller's English details.
      {"maintenance_active", "maintenance is in progress",
       "连接没有成功：" + describeArmCommandError(QStringLiteral("maintenance_active"))},
      {"profile_not_provisioned", "the controller has no product profile",
       "连接没有成功：" + describeArmCommandError(QStringLiteral("profile_not_provisioned"))},
      {"arm_id_mismatch", std::nullopt, "连接没有成功：" + describeArmCommandError(QStringLiteral("arm_id_mismatch"))},
      // A reason nobody knows yet (a newer firmware's): as received.
      {"config_error", "late", "连接没有成功（config_error：late），请稍后再试。"},
      {"config_error", "", "连接没有成功（config_error），请稍后再试。"},
      {"config_error", std::nullopt, "连接没有成功（config_error），请稍后再试。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeConnectFailure(QString::fromUtf8(c.reason), c.details), c.text)
        << c.reason << " / " << c.details.value_or("<none>").toStdString();
  }
}

// Tokens count up from 1 and are not reused, which is how a late call from an earlier dialog is
// recognized. release() returns true just for the current token, so a caller can tell whether the
// dialog was still its own.
TEST(ConnectionDialogLeaseTest, OnlyTheCurrentTokenCloses) {
  ConnectionDialogLease lease;
  EXPECT_FALSE(lease.isActive());
  const int first = lease.acquire();
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(lease.release(first));
  EXPECT_FALSE(lease.isActive());
  EXPECT_FALSE(lease.release(first));  // released twice: nothing

  const int second = lease.acquire();
  EXPECT_EQ(second, 2);
  // A late release or completion of the first dialog leaves the second one current.
  EXPECT_FALSE(lease.release(first));
  // complete() returns no verdict, so the active token is read to show that the stale call changed
  // nothing.
  lease.complete(first);
  EXPECT_EQ(lease.activeToken(), second);
  lease.complete(second);
  EXPECT_FALSE(lease.isActive());
  // Completing already ended the lease, so the usual release afterwards finds nothing to do.
  EXPECT_FALSE(lease.release(second));
}

}  // namespace
