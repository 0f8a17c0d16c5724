#pragma once

// A home folder of its own (HOME points at a temporary folder), the loopback update server with
// a private authority serving the archives that plugin_pack writes, and the plugin manager that
// trusts that authority, keyed for this system ("linux").

#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "plugin_running_task.h"
#include "platform/testing/test_support.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"
#include "tools/plugin_pack/plugin_pack.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace plugin_test {

using namespace std::chrono_literals;

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// The failure of a task as "manager: message", "fs: message" or "other: text"; "no failure".
template <typename T>
QString failureOf(QCoro::Task<T> task) {
  try {
    testing_support::runTask(std::move(task), std::chrono::seconds(60));
    return QStringLiteral("no failure");
  } catch (const core::WorkstationPluginManagerException& e) {
    return QStringLiteral("manager: ") + e.message();
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + platform::errorText(e);
  }
}

class PluginInstallTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    previousHome_ = qgetenv("HOME");
    QDir(tempDir.path()).mkpath(QStringLiteral("home"));
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    QDir(tempDir.path()).mkpath(QStringLiteral("served/workstation-plugins/packages"));
    qputenv("HOME", home().toUtf8());
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    server.setRoot(path(QStringLiteral("served")));
    service = makeService();
  }

  void TearDown() override {
    service.reset();
    qputenv("HOME", previousHome_);
  }

  std::unique_ptr<core::WorkstationPluginManagerService> makeService(core::WorkstationPluginArchiveLimits limits = {}) {
    core::WorkstationPluginManagerService::Options options;
    options.trustedAuthorities = {certificates.authority};
    options.limits = limits;
    options.platformKey = QStringLiteral("linux");
    return std::make_unique<core::WorkstationPluginManagerService>(options);
  }

  QString home() const { return path(QStringLiteral("home")); }
  QString pluginDir(const QString& id) const { return home() + QStringLiteral("/.kestrix/plugins/") + id; }
  QString registryPath() const { return home() + QStringLiteral("/.kestrix/state/plugin-manager/registry.json"); }
  QString packagesDir() const { return path(QStringLiteral("served/workstation-plugins/packages")); }
  QUrl packageUrl(const QString& fileName) const {
    return server.url(QStringLiteral("/workstation-plugins/packages/") + fileName);
  }

  // Writes the archive into the served folder.
  QString serveArchive(const QString& fileName, tools::PluginArchiveFormat format,
                       const QList<tools::PluginArchiveEntry>& entries) {
    const QString file = QDir(packagesDir()).filePath(fileName);
    tools::writePluginArchive(file, format, entries);
    return file;
  }

  // The manifest of the catalog that plugin_pack writes for the archive at `archivePath`,
  // downloaded from `url` (its file in the served folder by default).
  core::WorkstationPluginManifest manifestFor(const QString& id, const QString& version, const QString& archivePath,
                                              std::optional<QUrl> url = std::nullopt) {
    tools::CatalogItem item;
    item.pluginId = id;
    item.name = QStringLiteral("测试 ") + id;
    item.version = version;
    item.url = url.value_or(packageUrl(QFileInfo(archivePath).fileName()));
    item.archivePath = archivePath;
    const auto catalog =
        core::WorkstationPluginCatalog::fromJson(platform::decodeJson(tools::catalogJson({item})));
    return catalog.plugins.at(0);
  }

  // A bundle served as `<id>-<version><suffix>` and its manifest.
  core::WorkstationPluginManifest servedBundle(const QString& id, const QString& version,
                                               tools::PluginArchiveFormat format = tools::PluginArchiveFormat::zip,
                                               const QString& topFolder = {}) {
    const QString file = serveArchive(id + QLatin1Char('-') + version + tools::archiveSuffix(format), format,
                                      tools::bundleEntries(id, version, topFolder));
    return manifestFor(id, version, file);
  }

  core::InstalledWorkstationPluginRecord install(const core::WorkstationPluginManifest& manifest) {
    return testing_support::runTask(service->installPlugin(manifest), std::chrono::seconds(60));
  }

  // Every path below the plugin's folder (relative, sorted), hidden ones included.
  QStringList treeOf(const QString& folder) const {
    QStringList paths;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) paths.append(QDir(folder).relativeFilePath(it.next()));
    paths.sort();
    return paths;
  }

  // Names in the plugin's folder that no finished operation may leave.
  QStringList leftovers(const QString& id) const {
    QStringList found;
    for (const QString& name : QDir(pluginDir(id)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
      if (name.contains(QLatin1String(".installing")) || name.endsWith(QLatin1String(".archive")) ||
          name.endsWith(QLatin1String(".tar")) || name.endsWith(QLatin1String("-flatten")) ||
          name.endsWith(QLatin1String(".previous"))) {
        found.append(name);
      }
    }
    return found;
  }

  QByteArray previousHome_;
  tools::TestCertificates certificates;
  tools::UpdateServer server;
  std::unique_ptr<core::WorkstationPluginManagerService> service;
};

}  // namespace plugin_test
