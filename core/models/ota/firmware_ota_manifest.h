#pragma once

// One firmware release for one controller board, read from the update server's firmware
// manifest (or from its migration object).

#include "platform/text/json_fwd.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace core {

struct FirmwareOtaManifest {
  QString product;        // the application's product ("halvorn")
  QString targetVersion;  // the release identifier ("version", trimmed)
  QString componentName;  // the component's "name", the one the board requires
  QString targetPlatform;  // "rpi5" or "rdk-x5"
  QString arch;            // the component's "arch", passed on to the controller
  QString sha256;          // 64 lower-case hexadecimal digits
  std::int64_t size = 0;   // bytes, at least 1
  QString url;             // https address with a host (trimmed)
  QStringList releaseNotes;
  QString minBootstrapVersion;

  // componentName + "-" + targetVersion + ".tar.gz"
  QString packageFileName() const;

  // Reads the manifest `json` for the application's `product` and the controller's board
  // `targetPlatform`. Every rejection is a platform::FormatException with the user text of the
  // first failed check, in this order: product and channel, board, component, version, name,
  // arch, sha256, size, url, minimum base version.
  static FirmwareOtaManifest fromJson(const platform::ordered_json& json, const QString& product,
                                      const QString& targetPlatform);

  bool operator==(const FirmwareOtaManifest&) const = default;
};

// Release notes of a manifest: the trimmed texts of the array "releaseNotes", then a text
// "changelog" or the texts of an object "changelog" ("zh", "en", then its other keys in order);
// blanks dropped, each text kept once, in first-seen order. Shared by the firmware and the
// desktop update manifests.
QStringList mergeReleaseNotes(const platform::ordered_json& json);

// The component name that a board requires ("kestrix-rpi" for "rpi5", "kestrix-rdk-x5" for
// "rdk-x5"); empty for any other board.
QString requiredFirmwareComponentName(const QString& targetPlatform);

}  // namespace core
