/*
 * Fetches a JSON update manifest over HTTPS, picks the package for the running platform and
 * architecture, and decides whether the version it offers is newer than the running one. A check
 * gathers everything into one result, and the standard exceptions raised while fetching and
 * reading the manifest become a failed status with texts instead of reaching the caller. The free
 * function for user texts later turns that result into one sentence, using the answered flag to
 * tell an unusable answer from a failed connection. The service and its running checks share one
 * state object, so a check can finish after the service is gone. Opening the download link is a
 * separate step that reports failure by exception.
 */
#include "core/services/app/app_update_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "core/models/ota/ota_version.h"
#include "core/models/ota/update_fields.h"
#include "core/services/app/app_build_info.h"
#include "core/services/https_client.h"
#include "platform/async/errors.h"
#include "platform/desktop/url_launcher.h"
#include "platform/text/errors.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <exception>

namespace core {
namespace {

using platform::ordered_json;

// Why an answer with `status` cannot be used, after "HTTP <status>".
QString httpStatusReason(int status) {
  if (status >= 300 && status < 400) return QStringLiteral("服务器要求跳转到其他地址，更新检查不跟随跳转");
  if (status == 404) return QStringLiteral("服务器上没有更新清单");
  // Must stay above the general 4xx line, which would otherwise catch 401, 403 and also the 404
  // handled before it.
  if (status == 401 || status == 403) return QStringLiteral("服务器拒绝访问");
  if (status >= 400 && status < 500) return QStringLiteral("服务器拒绝了请求");
  if (status >= 500) return QStringLiteral("服务器内部错误");
  return QStringLiteral("不是可用的应答");
}

// The failure that `error` wraps, in the system's own words; none when it wraps nothing.
std::optional<QString> wrappedText(const std::exception& error) {
  // A cross-cast: an exception thrown with std::throw_with_nested derives from both its own type
  // and std::nested_exception, so the cast finds the second base at run time. nested_ptr() is null
  // when the object was built while no exception was being handled.
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested == nullptr || !nested->nested_ptr()) return std::nullopt;
  return platform::errorText(nested->nested_ptr());
}

QString displayVersion(const QString& version, std::optional<std::int64_t> build) {
  if (version.split(QLatin1Char('.')).size() == 4 || !build) return version;
  return version + QLatin1Char('+') + QString::number(*build);
}

}  // namespace

// toStdString() encodes as UTF-8, so what() must be read back as UTF-8 to keep the Chinese texts
// intact.
AppUpdateServiceException::AppUpdateServiceException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

QString AppUpdateCheckResult::currentDisplayVersion() const {
  return displayVersion(currentVersion, currentBuildNumber);
}

QString AppUpdateCheckResult::latestDisplayVersion() const {
  if (!manifest) return {};
  // The release version wins over the plain version, the same choice runCheck makes for its
  // comparison, so the version shown is the one that was judged.
  return displayVersion(manifest->releaseVersion.value_or(manifest->version), manifest->buildNumber);
}

// Prefers the package the check stored; without one it resolves again from the manifest, and gives
// none when the manifest, the channel or a match for the architecture is absent.
std::optional<PlatformUpdateInfo> AppUpdateCheckResult::platformInfo() const {
  if (resolvedPackage) return resolvedPackage;
  if (!manifest) return std::nullopt;
  const PlatformUpdateChannel* channel = manifest->channelFor(platform);
  return channel == nullptr ? std::nullopt : channel->resolveForArch(architecture);
}

QString describeAppUpdateCheckResultForUser(const AppUpdateCheckResult& result) {
  switch (result.status) {
    case AppUpdateCheckStatus::updateAvailable:
      return QStringLiteral("发现新版本：") + result.latestDisplayVersion();
    case AppUpdateCheckStatus::upToDate:
      return QStringLiteral("当前已是最新版本：") + result.currentDisplayVersion();
    case AppUpdateCheckStatus::noUpdateUrlForPlatform:
      return result.detail.value_or(QStringLiteral("当前平台暂无可用安装包"));
    case AppUpdateCheckStatus::noUpdateForArchitecture:
      return result.detail.value_or(QStringLiteral("当前 CPU 架构暂无可用安装包"));
    case AppUpdateCheckStatus::unsupportedPlatform:
      return QStringLiteral("当前平台暂不支持 GUI 自动更新检查");
    case AppUpdateCheckStatus::fetchFailed:
      // Leaves the switch for the code below, which words a failure by whether the server
      // answered.
      break;
  }
  // The server answered, but with nothing usable: not a connection failure.
  if (result.answered) {
    return QStringLiteral("更新服务器的应答无法使用：") + result.detail.value_or(QStringLiteral("未知原因"));
  }
  if (result.detail && !result.detail->isEmpty()) return QStringLiteral("无法连接更新服务器：") + *result.detail;
  return QStringLiteral("无法连接更新服务器");
}

