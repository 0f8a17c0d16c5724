#pragma once

// What the controller says the product is, and the application's own product specification.

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace core {

enum class ProductKind { halvorn, humanoid };

QString wireCode(ProductKind kind);  // "halvorn", "humanoid"
QString debugName(ProductKind kind);
// No value for an unknown code: a profile with such a kind is rejected.
std::optional<ProductKind> productKindFromWireCode(const QString& code);

struct ProductArm {
  QString armId;       // "arm_id"
  QString role;        // "role"
  QString sn;          // "sn"
  QString model;       // "model"
  QString mount;       // "mount"
  int bridgePort = 0;  // "bridge_port"
  std::optional<QString> sdkSlot;  // "sdk_slot"

  // Required trimmed non-empty texts and required integers fail with
  // platform::FormatException("missing " + key).
  static ProductArm fromJson(const platform::ordered_json& json);

  bool operator==(const ProductArm&) const = default;
};

struct ProductPeripheral {
  QString peripheralId;            // "peripheral_id"
  QString kind;                    // "kind", e.g. "camera"
  QString attachedTo;              // "attached_to", an arm id
  std::set<QString> capabilities;  // "capabilities", e.g. "rgb_preview"

  bool supportsRgbPreview() const;

  // "peripheral capabilities must be an array", then "missing " + key for the required texts.
  static ProductPeripheral fromJson(const platform::ordered_json& json);

  bool operator==(const ProductPeripheral&) const = default;
};

struct ProductProfile {
  ProductKind productKind = ProductKind::halvorn;
  QString controllerId;
  std::vector<ProductArm> arms;
  std::vector<ProductPeripheral> peripherals;

  // Format errors: "missing " + key, "unsupported product_kind: " + kind, "invalid Product
  // Profile resources"; an element of "arms" or "peripherals" that is not an object fails the
  // whole profile with platform::TypeError.
  static ProductProfile fromJson(const platform::ordered_json& json);

  std::optional<ProductArm> armBySerial(const QString& serial) const;
  // First camera attached to the arm that supports "rgb_preview".
  std::optional<ProductPeripheral> rgbCameraForArm(const QString& armId) const;
  // Union of the capabilities of every camera attached to the arm.
  std::set<QString> cameraCapabilitiesForArm(const QString& armId) const;

  bool operator==(const ProductProfile&) const = default;
};

struct ProductAppSpec {
  ProductKind productKind = ProductKind::halvorn;
  QString productName;
  QString productId;
  QString guiUpdateChannel;
  QString firmwareManifestUrl;

  // The station's own specification; `updateServer` is the update server's address
  // (without a trailing "/").
  static ProductAppSpec halvorn(const QString& updateServer);

  bool operator==(const ProductAppSpec&) const = default;
};

}  // namespace core
