/*
 * Runs the setup conversation over the caller's `send`: a first prepare, a model download with a
 * second prepare when asked for, then a commit. SetupRun builds each request and checks its reply,
 * so setup() sees only replies that carry the right identity and no error status. The profile hash
 * of the first reply is kept in the run and sent with each later request, which ties the steps to
 * one profile version. The profile is returned only after profileMatches accepts it; other
 * outcomes are thrown.
 */
#include "core/services/discovery/single_arm_setup_service.h"

#include "core/models/product_profile.h"
#include "core/models/ota/update_fields.h"
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "platform/async/clock.h"
#include "platform/async/with_timeout.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace core {
namespace {

using platform::ordered_json;

bool isProfileHash(const QString& text) { return text == QLatin1String("absent") || isLowerSha256Hex(text); }

// The member's text form; none when it is missing or null.
std::optional<QString> memberText(const ordered_json& object, std::string_view key) {
  const ordered_json* value = platform::findKey(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return platform::textForm(*value);
}

// Unlike memberText this takes no text form: a number 1 does not equal the text "1".
bool isTextMember(const ordered_json& object, std::string_view key, const QString& expected) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && value->is_string() && platform::fromJsonString(*value) == expected;
}

// One setup's exchanges: the request counter and the expected profile hash live for one call.
struct SetupRun {
  QString controllerId;
  QString serial;
  ArmSetupConfiguration configuration;
  SingleArmSetupSend send;
  int exchanges = 0;
  // Unset during the first exchange, whose request therefore has no "expected_profile_sha256";
  // setup() fills it from that reply.
  std::optional<QString> expectedHash;

  QCoro::Task<ordered_json> exchange(const char* stage, std::optional<ordered_json> upload = std::nullopt) {
    ++exchanges;
    ordered_json request = ordered_json::object();
    request["type"] = "setup_single_arm";
    // The clock value alone could repeat, so the counter is added: the second exchange at
    // 1700000000000000 µs gets "1700000000000000-2". The suffix differs within a run even if the
    // clock steps back.
    request["request_id"] = QString::number(platform::clock().wallMicros()).toStdString() + "-" +
                            std::to_string(exchanges);
    request["controller_id"] = platform::toJsonString(controllerId);
    request["sn"] = platform::toJsonString(serial);
    request["model"] = platform::toJsonString(configuration.model);
    request["mount"] = platform::toJsonString(configuration.mount);
    request["side"] = platform::toJsonString(configuration.side);
    request["stage"] = stage;
    if (expectedHash) request["expected_profile_sha256"] = platform::toJsonString(*expectedHash);
    if (upload) request["upload"] = std::move(*upload);
    const ordered_json requestId = request["request_id"];

    const ordered_json reply =
        co_await platform::withTimeout(send(request), kSingleArmSetupExchangeTimeout.get(), "setup_single_arm");
    // Identity is checked before the status, so an error reply for another request, controller or
    // arm is reported as a mismatch and its reason is not used.
    const bool matches = reply.is_object() && isTextMember(reply, "type", QStringLiteral("single_arm_setup")) &&
                         platform::findKey(reply, "request_id") != nullptr && *platform::findKey(reply, "request_id") == requestId &&
                         isTextMember(reply, "controller_id", controllerId) && isTextMember(reply, "sn", serial);
    if (!matches) {
      throw ArmReplacementProtocolException(QStringLiteral("arm_setup_response_mismatch"),
                                            QStringLiteral("设备身份或配置回执不一致，已停止连接。"));
    }
    if (isTextMember(reply, "status", QStringLiteral("error"))) {
      // "reason" may be any JSON value but null, as memberText takes its text form. A missing one
      // becomes "arm_setup_failed", so the exception has a reason either way.
      const QString reason = memberText(reply, "reason").value_or(QStringLiteral("arm_setup_failed"));
      throw ArmReplacementProtocolException(reason, describeArmReplacementError(reason),
                                            memberText(reply, "details").value_or(QString()));
    }
    co_return reply;
  }

