#pragma once

// Whether a controller's product profile is provisioned, read from its multicast-DNS record or
// from its arms list, and whether that keeps the application from connecting.

#include "platform/text/json_fwd.h"

#include <QMap>
#include <QString>

#include <optional>

namespace core {

struct ProductProvisioningStatus {
  std::optional<bool> provisioned;  // none when unknown
  std::optional<QString> productKind;
  std::optional<QString> reason;

  // The status with nothing known.
  static ProductProvisioningStatus empty() { return {}; }

  // From the TXT record: "product_provisioned" ("1"/"true" or "0"/"false", trimmed, exact),
  // "product_kind" and "product_reason" (trimmed; empty means none).
  static ProductProvisioningStatus fromMdns(const QMap<QString, QString>& txt);
  // From the controller's arms-list reply: its "product_summary" object, else the empty status.
  static ProductProvisioningStatus fromArmsList(const platform::ordered_json& reply);

  // True exactly when the profile is known not to be provisioned for a reason other than
  // "profile_not_provisioned". An unknown state never blocks.
  bool blocksConnection() const;

  bool operator==(const ProductProvisioningStatus&) const = default;
};

}  // namespace core
