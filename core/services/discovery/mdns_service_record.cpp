/*
 * Turns a record's TXT map, name, port and host into values ready for display or connection. Plain
 * texts pass through trimmedTxt and JSON texts through txtJson, and each reader then applies its
 * own default. Controller ids and address order come from ControllerEndpointPolicy, and
 * provisioning status from ProductProvisioningStatus. Nothing is cached, so each call reads the
 * record again.
 */
#include "core/services/discovery/mdns_service_record.h"

#include "core/communication/controller_endpoint_policy.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

namespace core {

namespace {

// A blank value counts as absent, which lets callers supply their default with a single value_or.
std::optional<QString> trimmedTxt(const MdnsServiceRecord& service, const QString& key) {
  const auto it = service.attributes.constFind(key);
  if (it == service.attributes.constEnd()) return std::nullopt;
  const QString value = it.value().trimmed();
  if (value.isEmpty()) return std::nullopt;
  return value;
}

// A value here can be any JSON type, so callers check for an array or object before reading it.
std::optional<platform::ordered_json> txtJson(const MdnsServiceRecord& service, const QString& key) {
  const auto it = service.attributes.constFind(key);
  if (it == service.attributes.constEnd()) return std::nullopt;
  return platform::tryDecodeJson(it.value().toStdString());
}

// Takes a long long so that a parsed number is checked before it is narrowed to int; 4294967297 is
// refused here rather than wrapping to 1.
bool isPort(long long value) { return value >= 1 && value <= 65535; }

}  // namespace

// Records without a controller id that share a service name also share a key: two named "arm" both
// give "unsupported_arm".
QString _getServiceKey(const MdnsServiceRecord& service) {
  if (const std::optional<QString> id = ControllerEndpointPolicy::controllerId(service.attributes)) return *id;
  return QStringLiteral("unsupported_") + service.name;
}

// For example, "70000" with record port 9000 gives 9000, and "abc" with record port 0 gives 8888.
int _getControlWsPort(const MdnsServiceRecord& service) {
  if (const std::optional<QString> text = trimmedTxt(service, QStringLiteral("control_ws_port"))) {
    bool ok = false;
    const long long port = text->toLongLong(&ok);
    if (ok && isPort(port)) return static_cast<int>(port);
  }
  return isPort(service.port) ? service.port : 8888;
}

QStringList _getIpsFromService(const MdnsServiceRecord& service) {
  return ControllerEndpointPolicy::orderedIps(service.attributes, service.host);
}

std::optional<QString> _getPrimaryIpFromService(const MdnsServiceRecord& service) {
  const QStringList ips = _getIpsFromService(service);
  if (ips.isEmpty()) return std::nullopt;
  return ips.first();
}

// The array ["A1", 7, "B2"] gives A1 and B2; repeated serials and empty texts are kept.
QStringList _getAvailableSerials(const MdnsServiceRecord& service) {
  QStringList serials;
  const std::optional<platform::ordered_json> list = txtJson(service, QStringLiteral("available_sns"));
  if (!list || !list->is_array()) return serials;
  for (const platform::ordered_json& item : *list) {
    if (item.is_string()) serials << QString::fromStdString(item.get<std::string>());
  }
  return serials;
}

// The serial's own key is tried first, so the JSON object is decoded only when that key is missing
// or blank. The serial must match the object's key exactly, and a null entry means no name.
std::optional<QString> _getRemoteRobotDisplayName(const MdnsServiceRecord& service, const QString& serial) {
  if (std::optional<QString> own = trimmedTxt(service, QStringLiteral("display_name_") + serial)) return own;
  const std::optional<platform::ordered_json> names = txtJson(service, QStringLiteral("display_names"));
  if (!names || !names->is_object()) return std::nullopt;
  const auto it = names->find(serial.toStdString());
  if (it == names->end() || it->is_null()) return std::nullopt;
  const QString name = platform::textForm(*it).trimmed();
  if (name.isEmpty()) return std::nullopt;
  return name;
}

QString _getServiceFirmwareVersion(const MdnsServiceRecord& service) {
  return trimmedTxt(service, QStringLiteral("sw_version")).value_or(QStringLiteral("未知"));
}

// Only a missing fallback leads to the last default; an empty fallback is returned as it is.
QString _getServiceDisplayName(const MdnsServiceRecord& service, const std::optional<QString>& fallback) {
  const QString name = service.name.trimmed();
  if (!name.isEmpty() && name.compare(QLatin1String("null"), Qt::CaseInsensitive) != 0) return name;
  return fallback.value_or(QStringLiteral("未知设备"));
}

QString _getServiceOtaState(const MdnsServiceRecord& service) {
  return trimmedTxt(service, QStringLiteral("ota_state")).value_or(QStringLiteral("idle"));
}

bool _isOtaCapable(const MdnsServiceRecord& service) {
  const QString value = trimmedTxt(service, QStringLiteral("ota_capable")).value_or(QString()).toLower();
  return value == QLatin1String("1") || value == QLatin1String("true");
}

ProductProvisioningStatus serviceProvisioningStatus(const MdnsServiceRecord& service) {
  return ProductProvisioningStatus::fromMdns(service.attributes);
}

// Capability is tested first, so "uploading" on a controller that is not capable still reads as
// not enabled. States match in exact letter case, and "idle" or any unlisted state gets the last
// label.
QString _formatOtaStateLabel(const QString& state, bool capable) {
  if (!capable) return QStringLiteral("未启用 OTA");
  if (state == QLatin1String("uploading")) return QStringLiteral("上传中");
  if (state == QLatin1String("uploaded")) return QStringLiteral("已上传");
  if (state == QLatin1String("applying")) return QStringLiteral("应用中");
  if (state == QLatin1String("success")) return QStringLiteral("成功");
  if (state == QLatin1String("failed")) return QStringLiteral("失败");
  if (state == QLatin1String("rollback_failed")) return QStringLiteral("恢复失败");
  if (state == QLatin1String("rolled_back")) return QStringLiteral("已回滚");
  return QStringLiteral("空闲");
}

}  // namespace core
