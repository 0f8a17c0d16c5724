// The device configuration file as the store reads it at start-up. It fails only with a format
// error; an entry it refuses is named among the refused ones; what it reads, written back, reads
// the same with nothing refused.

#include "core/providers/robot_device_config_provider.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"

#include <QByteArray>
#include <QString>

PALOMET_FUZZ_TARGET(device_config_file) {
  const QString text = QString::fromUtf8(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  core::RobotDeviceConfigFile file;
  try {
    file = core::parseRobotDeviceConfigs(text);
  } catch (const platform::FormatException&) {
    return 0;
  }
  for (const auto& [serial, config] : file.configs) FUZZ_CHECK(!serial.isEmpty() && serial == serial.trimmed());
  for (const auto& [serial, error] : file.refused) {
    FUZZ_CHECK(!serial.isEmpty() && !error.isEmpty() && !file.configs.contains(serial));
  }
  const core::RobotDeviceConfigFile again = core::parseRobotDeviceConfigs(core::encodeRobotDeviceConfigs(file.configs));
  FUZZ_CHECK(again.configs == file.configs && again.refused.empty());
  return 0;
}
