#pragma once

// The client of the workstation plugin catalog: one JSON document on the update server
// ("workstation-plugins/current/catalog.json"; a diagnostics run may point it at its own
// loopback server). It trusts TLS to the catalog's host; the catalog carries no signature.
//
//   WorkstationPluginCatalogService catalogs;
//   const WorkstationPluginCatalog catalog = co_await catalogs.fetchCatalog();
//
// fetchCatalog fails only with WorkstationPluginCatalogException, whose message is the user text.

#include "core/models/workstation/workstation_plugin.h"
#include "platform/async/durations.h"

#include <QList>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <stdexcept>

class QNetworkAccessManager;

namespace core {

class WorkstationPluginCatalogException : public std::runtime_error {
 public:
  explicit WorkstationPluginCatalogException(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
};

// Until the head, between two body chunks, and for the whole body (tests shorten it).
inline constexpr platform::NamedDuration kPluginCatalogTimeout{"workstation.plugin_catalog", std::chrono::seconds(8)};
inline constexpr qint64 kPluginCatalogMaxBytes = 1'048'576;

class WorkstationPluginCatalogService {
 public:
  // The catalog address is the built-in one, or a diagnostics run's override from `environment`
  // ("KESTRIX_HIL_PLUGIN_CATALOG_URL"; an unacceptable override fails as
  // resolveGuiDiagnosticSource fails). `trustedAuthorities` are trusted besides the process's.
  explicit WorkstationPluginCatalogService(
      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
      QList<QSslCertificate> trustedAuthorities = {});
  ~WorkstationPluginCatalogService();
  WorkstationPluginCatalogService(const WorkstationPluginCatalogService&) = delete;
  WorkstationPluginCatalogService& operator=(const WorkstationPluginCatalogService&) = delete;

  const QUrl& catalogUri() const { return catalogUri_; }

  // Messages: "能力目录必须使用有效的 HTTPS 地址", "能力目录请求失败: HTTP " + status,
  // "能力目录请求超时", "能力目录不可用: " + the underlying failure's text.
  QCoro::Task<WorkstationPluginCatalog> fetchCatalog();

  // Closes the HTTP client; fetches in flight fail. Idempotent; the destructor calls it.
  void dispose();

 private:
  QUrl catalogUri_;
  std::shared_ptr<QNetworkAccessManager> client_;
};

}  // namespace core