// The version order decides first; build numbers only break a tie, and only when both versions are
// semantic. A missing build counts as 0: at equal versions, remote build 12 against an unknown
// running build is newer, while an unknown remote build against 12 is not.
bool isRemoteNewer(std::optional<std::int64_t> runningBuild, const QString& runningVersion,
                   std::optional<std::int64_t> remoteBuild, const QString& remoteVersion) {
  const OtaVersion running = OtaVersion::parse(runningVersion);
  const OtaVersion remote = OtaVersion::parse(remoteVersion);
  const int order = remote.compareTo(running);
  if (order != 0) return order > 0;
  return running.semanticVersion() && remote.semanticVersion() && remoteBuild.value_or(0) > runningBuild.value_or(0);
}

// Stores callables, not their values: each check calls them afresh, and a caller can replace them
// before handing the options to the service.
AppUpdateServiceOptions::AppUpdateServiceOptions()
    : readBuildNumber(appBuildNumber),
      resolvePlatform(appUpdatePlatformKey),
      resolveArchitecture(appUpdateArchitectureKey) {}

const platform::Provider<AppUpdateServiceOptions> appUpdateServiceOptionsProvider{
    [](platform::Ref&) { return AppUpdateServiceOptions(); }};

struct AppUpdateService::State {
  QUrl manifestAddress;
  AppUpdateServiceOptions options;
  // Shared with running checks, so that it outlives the requests they wait on.
  std::shared_ptr<QNetworkAccessManager> client;
};

AppUpdateService::AppUpdateService(QUrl manifestAddress, AppUpdateServiceOptions options)
    : state_(std::make_shared<State>()) {
  state_->manifestAddress = std::move(manifestAddress);
  state_->options = std::move(options);
  if (!state_->options.urlLauncher) state_->options.urlLauncher = platform::desktopUrlLauncher();
  // Needs the options already moved into the state, because the authorities are read from there.
  state_->client = createSharedHttpsClient(state_->options.trustedAuthorities);
}

// Runs dispose() again even when the owner has already called it, so dispose() must stay
// repeatable.
AppUpdateService::~AppUpdateService() { dispose(); }

void AppUpdateService::dispose() {
  // Aborted requests end their checks with a transport failure; the checks hold the client
  // until they have let go of their requests.
  closeSharedHttpsClient(state_->client);
}

QCoro::Task<AppUpdateCheckResult> AppUpdateService::checkForUpdate() { return runCheck(state_); }

// Nothing here suspends, so using the reference `url` and the member state is fine; a co_await
// added before their last use would need copies of both.
QCoro::Task<void> AppUpdateService::openUpdateUrl(const QString& url) {
  const auto address = httpsAddress(url.trimmed());
  if (!address) throw AppUpdateServiceException(QStringLiteral("更新链接必须使用有效的 HTTPS 地址"));
  bool opened = false;
  try {
    opened = state_->options.urlLauncher->openExternal(*address);
  } catch (const std::exception&) {
    // A launcher that throws is treated like one that returns false, so the caller gets the same
    // exception for both.
    opened = false;
  }
  if (!opened) throw AppUpdateServiceException(QStringLiteral("无法打开更新链接"));
  // Makes the function a coroutine: the exceptions above are kept in the task and surface when it
  // is awaited, not at the call.
  co_return;
}

