#pragma once

// What the tests that run tools/sample_plugin share: whether a process still runs, a free
// loopback port, a local bundle of the sample with its catalog manifest, the sample served by the
// update server with its catalog item, and a control request.

#include "core/models/workstation/workstation_plugin.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "tools/plugin_pack/plugin_pack.h"
#include "tools/update_server/update_server.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace testing_support {

// Whether the process runs (a zombie that nobody reaped counts as ended).
inline bool processAlive(qint64 pid) {
  if (pid <= 0) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  const qsizetype close = line.lastIndexOf(')');
  return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

inline quint16 freeLoopbackPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Writes the sample program as a local bundle in `folder` with `entryJson` and returns the
// catalog manifest that installs it (platform "linux").
inline core::WorkstationPluginManifest localSampleManifest(const QString& folder, const QString& id,
                                                           const QByteArray& entryJson,
                                                           const QString& version = QStringLiteral("1.0.0")) {
  tools::writeSamplePluginFolder(folder, id, version, QStringLiteral(SAMPLE_PLUGIN_PROGRAM), entryJson);
  core::WorkstationPluginPackageInfo package;
  package.localDirectory = folder;
  package.entry = core::WorkstationPluginEntry::fromJson(platform::decodeJson(entryJson));
  core::WorkstationPluginPlatformChannel channel;
  channel.defaultPackage = package;
  core::WorkstationPluginManifest manifest;
  manifest.pluginId = id;
  manifest.name = QStringLiteral("示例 ") + id;
  manifest.version = version;
  manifest.platforms = {{QStringLiteral("linux"), channel}};
  return manifest;
}

// Writes the sample program as the zip of package `id` 1.0.0 with `entryJson` into `root`'s
// "workstation-plugins/packages" (which must exist) and returns its catalog item at `server`,
// which serves `root`.
inline tools::CatalogItem servedSamplePackage(const tools::UpdateServer& server, const QString& root, const QString& id,
                                              const QByteArray& entryJson) {
  const QString version = QStringLiteral("1.0.0");
  const QString file = root + QStringLiteral("/workstation-plugins/packages/") + id + QLatin1Char('-') + version +
                       QStringLiteral(".zip");
  tools::writePluginArchive(file, tools::PluginArchiveFormat::zip,
                            tools::samplePluginBundleEntries(id, version, QStringLiteral(SAMPLE_PLUGIN_PROGRAM),
                                                             entryJson, id));
  tools::CatalogItem item;
  item.pluginId = id;
  item.name = QStringLiteral("示例能力包 ") + id;
  item.version = version;
  item.url = server.url(QStringLiteral("/workstation-plugins/packages/") + QFileInfo(file).fileName());
  item.archivePath = file;
  item.entryJson = entryJson;
  return item;
}

// Sends a control request to a sample package ("/control/exit", "/control/crash", ...).
inline void controlSample(quint16 port, const QByteArray& path) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(5000)) return;
  socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  socket.waitForBytesWritten(5000);
}

}  // namespace testing_support
