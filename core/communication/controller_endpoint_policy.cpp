/*
 * Turns the text fields of a TXT map into a controller identity and an ordered list of addresses
 * to try. Address text passes through normalizeConnectableIp, and connectableIpv4 narrows its
 * result to IPv4 for the lists. advertisedEndpoints decodes and sorts the JSON entries; orderedIps
 * then merges them with the other address sources, dropping repeats. Bad input drops out as an
 * empty optional or a skipped item. The one outside state is the loopback switch in
 * controllerEndpoints(), read on each call.
 */
#include "core/communication/controller_endpoint_policy.h"

#include "core/communication/controller_endpoints.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

namespace core {
namespace {

// Compiled once, on first use.
const QRegularExpression& controllerIdPattern() {
  // \z matches only at the very end, whereas $ would also accept a trailing newline.
  static const QRegularExpression pattern(QStringLiteral("^rdk-[0-9a-f]{16}\\z"));
  return pattern;
}

const QRegularExpression& dottedQuadPattern() {
  static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}\\z"));
  return pattern;
}

// An address literal: a dotted-quad IPv4 address or an IPv6 address. Host names and the short
// IPv4 forms ("10.1") are not addresses here.
std::optional<QHostAddress> parseAddressLiteral(const QString& text) {
  QHostAddress address;
  // A colon cannot occur in a dotted quad, so it alone decides which family the text must parse
  // as.
  if (text.contains(QLatin1Char(':'))) {
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    return address;
  }
  if (!dottedQuadPattern().match(text).hasMatch()) return std::nullopt;
  if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
  return address;
}

bool isLoopback(const QHostAddress& address) {
  if (address.isLoopback()) return true;
  // An IPv4 loopback address written in its IPv6-mapped form.
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  return mapped && (v4 >> 24) == 127;
}

bool isUnspecified(const QHostAddress& address) {
  return address.isEqual(QHostAddress(QHostAddress::AnyIPv4)) || address.isEqual(QHostAddress(QHostAddress::AnyIPv6));
}

QString txtValue(const TxtMap& txt, const QString& key) { return txt.value(key); }

// Lower ranks sort first. The match on kind is case-sensitive, so "WiFi" falls to 30 with the
// unknown kinds, and a 169.254. address gains nothing unless its kind is "ethernet".
int rank(const QString& kind, const QString& ip) {
  if (kind == QLatin1String("ethernet")) return ip.startsWith(QLatin1String("169.254.")) ? 0 : 10;
  if (kind == QLatin1String("wifi")) return 20;
  return 30;
}

// The normalised address when it is IPv4, else none.
std::optional<QString> connectableIpv4(const QString& text) {
  std::optional<QString> ip = normalizeConnectableIp(text);
  if (!ip || ip->contains(QLatin1Char(':'))) return std::nullopt;
  return ip;
}

// The text form of a field; none when absent or null.
std::optional<QString> fieldText(const platform::ordered_json& object, const char* key) {
  const platform::ordered_json* value = platform::findKey(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return platform::textForm(*value);
}

}  // namespace

std::optional<QString> normalizeConnectableIp(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QString lower = trimmed.toLower();
  if (lower == QLatin1String("localhost") || lower == QStringLiteral("未知ip")) return std::nullopt;
  const std::optional<QHostAddress> address = parseAddressLiteral(trimmed);
  if (!address) return std::nullopt;
  // The switch is read on each call, so a ScopedControllerEndpoints change takes effect at once.
  if (isLoopback(*address) && !controllerEndpoints().allowLoopbackControllers) return std::nullopt;
  if (isUnspecified(*address)) return std::nullopt;
  return trimmed;
}

std::optional<QString> ControllerEndpointPolicy::controllerId(const TxtMap& txt) {
  if (txtValue(txt, QStringLiteral("network_schema")).trimmed() != QLatin1String("2")) return std::nullopt;
  const QString candidate = txtValue(txt, QStringLiteral("controller_id")).trimmed();
  if (!controllerIdPattern().match(candidate).hasMatch()) return std::nullopt;
  return candidate;
}

bool ControllerEndpointPolicy::isSameController(const TxtMap& a, const TxtMap& b) {
  const std::optional<QString> id = controllerId(a);
  // Without the has_value test, two records lacking an id would compare equal as empty optionals
  // and pass for the same controller.
  return id.has_value() && id == controllerId(b);
}

QList<ControllerNetworkEndpoint> ControllerEndpointPolicy::advertisedEndpoints(const TxtMap& txt) {
  QList<ControllerNetworkEndpoint> endpoints;
  const QString raw = txtValue(txt, QStringLiteral("network_endpoints"));
  if (raw.trimmed().isEmpty()) return endpoints;
  const std::optional<platform::ordered_json> decoded = platform::tryDecodeJson(raw.toUtf8().toStdString());
  if (!decoded || !decoded->is_array()) return endpoints;
  for (const platform::ordered_json& item : *decoded) {
    if (!item.is_object()) continue;
    // A missing or null "ip" becomes empty text, which normalisation rejects, so only this item is
    // lost and the loop goes on.
    const std::optional<QString> ip = connectableIpv4(fieldText(item, "ip").value_or(QString()));
    if (!ip) continue;
    ControllerNetworkEndpoint endpoint;
    endpoint.ip = *ip;
    endpoint.kind = fieldText(item, "kind").value_or(QStringLiteral("other"));
    bool ok = false;
    // Parsing goes through text, so the number 5 and the string "5" both give 5, while a missing
    // value or "high" leaves ok false and gives 100.
    const qint64 priority = fieldText(item, "priority").value_or(QString()).toLongLong(&ok, 10);
    endpoint.priority = ok ? priority : 100;
    endpoints.push_back(endpoint);
  }
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const ControllerNetworkEndpoint& a, const ControllerNetworkEndpoint& b) {
                     const int rankA = rank(a.kind, a.ip);
                     const int rankB = rank(b.kind, b.ip);
                     if (rankA != rankB) return rankA < rankB;
                     if (a.priority != b.priority) return a.priority < b.priority;
                     return a.ip < b.ip;
                   });
  return endpoints;
}

QStringList ControllerEndpointPolicy::orderedIps(const TxtMap& txt, const std::optional<QString>& resolvedHost) {
  QStringList ordered;
  // Every source goes through this filter. The first occurrence fixes an address's position, so
  // the order of the calls below is the order of preference.
  auto append = [&ordered](const QString& text) {
    const std::optional<QString> ip = connectableIpv4(text);
    if (ip && !ordered.contains(*ip)) ordered.push_back(*ip);
  };
  const QList<ControllerNetworkEndpoint> endpoints = advertisedEndpoints(txt);
  const std::optional<QString> preferred = normalizeConnectableIp(txtValue(txt, QStringLiteral("preferred_ip")));
  // A preferred address that is not among the endpoints gets no head start, though it can still
  // enter through "ip" or the resolved host. An IPv6 one never matches, because the endpoints hold
  // IPv4 only.
  if (preferred && std::any_of(endpoints.begin(), endpoints.end(),
                               [&](const ControllerNetworkEndpoint& e) { return e.ip == *preferred; })) {
    append(*preferred);
  }
  for (const ControllerNetworkEndpoint& endpoint : endpoints) append(endpoint.ip);
  for (const QString& piece : txtValue(txt, QStringLiteral("ip")).split(QLatin1Char(','))) append(piece);
  if (resolvedHost) append(resolvedHost->trimmed());
  return ordered;
}

}  // namespace core
