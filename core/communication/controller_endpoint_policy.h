#pragma once

// What identifies an arm controller and which of its addresses to try: the rules shared by the
// mDNS search, the connect entry and the manual-address probe. Everything here is a pure function
// of a resolved mDNS record's TXT map (string to string).

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace core {

using TxtMap = QMap<QString, QString>;

// The trimmed text when it is an address that a controller link can be opened to, else none:
// blanks, "localhost", the placeholder "未知IP" (any letter case), host names, the unspecified
// addresses (0.0.0.0, ::) and, unless controllerEndpoints().allowLoopbackControllers, loopback
// addresses give none. The address is returned as written, not reformatted.
std::optional<QString> normalizeConnectableIp(const QString& text);

// One entry of a controller's advertised "network_endpoints" list.
struct ControllerNetworkEndpoint {
  QString ip;                  // a normalised IPv4 address
  QString kind;                // "ethernet", "wifi" or any other text; "other" when absent
  qint64 priority = 100;       // lower first; 100 when absent or not a decimal integer

  bool operator==(const ControllerNetworkEndpoint&) const = default;
};

class ControllerEndpointPolicy {
 public:
  ControllerEndpointPolicy() = delete;

  // "rdk-" and 16 lower-case hexadecimal digits, advertised only with "network_schema" "2";
  // none otherwise.
  static std::optional<QString> controllerId(const TxtMap& txt);
  // True when `a` has a controller id and `b` has the same one.
  static bool isSameController(const TxtMap& a, const TxtMap& b);
  // The usable entries of "network_endpoints" (a JSON array text), best first: link-local
  // ethernet, other ethernet, wifi, anything else; then by priority and address text. Bad JSON
  // or bad items give nothing.
  static QList<ControllerNetworkEndpoint> advertisedEndpoints(const TxtMap& txt);
  // The addresses to try, in order, each once and IPv4 only: "preferred_ip" when it is one of
  // the advertised endpoints, the endpoints, the pieces of the comma-separated "ip", then the
  // resolved host. Never fails.
  static QStringList orderedIps(const TxtMap& txt, const std::optional<QString>& resolvedHost = std::nullopt);
};

}  // namespace core
