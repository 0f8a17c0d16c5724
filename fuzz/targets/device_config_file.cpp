// The device configuration file as the store reads it at start-up. It fails only with a format
// or type error; what it reads, written back, reads the same.

#include "core/providers/robot_device_config_provider.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"

#include <QByteArray>
#include <QString>

PALOMET_FUZZ_TARGET(device_config_file) {
  const QString text = QString::fromUtf8(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  core::DeviceConfigMap configs;
  try {
    configs = core::parseRobotDeviceConfigs(text);
  } catch (const platform::FormatException&) {
    return 0;
  } catch (const platform::TypeError&) {
    return 0;
  }
  for (const auto& [serial, config] : configs) FUZZ_CHECK(!serial.isEmpty() && serial == serial.trimmed());
  FUZZ_CHECK(core::parseRobotDeviceConfigs(core::encodeRobotDeviceConfigs(configs)) == configs);
  return 0;
}
