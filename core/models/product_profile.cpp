/*
 * Reads the controller's description of itself into a typed profile and answers lookups on it. The
 * profile reader checks the product kind and the two lists first, then passes each element to the
 * arm or peripheral reader. An exception from either one ends the whole read, so no partly filled
 * profile is returned. Arms and peripherals stay separate lists, joined at lookup time by
 * comparing a peripheral's attachment text with an arm id.
 */
#include "core/models/product_profile.h"

#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <limits>

namespace core {

namespace {

[[noreturn]] void missing(std::string_view key) { throw platform::FormatException("missing " + std::string(key)); }

int requirePort(const platform::ordered_json& json, std::string_view key) {
  // The value is checked against int before the cast, which could otherwise change it. A number
  // outside that range gets the same "missing" error as an absent key.
  const std::int64_t value = platform::requireInt(json, key);
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) missing(key);
  return static_cast<int>(value);
}

}  // namespace

QString wireCode(ProductKind kind) {
  return kind == ProductKind::humanoid ? QStringLiteral("humanoid") : QStringLiteral("halvorn");
}

QString debugName(ProductKind kind) { return QStringLiteral("ProductKind.") + wireCode(kind); }

std::optional<ProductKind> productKindFromWireCode(const QString& code) {
  // The match is exact and case-sensitive, so "Halvorn" gives no value.
  if (code == QLatin1String("halvorn")) return ProductKind::halvorn;
  if (code == QLatin1String("humanoid")) return ProductKind::humanoid;
  return std::nullopt;
}

ProductArm ProductArm::fromJson(const platform::ordered_json& json) {
  ProductArm arm;
  arm.armId = platform::requireNonEmptyString(json, "arm_id");
  arm.role = platform::requireNonEmptyString(json, "role");
  arm.sn = platform::requireNonEmptyString(json, "sn");
  arm.model = platform::requireNonEmptyString(json, "model");
  arm.mount = platform::requireNonEmptyString(json, "mount");
  // The index must be there as an integer, but its value is not kept.
  platform::requireInt(json, "runtime_index");
  arm.bridgePort = requirePort(json, "bridge_port");
  // An absent, null or blank slot leaves the field without a value. Other kinds are accepted
  // through their text form, so a slot may be sent as a number as well as a string.
  if (const auto* slot = platform::findKey(json, "sdk_slot"); slot != nullptr && !slot->is_null()) {
    const QString text = platform::textForm(*slot).trimmed();
    if (!text.isEmpty()) arm.sdkSlot = text;
  }
  return arm;
}

bool ProductPeripheral::supportsRgbPreview() const { return capabilities.count(QStringLiteral("rgb_preview")) > 0; }

ProductPeripheral ProductPeripheral::fromJson(const platform::ordered_json& json) {
  // The list is checked before the texts, so a peripheral that lacks both "capabilities" and
  // "kind" reports the capabilities error.
  const auto* capabilities = platform::findKey(json, "capabilities");
  if (capabilities == nullptr || !capabilities->is_array()) {
    throw platform::FormatException("peripheral capabilities must be an array");
  }
  ProductPeripheral peripheral;
  peripheral.peripheralId = platform::requireNonEmptyString(json, "peripheral_id");
  peripheral.kind = platform::requireNonEmptyString(json, "kind");
  // Required for a valid peripheral, though the result is dropped.
  platform::requireNonEmptyString(json, "provider");
  peripheral.attachedTo = platform::requireNonEmptyString(json, "attached_to");
  // Elements need not be strings, since each is stored in its text form. The set merges repeats.
  for (const auto& element : *capabilities) peripheral.capabilities.insert(platform::textForm(element));
  return peripheral;
}

ProductProfile ProductProfile::fromJson(const platform::ordered_json& json) {
  const QString kindText = platform::requireNonEmptyString(json, "product_kind");
  const auto kind = productKindFromWireCode(kindText);
  if (!kind) throw platform::FormatException(QStringLiteral("unsupported product_kind: ") + kindText);

  const auto* arms = platform::findKey(json, "arms");
  const auto* peripherals = platform::findKey(json, "peripherals");
  // Both lists must be present, but either may be empty.
  if (arms == nullptr || !arms->is_array() || peripherals == nullptr || !peripherals->is_array()) {
    throw platform::FormatException("invalid Product Profile resources");
  }
  // These two are required and then discarded; the schema number is not compared with anything.
  platform::requireInt(json, "schema_version");
  platform::requireNonEmptyString(json, "profile_id");

  ProductProfile profile;
  profile.productKind = *kind;
  profile.controllerId = platform::requireNonEmptyString(json, "controller_id");
  for (const auto& element : *arms) {
    // The element readers look up keys, so anything but an object is stopped here. The error is a
    // TypeError, unlike the FormatException for bad fields, and callers that handle one kind must
    // account for the other.
    if (!element.is_object()) {
      throw platform::TypeError(std::string("type '") + platform::kindName(element) +
                                "' is not a subtype of type 'Map<String, dynamic>' in type cast");
    }
    profile.arms.push_back(ProductArm::fromJson(element));
  }
  for (const auto& element : *peripherals) {
    if (!element.is_object()) {
      throw platform::TypeError(std::string("type '") + platform::kindName(element) +
                                "' is not a subtype of type 'Map<String, dynamic>' in type cast");
    }
    profile.peripherals.push_back(ProductPeripheral::fromJson(element));
  }
  return profile;
}

std::optional<ProductArm> ProductProfile::armBySerial(const QString& serial) const {
  for (const auto& arm : arms) {
    // Returns a copy of the first match; when two arms carry the same serial, the earlier one
    // wins.
    if (arm.sn == serial) return arm;
  }
  return std::nullopt;
}

std::optional<ProductPeripheral> ProductProfile::rgbCameraForArm(const QString& armId) const {
  for (const auto& p : peripherals) {
    if (p.kind == QLatin1String("camera") && p.attachedTo == armId && p.supportsRgbPreview()) return p;
  }
  return std::nullopt;
}

std::set<QString> ProductProfile::cameraCapabilitiesForArm(const QString& armId) const {
  std::set<QString> out;
  for (const auto& p : peripherals) {
    // Unlike rgbCameraForArm, this also counts cameras without "rgb_preview". With no camera on
    // the arm the result is empty.
    if (p.kind == QLatin1String("camera") && p.attachedTo == armId) out.insert(p.capabilities.begin(), p.capabilities.end());
  }
  return out;
}

ProductAppSpec ProductAppSpec::halvorn(const QString& updateServer) {
  // The values fill the struct by position, so their order must follow the field order in the
  // header. The path begins with "/", and a trailing "/" on the server address would double it.
  return ProductAppSpec{ProductKind::halvorn, QStringLiteral("Lumaveril Halvorn"), QStringLiteral("Lumaveril-Halvorn"),
                        QStringLiteral("gui-halvorn"),
                        updateServer + QStringLiteral("/hardware-halvorn/current/manifest.json")};
}

}  // namespace core
