#pragma once

// The connection page's firmware upgrade: the progress record its dialog shows, the options the
// page creates its firmware client with, and the limits of the wait for the controller's outcome.

#include "platform/async/durations.h"
#include "platform/providers/provider.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// The state the progress dialog shows: the current step and, where the step measures it, its
// progress 0..1.
struct _FirmwareUpgradeProgress {
  QString message;
  std::optional<double> progress;

  // A new record with `message`; `progress` replaces the old value when given, `clearProgress`
  // drops it, otherwise the old value stays.
  _FirmwareUpgradeProgress copyWith(const QString& newMessage, std::optional<double> newProgress = std::nullopt,
                                    bool clearProgress = false) const;
};

namespace core {

// The page's firmware client: the manifest address of the product (the station's by default),
// authorities trusted for it besides the process's (a test's own) and the folder packages are
// downloaded to (the platform's temporary folder when empty).
struct FirmwareOtaServiceOptions {
  QUrl manifestUri;
  QList<QSslCertificate> trustedAuthorities;
  QString temporaryFolder;
};
extern const platform::Provider<FirmwareOtaServiceOptions> firmwareOtaServiceOptionsProvider;

// After "apply": a status request every 2 s; the run ends when the controller has answered with
// states that are not final for 20 minutes ("等待设备完成升级超时"), or after 21 failed requests
// in a row ("等待设备重启超时").
inline constexpr platform::NamedDuration kFirmwareStatusPollInterval{"firmware_upgrade.poll", std::chrono::seconds(2)};
inline constexpr platform::NamedDuration kFirmwareOutcomeLimit{"firmware_upgrade.outcome", std::chrono::minutes(20)};
inline constexpr int kFirmwareMaxFailedPolls = 20;

}  // namespace core
