/*
 * Reads a provisioning state out of either a flat text map or a nested JSON reply, and decides
 * from it whether connecting is barred. Both readers begin with nothing set and fill in only what
 * they recognise, so a missing or malformed value stays unknown instead of turning into false.
 * Blank text becomes none on both paths, which lets the final check compare the reason directly.
 */
#include "core/services/discovery/product_provisioning_status.h"

#include "platform/text/json.h"
#include "platform/text/text_form.h"

namespace core {

namespace {

std::optional<QString> trimmedOrNone(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

std::optional<QString> txtValue(const QMap<QString, QString>& txt, const QString& key) {
  const auto it = txt.constFind(key);
  if (it == txt.constEnd()) return std::nullopt;
  return trimmedOrNone(it.value());
}

// The text form of a JSON value, trimmed; none when absent, null or empty.
std::optional<QString> jsonText(const platform::ordered_json& object, const char* key) {
  const platform::ordered_json* value = platform::findKey(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return trimmedOrNone(platform::textForm(*value));
}

}  // namespace

ProductProvisioningStatus ProductProvisioningStatus::fromMdns(const QMap<QString, QString>& txt) {
  ProductProvisioningStatus status;
  const auto raw = txt.constFind(QStringLiteral("product_provisioned"));
  if (raw != txt.constEnd()) {
    const QString value = raw.value().trimmed();
    // Case matters after trimming: " true " gives true, while "TRUE" or "yes" matches neither
    // branch and leaves the state unknown.
    if (value == QLatin1String("1") || value == QLatin1String("true")) {
      status.provisioned = true;
    } else if (value == QLatin1String("0") || value == QLatin1String("false")) {
      status.provisioned = false;
    }
  }
  status.productKind = txtValue(txt, QStringLiteral("product_kind"));
  status.reason = txtValue(txt, QStringLiteral("product_reason"));
  return status;
}

ProductProvisioningStatus ProductProvisioningStatus::fromArmsList(const platform::ordered_json& reply) {
  const platform::ordered_json* summary = platform::findKey(reply, "product_summary");
  if (summary == nullptr || !summary->is_object()) return empty();
  ProductProvisioningStatus status;
  const platform::ordered_json* provisioned = platform::findKey(*summary, "provisioned");
  // Only a JSON boolean counts here; the string "false" or the number 0 leaves the state unknown.
  if (provisioned != nullptr && provisioned->is_boolean()) status.provisioned = provisioned->get<bool>();
  status.productKind = jsonText(*summary, "product_kind");
  status.reason = jsonText(*summary, "reason");
  return status;
}

bool ProductProvisioningStatus::blocksConnection() const {
  // A missing reason also differs from the exempt one, so false without a reason blocks. The
  // has_value test must stay first, since an empty optional may not be dereferenced.
  return provisioned.has_value() && !*provisioned && reason != std::optional<QString>(QStringLiteral("profile_not_provisioned"));
}

}  // namespace core
