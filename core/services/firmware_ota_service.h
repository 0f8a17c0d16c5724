#pragma once

// What a controller's update service says about itself ("/ota/info"), the signal that a
// controller still runs the old updater and must be migrated first, and the failure of a
// firmware update step.

#include "platform/text/errors.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace core {

// A failed firmware update step; the message is the Chinese text shown to the user, and the
// whole text form.
class FirmwareOtaException : public std::runtime_error {
 public:
  explicit FirmwareOtaException(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
};

// A controller whose updater speaks protocol 2.
struct DeviceOtaInfo {
  QString swVersion;         // installed firmware, trimmed
  QString product;           // "halvorn" or "humanoid"
  QString bootstrapVersion;  // version of the controller's update base, trimmed
  QString targetPlatform;    // "rpi5" or "rdk-x5"
  std::optional<QString> controllerId;

  // Format errors, in check order: "设备需要先完成产品升级程序迁移" (not protocol 2, or
  // "releaseProduct" differs from "product"), "设备缺少 sw_version", "设备缺少 bootstrap_version",
  // "设备缺少 ota_state", "设备缺少合法 targetPlatform", "设备缺少合法 ota_http_port".
  static DeviceOtaInfo fromJson(const platform::ordered_json& json);

  bool operator==(const DeviceOtaInfo&) const = default;
};

// A controller with the old updater.
struct LegacyDeviceOtaInfo {
  QString swVersion;
  QString targetPlatform;  // "rpi5" or "rdk-x5"
  std::optional<QString> controllerId;

  // Format error "设备升级信息不完整，无法自动迁移" when a version is missing or empty, the
  // board is not exactly "rpi5" or "rdk-x5", or "controller_id" is there but no text.
  static LegacyDeviceOtaInfo fromJson(const platform::ordered_json& json);

  bool operator==(const LegacyDeviceOtaInfo&) const = default;
};

// The controller must be migrated to the new updater first. A format error, so that whoever
// catches format errors catches it too.
class DeviceUpdaterMigrationRequired : public platform::FormatException {
 public:
  explicit DeviceUpdaterMigrationRequired(LegacyDeviceOtaInfo legacyInfo);
  const LegacyDeviceOtaInfo& legacyInfo() const { return legacyInfo_; }

 private:
  LegacyDeviceOtaInfo legacyInfo_;
};

}  // namespace core
