/*
 * Reads a controller's update status, requiring state and currentVersion but not an error, and
 * tells from the state whether the update has ended.
 */
#include "core/models/ota/device_ota_status.h"

#include "core/models/ota/update_fields.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

namespace core {

namespace {

QString requireText(const platform::ordered_json& json, std::string_view key, const QString& message) {
  const auto text = nonBlankString(json, key);
  if (!text) throw platform::FormatException(message);
  return *text;
}

}  // namespace

bool DeviceOtaStatus::isTerminal() const {
  // The comparison is exact, so a new end state counts as still running until it is added here.
  return state == QLatin1String("success") || state == QLatin1String("failed") ||
         state == QLatin1String("rolled_back") || state == QLatin1String("rollback_failed");
}

DeviceOtaStatus DeviceOtaStatus::fromJson(const platform::ordered_json& json) {
  DeviceOtaStatus status;
  status.state = requireText(json, "state", QStringLiteral("设备缺少 OTA state"));
  status.currentVersion = requireText(json, "currentVersion", QStringLiteral("设备缺少 currentVersion"));
  if (const auto* error = platform::findKey(json, "error"); error != nullptr && !error->is_null()) {
    // textForm takes an error that is not text as well, so its type does not fail the read.
    status.error = platform::textForm(*error);
  }
  return status;
}

}  // namespace core
