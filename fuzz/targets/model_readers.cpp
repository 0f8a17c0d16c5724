// Every model reader of outside JSON. The first byte picks the reader, the rest is the JSON
// text. A reader may fail only with its format or type error; what it reads and writes back
// must read the same again.

#include "core/models/app_log_entry.h"
#include "core/models/ota/app_update_manifest.h"
#include "core/models/device_config.h"
#include "core/models/ota/device_ota_status.h"
#include "core/models/ota/firmware_ota_manifest.h"
#include "core/models/motor_state.h"
#include "core/models/ota/ota_version.h"
#include "core/models/product_profile.h"
#include "core/models/robot_diagnostic_event.h"
#include "core/utils/controller_fault_text.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace {

using platform::ordered_json;

void readAppLogEntry(const ordered_json& json) {
  const core::AppLogEntry entry = core::AppLogEntry::fromJson(json);
  // Compares entries, not JSON text, so the reader may drop or normalise members as long as a
  // second reading agrees with the first.
  FUZZ_CHECK(core::AppLogEntry::fromJson(entry.toJson()) == entry);
  (void)entry.searchableText();
}

void readDeviceConfig(const ordered_json& json) {
  const core::DeviceConfig config = core::DeviceConfig::fromJson(json);
  FUZZ_CHECK(core::DeviceConfig::fromJson(config.toJson()) == config);
  (void)config.buildPayload();
  const auto [low, high] = config.gripperStrokeRange();
  FUZZ_CHECK(low <= high);
  // The position comes from the input's own x when that is a number, else 0.5. The result is a
  // fraction from 0 to 1, and a NaN would fail the check because both comparisons are false.
  const double opening = config.gripperPositionToPercent(json.is_object() && json.contains("x") && json["x"].is_number()
                                                             ? json["x"].get<double>()
                                                             : 0.5);
  FUZZ_CHECK(opening >= 0.0 && opening <= 1.0);
}

void readProductProfile(const ordered_json& json) {
  const core::ProductProfile profile = core::ProductProfile::fromJson(json);
  // Each arm is looked up by its own serial and id. The results are dropped: only a crash or an
  // unexpected exception counts here.
  for (const core::ProductArm& arm : profile.arms) {
    (void)profile.armBySerial(arm.sn);
    (void)profile.rgbCameraForArm(arm.armId);
    (void)profile.cameraCapabilitiesForArm(arm.armId);
  }
}

void readMotorState(const ordered_json& json) { (void)core::MotorState::fromJson(json); }

// Reads the same value as a list and as a single event; when the list reader throws, the single
// reader is not reached.
void readDiagnostics(const ordered_json& json) {
  for (const core::RobotDiagnosticEvent& event : core::RobotDiagnosticEvent::listFromJson(json)) {
    (void)event.dedupeKey();
  }
  (void)core::RobotDiagnosticEvent::fromJson(json);
}

void readControllerFault(const ordered_json& json) {
  // Falls back to 0 unless flags is an integer stored as signed, so get never has to convert an
  // unsigned value too large for int64.
  const std::int64_t flags = json.is_object() && json.contains("flags") && platform::isInteger(json["flags"]) &&
                                     !json["flags"].is_number_unsigned()
                                 ? json["flags"].get<std::int64_t>()
                                 : 0;
  (void)core::describeControllerFault(json, QStringLiteral("fault"), flags);
  (void)core::describeControllerFaultFlags(flags);
  (void)core::describeNativeDiagnostic(json);
}

void readAppUpdateManifest(const ordered_json& json) {
  const core::AppUpdateManifest manifest = core::AppUpdateManifest::fromJson(json);
  (void)manifest.channelFor(QStringLiteral("linux"));
}

void readFirmwareManifest(const ordered_json& json) {
  (void)core::FirmwareOtaManifest::fromJson(json, QStringLiteral("halvorn"), QStringLiteral("rk3588"));
  (void)core::mergeReleaseNotes(json);
}

void readDeviceOtaStatus(const ordered_json& json) { (void)core::DeviceOtaStatus::fromJson(json); }

void readOtaVersion(const ordered_json& json) {
  // The version is parsed from text, so other JSON types end here without counting as a failure.
  if (!json.is_string()) return;
  const core::OtaVersion version = core::OtaVersion::parse(platform::fromJsonString(json));
  FUZZ_CHECK(version.compareTo(version) == 0);
}

// The position in this table is the selector: a first byte of 13 gives 13 % 10 = 3,
// readMotorState. Reordering or adding entries changes which reader a saved input reaches.
const std::function<void(const ordered_json&)> kReaders[] = {
    readAppLogEntry,     readDeviceConfig,      readProductProfile,   readMotorState,      readDiagnostics,
    readControllerFault, readAppUpdateManifest, readFirmwareManifest, readDeviceOtaStatus, readOtaVersion,
};

}  // namespace

PALOMET_FUZZ_TARGET(model_readers) {
  // Without a first byte there is no selector to read, and size - 1 would wrap around.
  if (size < 1) return 0;
  const auto& reader = kReaders[data[0] % std::size(kReaders)];
  const std::optional<ordered_json> json =
      platform::tryDecodeJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!json) return 0;
  // Only these two errors are an accepted refusal; other exceptions escape as findings, and a
  // failed FUZZ_CHECK aborts without passing through here.
  try {
    reader(*json);
  } catch (const platform::FormatException&) {
  } catch (const platform::TypeError&) {
  }
  return 0;
}
