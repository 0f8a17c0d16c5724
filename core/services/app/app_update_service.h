#pragma once

// The desktop update check: downloads the update manifest over HTTPS, picks the package for this
// system and processor, compares the published release with the running one and says what it
// found. It never downloads a package; the user opens the package's address in the browser.
//
//   AppUpdateService service(manifestAddress, ref.read(appUpdateServiceOptionsProvider));
//   const AppUpdateCheckResult result = co_await service.checkForUpdate();
//   showNotice(describeAppUpdateCheckResultForUser(result));

#include "core/models/ota/app_update_manifest.h"
#include "platform/async/durations.h"
#include "platform/providers/provider.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace platform {
class UrlLauncher;
}

namespace core {

// Limits of the manifest download: until the head, between body chunks, for the whole body.
inline constexpr platform::NamedDuration kAppUpdateHeadTimeout{"app_update.manifest_head", std::chrono::milliseconds(8000)};
inline constexpr platform::NamedDuration kAppUpdateGapTimeout{"app_update.manifest_gap", std::chrono::milliseconds(8000)};
inline constexpr platform::NamedDuration kAppUpdateBodyTimeout{"app_update.manifest_body", std::chrono::milliseconds(8000)};
inline constexpr qint64 kAppUpdateManifestMaxBytes = 1'048'576;

// A failure of openUpdateUrl; the message is the user text.
class AppUpdateServiceException : public std::runtime_error {
 public:
  explicit AppUpdateServiceException(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
};

enum class AppUpdateCheckStatus {
  updateAvailable,
  upToDate,
  noUpdateUrlForPlatform,
  noUpdateForArchitecture,
  unsupportedPlatform,  // a system without an update channel
  fetchFailed,
};

struct AppUpdateCheckResult {
  AppUpdateCheckStatus status = AppUpdateCheckStatus::fetchFailed;
  QString currentVersion;
  std::optional<std::int64_t> currentBuildNumber;
  std::optional<AppUpdateManifest> manifest;  // with a platform, architecture or version verdict
  QString platform;
  QString architecture;
  std::optional<PlatformUpdateInfo> resolvedPackage;
  std::optional<QString> detail;
  // A failed check whose server did answer, with an answer that could not be used (a status
  // other than 200, a body that is no JSON or no manifest, one over the size cap, one that did
  // not finish arriving in time).
  bool answered = false;
  // What failed in the system's own words (a decoder's message, a reader's, the time-out's), for
  // the console only.
  std::optional<QString> systemDetail;

  // A version is shown as it is when it has four dot-separated parts or no build number, else
  // as version + "+" + build number.
  QString currentDisplayVersion() const;
  // The manifest's release version (else its version) with its build number; empty without a
  // manifest.
  QString latestDisplayVersion() const;
  // The resolved package, else the manifest's package for this platform and architecture.
  std::optional<PlatformUpdateInfo> platformInfo() const;

  bool operator==(const AppUpdateCheckResult&) const = default;
};

// The user text of a result ("发现新版本：2.0.2.0", "无法连接更新服务器：请求超时", for an answer
// that could not be used "更新服务器的应答无法使用：HTTP 404（服务器上没有更新清单）", ...).
QString describeAppUpdateCheckResultForUser(const AppUpdateCheckResult& result);

// Whether the remote release is newer than the running one: by the version order; between
// equal semantic versions (neither four-part) by the greater build number (missing counts 0).
// Format errors of either version pass through.
bool isRemoteNewer(std::optional<std::int64_t> runningBuild, const QString& runningVersion,
                   std::optional<std::int64_t> remoteBuild, const QString& remoteVersion);

// What the service takes from its surroundings; the defaults are this build's own.
struct AppUpdateServiceOptions {
  // Package information: the build number as text. Its failure reaches checkForUpdate's caller.
  std::function<QString()> readBuildNumber;
  std::function<std::optional<QString>()> resolvePlatform;
  std::function<QString()> resolveArchitecture;
  // Opens package addresses; none: the desktop's browser.
  std::shared_ptr<platform::UrlLauncher> urlLauncher;
  // Certificate authorities trusted by this service's client besides the process-wide ones
  // (a test's private authority).
  QList<QSslCertificate> trustedAuthorities;

  AppUpdateServiceOptions();
};

// The options the shell creates its service with; tests override it.
extern const platform::Provider<AppUpdateServiceOptions> appUpdateServiceOptionsProvider;

class AppUpdateService {
 public:
  explicit AppUpdateService(QUrl manifestAddress, AppUpdateServiceOptions options = {});
  ~AppUpdateService();
  AppUpdateService(const AppUpdateService&) = delete;
  AppUpdateService& operator=(const AppUpdateService&) = delete;

  // One check. Failures of the download and of the manifest come back as fetchFailed with a
  // detail; only a failure to read the package information is thrown. The service may be
  // destroyed while a check runs.
  QCoro::Task<AppUpdateCheckResult> checkForUpdate();

  // Asks the browser to open `url` (trimmed; https with a host). Throws
  // AppUpdateServiceException "更新链接必须使用有效的 HTTPS 地址" or "无法打开更新链接".
  QCoro::Task<void> openUpdateUrl(const QString& url);

  // Closes the HTTP client: a running check ends with fetchFailed, later checks fail the same
  // way. Idempotent; the destructor calls it.
  void dispose();

 private:
  struct State;
  static QCoro::Task<AppUpdateCheckResult> runCheck(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace core
