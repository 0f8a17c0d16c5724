#pragma once

// A home folder of its own and the plugin manager running tools/sample_plugin as real child
// processes: bundles are written as local folders and installed through the manager, each with
// a free loopback health port. The manager's environment is this process's plus a few
// secret-named variables that no package may see.

#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "platform/testing/test_support.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"
#include "tools/plugin_pack/plugin_pack.h"
#include "tests/support/sample_plugins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>


namespace plugin_test {

using namespace std::chrono_literals;

using testing_support::controlSample;
using testing_support::freeLoopbackPort;
using testing_support::processAlive;

// The outcome of a task as "manager: message", "other: text" or "no failure".
template <typename T>
QString outcomeOf(QCoro::Task<T> task, std::chrono::milliseconds deadline = 60s) {
  try {
    testing_support::runTask(std::move(task), deadline);
    return QStringLiteral("no failure");
  } catch (const core::WorkstationPluginManagerException& e) {
    return QStringLiteral("manager: ") + e.message();
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + platform::errorText(e);
  }
}

class PluginRuntimeTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    previousHome_ = qgetenv("HOME");
    QDir(tempDir.path()).mkpath(QStringLiteral("home"));
    qputenv("HOME", home().toUtf8());
    baseEnvironment = QProcessEnvironment::systemEnvironment();
    baseEnvironment.insert(QStringLiteral("GITHUB_TOKEN"), QStringLiteral("ghp-not-for-plugins"));
    baseEnvironment.insert(QStringLiteral("DB_PASSWORD"), QStringLiteral("hunter2"));
    baseEnvironment.insert(QStringLiteral("Aws_Secret_Access_Key"), QStringLiteral("k"));
    baseEnvironment.insert(QStringLiteral("SAMPLE_PLAIN"), QStringLiteral("plain"));
    service = makeService();
  }

  void TearDown() override {
    if (service) {
      // Whatever a test left running ends here; a package still alive afterwards is a fault.
      const QList<qint64> pids = heldPids();
      EXPECT_EQ(outcomeOf(service->dispose()), QStringLiteral("no failure"));
      for (const qint64 pid : pids) EXPECT_FALSE(processAlive(pid)) << pid;
    }
    service.reset();
    qputenv("HOME", previousHome_);
  }

  std::unique_ptr<core::WorkstationPluginManagerService> makeService() {
    core::WorkstationPluginManagerService::Options options;
    options.platformKey = QStringLiteral("linux");
    options.environment = baseEnvironment;
    return std::make_unique<core::WorkstationPluginManagerService>(options);
  }

  QString home() const { return path(QStringLiteral("home")); }
  QString stateDir(const QString& id) const { return home() + QStringLiteral("/.kestrix/state/") + id; }
  QString logOf(const QString& id) const { return stateDir(id) + QStringLiteral("/logs/runtime.log"); }

  // The entry of a sample bundle on `port` (a free one when 0) with `extraArgs`.
  core::WorkstationPluginEntry sampleEntry(quint16 port, const QStringList& extraArgs = {},
                                           const QList<QPair<QString, QString>>& environment = {}) {
    return core::WorkstationPluginEntry::fromJson(
        platform::decodeJson(tools::samplePluginEntryJson(port, extraArgs, environment)));
  }

  // A catalog manifest of a local sample bundle (written to bundles/<id>/<version>).
  core::WorkstationPluginManifest sampleManifest(const QString& id, const QByteArray& entryJson,
                                                 const QString& version = QStringLiteral("1.0.0")) {
    return testing_support::localSampleManifest(path(QStringLiteral("bundles/") + id + QLatin1Char('/') + version), id,
                                                entryJson, version);
  }

  // Installs a sample bundle listening on a free port; returns the port.
  quint16 installSample(const QString& id, const QStringList& extraArgs = {},
                        const QList<QPair<QString, QString>>& environment = {}) {
    const quint16 port = freeLoopbackPort();
    testing_support::runTask(
        service->installPlugin(sampleManifest(id, tools::samplePluginEntryJson(port, extraArgs, environment))), 60s);
    return port;
  }

  QJsonObject launchOf(const QString& id) {
    const QString file = stateDir(id) + QStringLiteral("/launch.json");
    testing_support::waitUntil([&] { return QFileInfo(file).size() > 0; });
    QFile launch(file);
    launch.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(launch.readAll()).object();
  }

  qint64 childPidOf(const QString& id) {
    const QString file = stateDir(id) + QStringLiteral("/child.pid");
    testing_support::waitUntil([&] { return QFileInfo(file).size() > 0; });
    QFile pid(file);
    pid.open(QIODevice::ReadOnly);
    return pid.readAll().toLongLong();
  }

  QList<qint64> heldPids() const {
    QList<qint64> pids;
    for (const auto& [id, record] : testing_support::runTask(service->loadRegistry())) {
      if (const qint64 pid = service->processIdOf(id)) pids.append(pid);
    }
    return pids;
  }

  static void control(quint16 port, const QByteArray& path) { controlSample(port, path); }

  QProcessEnvironment baseEnvironment;
  std::unique_ptr<core::WorkstationPluginManagerService> service;

 private:
  QByteArray previousHome_;
};

}  // namespace plugin_test