  // The committed profile names this controller and exactly the arm being set up.
  bool profileMatches(const ProductProfile& profile) const {
    if (profile.controllerId != controllerId || profile.productKind != ProductKind::halvorn) return false;
    if (profile.arms.size() != 1) return false;
    const ProductArm& arm = profile.arms.front();
    if (arm.sn != serial || arm.model != configuration.model || arm.mount != configuration.mount) return false;
    // The role counts only for the "side" mount: with side "left", an arm whose role is "right" is
    // refused there, while an "upright" arm passes with either role.
    return configuration.mount != QLatin1String("side") || arm.role == configuration.side;
  }
};

}  // namespace

// The arguments are taken by value, so the coroutine owns them across its suspensions. That keeps
// `transfer` alive during the download and makes the reference to onProgress in the lambda below
// valid until the end.
QCoro::Task<ProductProfile> SingleArmSetupService::setup(QString controllerId, QString model, QString mount,
                                                         std::function<void(const QString&)> onProgress,
                                                         SingleArmSetupSend send, QString serial, QString side,
                                                         std::shared_ptr<UrdfTransferService> transfer) {
  SetupRun run;
  run.controllerId = std::move(controllerId);
  run.serial = std::move(serial);
  run.configuration = {std::move(model), std::move(mount), std::move(side)};
  run.send = std::move(send);
  auto progress = [&onProgress](const char* text) {
    if (onProgress) onProgress(QString::fromUtf8(text));
  };

  progress("正在准备当前机械臂的配置与模型...");
  ordered_json reply = co_await run.exchange("prepare");
  const ordered_json* hash = platform::findKey(reply, "profile_sha256");
  // The hash is required even when the reply asks for an upload, because the second prepare and
  // the commit both send it. The text "absent" is accepted in place of a digest and is sent back
  // in the same way.
  if (hash == nullptr || !hash->is_string() || !isProfileHash(platform::fromJsonString(*hash))) {
    throw ArmReplacementProtocolException(QStringLiteral("arm_setup_response_invalid"),
                                          QStringLiteral("控制器没有返回有效配置版本。"));
  }
  run.expectedHash = platform::fromJsonString(*hash);

  if (isTextMember(reply, "status", QStringLiteral("upload_required"))) {
    progress("正在下载当前机械臂模型并上传控制器...");
    if (!transfer) {
      throw ArmReplacementProtocolException(QStringLiteral("urdf_download_failed"),
                                            QStringLiteral("GUI 下载模型失败，请检查本机网络、时间和证书。"));
    }
    // This limit covers the metadata request and the file request together, on top of the limits
    // that the transfer service sets for each of them.
    ordered_json package = co_await platform::withTimeout(transfer->download(run.serial),
                                                          kSingleArmSetupDownloadTimeout.get(), "the arm model download");
    // The new reply replaces the old one, but expectedHash stays that of the first, so the check
    // below notices a profile that changed during the download.
    reply = co_await run.exchange("prepare", std::move(package));
  }

  // Both paths meet here. A second "upload_required" is not "ready" and ends in
  // arm_setup_not_ready, so at most one upload is made per call.
  if (isTextMember(reply, "status", QStringLiteral("ready")) && isTextMember(reply, "profile_sha256", *run.expectedHash)) {
    progress("模型已就绪，正在保存当前机械臂配置...");
    const ordered_json committed = co_await run.exchange("commit");
    const ordered_json* profileJson = platform::findKey(committed, "profile");
    if (isTextMember(committed, "status", QStringLiteral("configured")) && profileJson != nullptr &&
        profileJson->is_object()) {
      ProductProfile profile = ProductProfile::fromJson(*profileJson);
      // The controller has already reported the profile as configured at this point. The check
      // decides only whether the caller gets it; a mismatch does not undo the commit.
      if (run.profileMatches(profile)) co_return profile;
      throw ArmReplacementProtocolException(QStringLiteral("arm_setup_profile_mismatch"),
                                            QStringLiteral("返回配置与当前机械臂不一致，已停止连接。"));
    }
    throw ArmReplacementProtocolException(QStringLiteral("arm_setup_not_committed"),
                                          QStringLiteral("控制器未确认配置保存，已停止连接。"));
  }
  throw ArmReplacementProtocolException(QStringLiteral("arm_setup_not_ready"),
                                        QStringLiteral("模型尚未就绪或配置发生变化，已停止连接。"));
}

}  // namespace core
