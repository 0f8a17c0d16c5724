/*
 * Turns the JSON in which a controller describes its updater into typed values, or throws a
 * FormatException whose text tells what is wrong. DeviceOtaInfo::fromJson first tests that the
 * updater is current and then reads field by field, so the first failed check decides the message.
 * LegacyDeviceOtaInfo::fromJson reads the older shape with one message for its failures, and its
 * result can travel inside DeviceUpdaterMigrationRequired.
 */
#include "core/services/firmware_ota_service.h"

#include "core/models/update_fields.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

namespace core {

FirmwareOtaException::FirmwareOtaException(const QString& message) : std::runtime_error(message.toStdString()) {}

namespace {

using platform::ordered_json;

QString requireText(const ordered_json& json, std::string_view key, const char* message) {
  const auto text = nonBlankString(json, key);
  if (!text) throw platform::FormatException(QString::fromUtf8(message));
  return *text;
}

bool isBoard(const QString& text) { return text == QLatin1String("rpi5") || text == QLatin1String("rdk-x5"); }

// The port may arrive as text or as a number and has to be at least 1, so 0 fails. It is checked
// but not kept in DeviceOtaInfo.
bool hasValidPort(const ordered_json& json) {
  const auto* port = platform::findKey(json, "ota_http_port");
  if (port == nullptr) return false;
  std::optional<std::int64_t> value;
  if (port->is_string()) {
    value = platform::tryParseInt(platform::fromJsonString(*port));
  } else {
    value = jsonInt64(*port);
  }
  return value && *value >= 1;
}

}  // namespace

DeviceOtaInfo DeviceOtaInfo::fromJson(const ordered_json& json) {
  const auto product = platform::optString(json, "product");
  const auto* protocol = platform::findKey(json, "updaterProtocol");
  // A missing releaseProduct is an empty optional and so differs from the product. The number test
  // stands before get<double>, which would throw a JSON error on text.
  const bool current = product && (*product == QLatin1String("halvorn") || *product == QLatin1String("humanoid")) &&
                       platform::optString(json, "releaseProduct") == product && protocol != nullptr &&
                       platform::isNumber(*protocol) && protocol->get<double>() == 2.0;
  if (!current) throw platform::FormatException(QStringLiteral("设备需要先完成产品升级程序迁移"));

  DeviceOtaInfo info;
  info.product = *product;
  info.swVersion = requireText(json, "sw_version", "设备缺少 sw_version");
  info.bootstrapVersion = requireText(json, "bootstrap_version", "设备缺少 bootstrap_version");
  // The text has to be there, but its value is not stored.
  requireText(json, "ota_state", "设备缺少 ota_state");
  const auto board = platform::optString(json, "targetPlatform");
  if (!board || !isBoard(board->trimmed())) throw platform::FormatException(QStringLiteral("设备缺少合法 targetPlatform"));
  info.targetPlatform = board->trimmed();
  if (!hasValidPort(json)) throw platform::FormatException(QStringLiteral("设备缺少合法 ota_http_port"));
  if (const auto* id = platform::findKey(json, "controller_id"); id != nullptr && !id->is_null()) {
    info.controllerId = platform::textForm(*id);
  }
  return info;
}

LegacyDeviceOtaInfo LegacyDeviceOtaInfo::fromJson(const ordered_json& json) {
  const auto incomplete = [] { return platform::FormatException(QStringLiteral("设备升级信息不完整，无法自动迁移")); };
  const auto version = platform::optString(json, "sw_version");
  const auto bootstrap = platform::optString(json, "bootstrap_version");
  const auto board = platform::optString(json, "targetPlatform");
  // Compared without trimming: " rpi5" passes in DeviceOtaInfo but is refused here. The bootstrap
  // version is required although the result has no field for it.
  if (!version || version->isEmpty() || !bootstrap || bootstrap->isEmpty() || !board || !isBoard(*board)) {
    throw incomplete();
  }
  LegacyDeviceOtaInfo info;
  info.swVersion = *version;
  info.targetPlatform = *board;
  if (const auto* id = platform::findKey(json, "controller_id"); id != nullptr && !id->is_null()) {
    // A number is refused here, while DeviceOtaInfo turns it into text.
    if (!id->is_string()) throw incomplete();
    info.controllerId = platform::fromJsonString(*id);
  }
  return info;
}

DeviceUpdaterMigrationRequired::DeviceUpdaterMigrationRequired(LegacyDeviceOtaInfo legacyInfo)
    : platform::FormatException(QStringLiteral("设备需要先完成产品升级程序迁移")), legacyInfo_(std::move(legacyInfo)) {}

}  // namespace core
