/*
 * Downloads the plugin catalog over HTTPS and turns failures into one exception kind whose message
 * is ready for display. The address is settled at construction, from the built-in one or a
 * diagnostics override, and the HTTP client is shared between the service and each running fetch.
 * A fetch checks the address and the client, reads the reply within its time and size limits, and
 * then decodes it on a worker.
 */
#include "core/services/workstation/workstation_plugin_catalog_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/https_client.h"
#include "core/services/update_server_sources.h"
#include "platform/async/errors.h"
#include "platform/async/run_in_background.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>

namespace core {

// The base class keeps the text as UTF-8 and message() decodes what() as UTF-8, so the Chinese
// texts survive the round trip.
WorkstationPluginCatalogException::WorkstationPluginCatalogException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

WorkstationPluginCatalogService::WorkstationPluginCatalogService(const QProcessEnvironment& environment,
                                                                 QList<QSslCertificate> trustedAuthorities)
    : catalogUri_(resolveGuiDiagnosticSource(QUrl(defaultPluginCatalogUri().toString().trimmed()),
                                             kPluginCatalogOverrideVariable, environment)),
      client_(createSharedHttpsClient(trustedAuthorities)) {}

WorkstationPluginCatalogService::~WorkstationPluginCatalogService() { dispose(); }

void WorkstationPluginCatalogService::dispose() { closeSharedHttpsClient(client_); }

QCoro::Task<WorkstationPluginCatalog> WorkstationPluginCatalogService::fetchCatalog() {
  // Copies: the service may be disposed while the request runs.
  const QUrl uri = catalogUri_;
  const std::shared_ptr<QNetworkAccessManager> client = client_;
  try {
    if (uri.scheme() != QLatin1String("https") || uri.host().isEmpty()) {
      throw WorkstationPluginCatalogException(QStringLiteral("能力目录必须使用有效的 HTTPS 地址"));
    }
    if (!client) throw StateError(QStringLiteral("The plugin catalog client is closed"));
    const auto limit = kPluginCatalogTimeout.get();
    const HttpResponse response = co_await getHttpResponseWithLimit(*client, uri, limit, limit, limit,
                                                                    kPluginCatalogMaxBytes,
                                                                    {{"Accept", "application/json"}});
    // Other 2xx codes are refused too; a 404 reads "能力目录请求失败: HTTP 404".
    if (response.statusCode != 200) {
      throw WorkstationPluginCatalogException(QStringLiteral("能力目录请求失败: HTTP ") +
                                              QString::number(response.statusCode));
    }
    // Read on a worker: a catalog near its size cap takes longer than a frame to read.
    co_return co_await platform::runInBackground(
        [body = response.body] { return WorkstationPluginCatalog::fromJson(platform::decodeJson(body)); });
  } catch (const WorkstationPluginCatalogException&) {
    // This kind is itself a std::runtime_error: without this handler the last one would put
    // "能力目录不可用: " in front of a message that is already complete.
    throw;
  } catch (const platform::TimeoutError&) {
    throw WorkstationPluginCatalogException(QStringLiteral("能力目录请求超时"));
  } catch (const std::exception& error) {
    throw WorkstationPluginCatalogException(QStringLiteral("能力目录不可用: ") + platform::errorText(error));
  }
}

}  // namespace core
