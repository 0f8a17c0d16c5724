#pragma once

// Readers of a resolved "_armcontrol._tcp" record: the values the connection page's list, the
// connect entry and the firmware launcher take from its TXT map and resolved host. Bad TXT values
// never fail a reader; each falls back to its default.

#include "core/services/discovery/product_provisioning_status.h"
#include "platform/mdns/mdns_browser.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace core {

using MdnsServiceRecord = platform::MdnsServiceRecord;

// The service type the page browses for.
inline const QString kArmControlServiceType = QStringLiteral("_armcontrol._tcp");

// The record's key in the list: its controller id, else "unsupported_" and its service name.
QString _getServiceKey(const MdnsServiceRecord& service);
// "control_ws_port" when it is 1..65535, else the record's port when it is, else 8888.
int _getControlWsPort(const MdnsServiceRecord& service);
// The controller's IPv4 addresses in the order to try them (advertised endpoints, "ip", host).
QStringList _getIpsFromService(const MdnsServiceRecord& service);
std::optional<QString> _getPrimaryIpFromService(const MdnsServiceRecord& service);
// "available_sns" as a JSON array of serials, in advertised order; items that are not texts are
// skipped; absent, not JSON or not an array: empty.
QStringList _getAvailableSerials(const MdnsServiceRecord& service);
// "display_name_" + serial, else the serial's entry of the "display_names" object (trimmed; the
// first non-empty one), else none.
std::optional<QString> _getRemoteRobotDisplayName(const MdnsServiceRecord& service, const QString& serial);
// "sw_version" trimmed, else "未知".
QString _getServiceFirmwareVersion(const MdnsServiceRecord& service);
// The trimmed service name unless it is empty or "null" in any letter case; else the fallback,
// else "未知设备".
QString _getServiceDisplayName(const MdnsServiceRecord& service, const std::optional<QString>& fallback = std::nullopt);
// "ota_state" trimmed, else "idle".
QString _getServiceOtaState(const MdnsServiceRecord& service);
// "ota_capable" trimmed and lower-cased is "1" or "true".
bool _isOtaCapable(const MdnsServiceRecord& service);
ProductProvisioningStatus serviceProvisioningStatus(const MdnsServiceRecord& service);

// The Chinese label of a controller's firmware-update state.
QString _formatOtaStateLabel(const QString& state, bool capable);

}  // namespace core