// Takes the shared pointer by value so that the coroutine frame owns the state across the await,
// even if the service is destroyed meanwhile.
QCoro::Task<AppUpdateCheckResult> AppUpdateService::runCheck(std::shared_ptr<State> state) {
  AppUpdateCheckResult result;
  result.currentVersion = appRunningVersion();
  // Text that is no number gives no build, which isRemoteNewer counts as 0.
  result.currentBuildNumber = platform::tryParseInt(state->options.readBuildNumber());
  result.architecture = state->options.resolveArchitecture();
  const std::optional<QString> platformKey = state->options.resolvePlatform();
  if (!platformKey) {
    result.status = AppUpdateCheckStatus::unsupportedPlatform;
    co_return result;
  }
  result.platform = *platformKey;
  // Set in advance, so the early returns and handlers below only fill in the details; the status
  // changes again only once the manifest has been evaluated.
  result.status = AppUpdateCheckStatus::fetchFailed;
  if (state->manifestAddress.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
    result.detail = QStringLiteral("更新清单地址必须使用 HTTPS");
    co_return result;
  }

  try {
    // This copy keeps the network manager alive until the try block is left, whatever happens to
    // the state's own pointer during the request.
    const std::shared_ptr<QNetworkAccessManager> client = state->client;
    if (!client) throw StateError(QStringLiteral("App update service is disposed"));
    // If this await throws, `answered` is still false. The handlers for a slow body and an
    // oversized answer therefore set it themselves, while a plain time-out leaves it false and
    // reads as "无法连接更新服务器：请求超时".
    const HttpResponse response = co_await getHttpResponseWithLimit(
        *client, state->manifestAddress, kAppUpdateGapTimeout.get(), kAppUpdateBodyTimeout.get(),
        kAppUpdateHeadTimeout.get(), kAppUpdateManifestMaxBytes, {{"Accept", "application/json"}});
    // From here on the server has answered: what fails is its answer.
    result.answered = true;
    // Only 200 is accepted. A 404 gives the detail "HTTP 404（服务器上没有更新清单）", which the user text
    // introduces as an unusable answer.
    if (response.statusCode != 200) {
      result.detail = QStringLiteral("HTTP ") + QString::number(response.statusCode) + QStringLiteral("（") +
                      httpStatusReason(response.statusCode) + QStringLiteral("）");
      co_return result;
    }
    ordered_json json;
    try {
      json = platform::decodeJson(response.body);
    } catch (const platform::FormatException& error) {
      // (A page of a portal or a proxy in place of the manifest.)
      result.detail = QStringLiteral("更新清单不是有效的 JSON");
      result.systemDetail = QString::fromUtf8(error.what());
      co_return result;
    }
    if (!json.is_object()) {
      result.detail = QStringLiteral("更新清单格式错误");
      co_return result;
    }
    AppUpdateManifest manifest = AppUpdateManifest::fromJson(json);
    const PlatformUpdateChannel* channel = manifest.channelFor(result.platform);
    std::optional<PlatformUpdateInfo> package;
    // Stands when the manifest has no channel for this platform; the detail then stays empty and
    // the user text falls back to its own wording.
    AppUpdateCheckStatus status = AppUpdateCheckStatus::noUpdateUrlForPlatform;
    std::optional<QString> detail;
    if (channel != nullptr) package = channel->resolveForArch(result.architecture);
    if (channel != nullptr && !package) {
      status = AppUpdateCheckStatus::noUpdateForArchitecture;
      detail = QStringLiteral("当前架构无可用更新");
    } else if (package) {
      const QString remoteVersion = manifest.releaseVersion.value_or(manifest.version);
      status = isRemoteNewer(result.currentBuildNumber, result.currentVersion, manifest.buildNumber, remoteVersion)
                   ? AppUpdateCheckStatus::updateAvailable
                   : AppUpdateCheckStatus::upToDate;
    }
    result.status = status;
    // Cleared on success, since the flag marks an answer that could not be used.
    result.answered = false;
    result.detail = detail;
    result.resolvedPackage = package;
    // Moved last, because the channel lookup, the version and the build number above are all read
    // from the local manifest.
    result.manifest = std::move(manifest);
  } catch (const HttpBodyTimeoutError& error) {
    // The server answered, but its answer did not finish arriving in time.
    result.answered = true;
    result.detail = QStringLiteral("更新清单未能按时传完");
    result.systemDetail = QString::fromUtf8(error.what());
  } catch (const platform::TimeoutError&) {
    result.detail = QStringLiteral("请求超时");
  } catch (const platform::FormatException& error) {
    // JSON syntax errors were handled above, so this covers format errors raised elsewhere, such
    // as while reading the manifest's fields. The message goes to the operator and the failure it
    // wraps, if there is one, to the system detail.
    result.detail = QString::fromUtf8(error.what());
    result.systemDetail = wrappedText(error);
  } catch (const HttpResponseLimitException& error) {
    // An answer larger than any manifest.
    result.answered = true;
    result.detail = networkFailureTextOf(error);
  } catch (const std::exception& error) {
    // A network failure in the operator's words; anything else in its own.
    result.detail = networkFailureTextOf(error);
  }
  co_return result;
}

}  // namespace core
