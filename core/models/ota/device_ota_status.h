#pragma once

// The update state that a controller's update service reports ("/ota/status").

#include "platform/text/json_fwd.h"

#include <QString>

#include <optional>

namespace core {

struct DeviceOtaStatus {
  QString state;           // trimmed; "uploading", "uploaded", "applying", "success", ...
  QString currentVersion;  // trimmed; the version the controller runs now
  std::optional<QString> error;

  // "success", "failed", "rolled_back" and "rollback_failed" end an update; every other state
  // means it is still running.
  bool isTerminal() const;

  // Format errors: "设备缺少 OTA state", "设备缺少 currentVersion".
  static DeviceOtaStatus fromJson(const platform::ordered_json& json);

  bool operator==(const DeviceOtaStatus&) const = default;
};

}  // namespace core
