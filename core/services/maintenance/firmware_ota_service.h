#pragma once

// The HTTP client of controller firmware updates: the firmware manifest from the update server
// (HTTPS), and the update service on the controller itself (plain HTTP on its OTA port, no
// login: the controller's API offers nothing else). The package is checked against the
// manifest's SHA-256 only; the manifest's HTTPS is what vouches for it (no signature).
//
//   FirmwareOtaService ota(manifestUri, QStringLiteral("halvorn"));
//   const DeviceOtaInfo info = co_await ota.fetchDeviceInfo(host, port);   // or migration signal
//   const FirmwareOtaManifest manifest = co_await ota.fetchManifest(false, info.targetPlatform);
//   FirmwarePackageFile file = co_await ota.downloadPackage(manifest, onProgress);
//   co_await ota.verifyPackage(manifest, file);
//   co_await ota.uploadPackage(host, manifest, onProgress, file, port);
//
// Every failure is a FirmwareOtaException with the user's text, except where a comment says
// otherwise. The service keeps no state of an upgrade; the launcher orders the steps.

#include "core/models/ota/device_ota_status.h"
#include "core/models/ota/firmware_ota_manifest.h"
#include "platform/async/durations.h"
#include "platform/text/errors.h"
#include "platform/text/json_fwd.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace core {

// A failed firmware update step; the message is the Chinese text shown to the user, and the
// whole text form.
class FirmwareOtaException : public std::runtime_error {
 public:
  explicit FirmwareOtaException(const QString& message);
  // `detail`: what failed in the system's own words (a decoder's message), for the log only.
  FirmwareOtaException(const QString& message, QString detail);
  QString message() const { return QString::fromUtf8(what()); }
  const std::optional<QString>& detail() const { return detail_; }

 private:
  std::optional<QString> detail_;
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

// Limits of the requests (tests shorten them).
inline constexpr platform::NamedDuration kFirmwareManifestTimeout{"firmware_ota.manifest", std::chrono::seconds(12)};
inline constexpr platform::NamedDuration kFirmwareDeviceTimeout{"firmware_ota.device", std::chrono::seconds(12)};
inline constexpr platform::NamedDuration kFirmwareApplyTimeout{"firmware_ota.apply", std::chrono::seconds(60)};
inline constexpr platform::NamedDuration kFirmwareDownloadGap{"firmware_ota.download_gap", std::chrono::seconds(12)};
inline constexpr platform::NamedDuration kFirmwareUploadSend{"firmware_ota.upload_send", std::chrono::seconds(600)};
inline constexpr platform::NamedDuration kFirmwareUploadGap{"firmware_ota.upload_gap", std::chrono::seconds(12)};
inline constexpr platform::NamedDuration kFirmwareUploadBody{"firmware_ota.upload_body", std::chrono::seconds(600)};

inline constexpr qint64 kFirmwareMaxPackageBytes = 4'294'967'296;  // 4 GiB
inline constexpr qint64 kFirmwareMaxAnswerBytes = 1'048'576;       // manifest and device answers

// The user text of a refused POST's reason ("reason", or "busyReason" for "busy").
QString firmwareOtaReasonMessage(const std::optional<QString>& reason);

// A downloaded package: a file that only this user can read, under a name nobody can guess,
// deleted when the last copy of this handle goes (and by remove()). Its name is the package's,
// then "-palomet-", the id of the process that downloads it, "-", twelve random letters and
// digits and ".part" (the package's name cut so that the whole fits 255 bytes): a later start
// removes the files of processes that no longer run (a download or upload cut by SIGKILL).
class FirmwarePackageFile {
 public:
  FirmwarePackageFile() = default;
  const QString& path() const;
  qint64 size() const;
  bool isNull() const { return !state_; }
  // Takes charge of the file at `path` (a package made elsewhere): it is deleted with the handle.
  static FirmwarePackageFile adopt(const QString& path);
  // Deletes the file now; later calls do nothing.
  void remove();

 private:
  friend class FirmwareOtaService;
  struct State;
  std::shared_ptr<State> state_;
};

class FirmwareOtaService {
 public:
  using Progress = std::function<void(double)>;

  // `temporaryFolder`: where packages are downloaded (the platform's temporary folder when
  // empty); the first service of a folder in this process removes the stale packages there, on a
  // worker. `trustedAuthorities`: trusted for the manifest client besides the process's.
  FirmwareOtaService(QUrl manifestUri, QString product, QList<QSslCertificate> trustedAuthorities = {},
                     QString temporaryFolder = {});
  ~FirmwareOtaService();
  FirmwareOtaService(const FirmwareOtaService&) = delete;
  FirmwareOtaService& operator=(const FirmwareOtaService&) = delete;

  const QString& product() const;
  const QUrl& manifestUri() const;

  // The release for `targetPlatform`; with `migration` the manifest's "updaterMigration".
  QCoro::Task<FirmwareOtaManifest> fetchManifest(bool migration, QString targetPlatform);
  // Throws DeviceUpdaterMigrationRequired for the old updater; transport failures other than
  // time-outs and the size cap, and an answer that is not JSON, pass unchanged.
  QCoro::Task<DeviceOtaInfo> fetchDeviceInfo(QString host, int port);
  QCoro::Task<void> preflight(QString host, FirmwareOtaManifest manifest, int port);
  // Streams the package into a private temporary file; no file is left behind on failure.
  QCoro::Task<FirmwarePackageFile> downloadPackage(FirmwareOtaManifest manifest, Progress onProgress);
  // SHA-256 over the file (read as a stream, off the event loop); the file stays.
  QCoro::Task<void> verifyPackage(FirmwareOtaManifest manifest, FirmwarePackageFile file);
  QCoro::Task<void> uploadPackage(QString host, FirmwareOtaManifest manifest, Progress onProgress,
                                  FirmwarePackageFile file, int port);
  QCoro::Task<void> apply(QString host, FirmwareOtaManifest manifest, int port);
  QCoro::Task<DeviceOtaStatus> fetchStatus(QString host, int port);

  static bool isRemoteNewer(const QString& current, const QString& remote);

  // The packages that processes which no longer run left in `folder` (see FirmwarePackageFile),
  // removed; files of running processes, this one's included, stay. Returns how many went. Runs
  // on the caller's thread (it reads the folder).
  static int removeStalePackageFiles(const QString& folder);

  // Cuts every request in flight (they fail with a transport error) and a check of a package
  // under way (it fails); the service stays usable. For a run that must not go on (the program
  // is quitting).
  void abortRequests();
  // Closes both clients; requests in flight fail. Idempotent; the destructor calls it.
  void dispose();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core
