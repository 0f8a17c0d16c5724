#include "core/services/programs/app_store_service.h"

#include "core/services/app/app_build_info.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/https_client.h"
#include "platform/async/errors.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>

#include <memory>
#include <optional>

namespace core {

AppStoreServiceException::AppStoreServiceException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

namespace {

// The build's store address as it stands, or a diagnostics run's accepted override.
QString storeBaseAddress(const QProcessEnvironment& environment) {
  if (environment.value(kAppStoreOverrideVariable).trimmed().isEmpty()) return appStoreBaseAddress();
  return resolveGuiDiagnosticSource(QUrl(), kAppStoreOverrideVariable, environment).toString(QUrl::FullyEncoded);
}

}  // namespace

AppStoreService::AppStoreService(const QProcessEnvironment& environment)
    : AppStoreService(storeBaseAddress(environment)) {}

AppStoreService::AppStoreService(QString baseAddress, QList<QSslCertificate> extraAuthorities)
    : baseAddress_(std::move(baseAddress)), extraAuthorities_(std::move(extraAuthorities)) {}

QUrl AppStoreService::_buildUri(const QStringList& segments) const {
  // 1. A blank base: this build has no store.
  const QString base = baseAddress_.trimmed();
  if (base.isEmpty()) throw AppStoreServiceException(QStringLiteral("应用商城尚未配置"));
  // 2. An address with a host of its own and nothing that would change where or as whom it goes.
  const QUrl url(base, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
    throw AppStoreServiceException(QStringLiteral("应用商城地址无效"));
  }
  // 3. Only over TLS.
  if (url.scheme().toLower() != QLatin1String("https")) {
    throw AppStoreServiceException(QStringLiteral("应用商城必须使用 HTTPS"));
  }
  // 4. Scheme, host and port kept; the base's non-empty segments, then the resource's.
  QStringList path;
  for (const QString& segment : url.path(QUrl::FullyEncoded).split(QLatin1Char('/'))) {
    if (!segment.isEmpty()) path << segment;
  }
  for (const QString& segment : segments) path << QString::fromLatin1(QUrl::toPercentEncoding(segment));
  QUrl out;
  out.setScheme(QStringLiteral("https"));
  out.setHost(url.host(QUrl::FullyEncoded), QUrl::TolerantMode);
  out.setPort(url.port());
  out.setPath(QLatin1Char('/') + path.join(QLatin1Char('/')), QUrl::TolerantMode);
  return out;
}

QCoro::Task<HttpResponse> AppStoreService::_send(HttpRequest request) const {
  // A client of this request alone, closed however the request ends.
  struct ClosedAtEnd {
    std::shared_ptr<QNetworkAccessManager> client;
    ~ClosedAtEnd() { closeSharedHttpsClient(client); }
  } scope{createSharedHttpsClient(extraAuthorities_)};
  QNetworkAccessManager* client = scope.client.get();
  std::optional<QString> failure;
  try {
    co_return co_await sendHttpRequestWithLimit(*client, std::move(request), kAppStoreIdleTimeout, kAppStoreBodyTimeout,
                                                kAppStoreHeadTimeout, kAppStoreMaxReplyBytes);
  } catch (const AppStoreServiceException&) {
    throw;
  } catch (const platform::TimeoutError&) {
    failure = QStringLiteral("应用商城请求超时");
  } catch (const HttpResponseLimitException&) {
    failure = QStringLiteral("应用商城响应过大");
  } catch (const std::exception& error) {
    failure = QStringLiteral("应用商城请求失败: ") + platform::errorText(error);
  }
  throw AppStoreServiceException(*failure);
}

QCoro::Task<bool> AppStoreService::uploadApp(Program program) const {
  // 1.-2. The body first: an oversized program is refused before the address is looked at.
  const std::string body = program.serializeUtf8();
  if (static_cast<qint64>(body.size()) > kAppStoreMaxUploadBytes) {
    throw AppStoreServiceException(QStringLiteral("应用程序过大，无法上传"));
  }
  // 3. The address.
  HttpRequest request;
  request.method = "POST";
  request.url = _buildUri({QStringLiteral("apps")});
  // 4. The one request of the store.
  request.headers = {{"Content-Type", "application/json"}};
  request.body = QByteArray::fromStdString(body);
  const HttpResponse response = co_await _send(std::move(request));
  // 5. Only 200 and 201 are success; a redirect is not followed and fails here too.
  if (response.statusCode != 200 && response.statusCode != 201) {
    throw AppStoreServiceException(QStringLiteral("上传失败: HTTP ") + QString::number(response.statusCode));
  }
  co_return true;
}

const platform::Provider<std::shared_ptr<const AppStoreService>> appStoreServiceProvider{
    [](platform::Ref&) { return std::make_shared<const AppStoreService>(); }};

}  // namespace core
