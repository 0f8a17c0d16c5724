// The plugin runtime against tools/sample_plugin as real child processes: templates and
// environment, start-up limits, held, unhealthy and outside packages, termination of deaf
// packages and their children, exits by themselves, the bounded log, the snapshot's probes, the
// health probe's rules, and the end of every package with the application.

#include "plugin_runtime_fixture.h"
#include "plugin_running_task.h"

#include "core/communication/bounded_file_log_writer.h"
#include "platform/async/clock.h"
#include "platform/async/durations.h"
#include "platform/async/subscription.h"
#include "platform/async/when_all.h"
#include "tools/http_peer/http_peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpSocket>

#include <sys/prctl.h>

namespace {

using namespace plugin_test;

QByteArray fileBytes(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
using core::WorkstationPluginManagerService;
using platform::ScopedDurationOverride;
using testing_support::runTask;
using testing_support::waitUntil;

// Asks the sample package at `port` for `path` and waits for its answer: true when it came with
// `status` (a control path has taken effect by then).
bool answeredWith(quint16 port, const QByteArray& path, int status) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(20000)) return false;
  socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray head;
  while (!head.contains("\r\n") && socket.waitForReadyRead(20000)) head += socket.readAll();
  return head.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' ');
}

TEST_F(PluginRuntimeTest, StartFillsTemplatesAndHandsNoSecretsToThePackage) {
  const QString id = QStringLiteral("templates");
  installSample(id, {QStringLiteral("--mark"), QStringLiteral("${bundleRoot}/share:${stateRoot}/data")},
                {{QStringLiteral("SAMPLE_DATA"), QStringLiteral("${stateRoot}/data")},
                 {QStringLiteral("KESTRIX_PLUGIN_ID"), QStringLiteral("overridden-by-entry")},
                 {QStringLiteral("DB_PASSWORD"), QStringLiteral("given-by-entry")}});
  const auto record = runTask(service->startPlugin(id), 60s);
  ASSERT_TRUE(record.lastStartedAtMicros.has_value());
  EXPECT_FALSE(record.lastError.has_value());

  const QString installDir = QFileInfo(record.installDir).canonicalFilePath();
  const QString state = stateDir(id);
  const QJsonObject launch = launchOf(id);
  const QJsonArray argv = launch.value(QStringLiteral("argv")).toArray();
  ASSERT_EQ(argv.size(), 7);
  EXPECT_EQ(argv[0].toString(), installDir + QStringLiteral("/bin/sample_plugin"));
  EXPECT_EQ(argv[4].toString(), state);
  EXPECT_EQ(argv[6].toString(), record.installDir + QStringLiteral("/share:") + state + QStringLiteral("/data"));
  EXPECT_EQ(launch.value(QStringLiteral("cwd")).toString(), installDir);

  const QJsonObject env = launch.value(QStringLiteral("env")).toObject();
  EXPECT_EQ(env.value(QStringLiteral("KESTRIX_PLUGIN_ID")).toString(), QStringLiteral("overridden-by-entry"));
  EXPECT_EQ(env.value(QStringLiteral("KESTRIX_PLUGIN_STATE_DIR")).toString(), state);
  EXPECT_EQ(env.value(QStringLiteral("SAMPLE_DATA")).toString(), state + QStringLiteral("/data"));
  EXPECT_EQ(env.value(QStringLiteral("SAMPLE_PLAIN")).toString(), QStringLiteral("plain"));
  // A secret-named variable of the application stays behind unless the entry sets it itself.
  EXPECT_FALSE(env.contains(QStringLiteral("GITHUB_TOKEN")));
  EXPECT_FALSE(env.contains(QStringLiteral("Aws_Secret_Access_Key")));
  EXPECT_EQ(env.value(QStringLiteral("DB_PASSWORD")).toString(), QStringLiteral("given-by-entry"));
  EXPECT_TRUE(QFileInfo(logOf(id)).isFile());
}

// What a start would refuse is refused at install, and nothing of the version stays: a program
// outside the installed folder (by its path, by climbing out of the folder, by name on the search
// path, in the state folder), a program missing from the folder, the dynamic loader's variables.
TEST_F(PluginRuntimeTest, AnEntryAStartWouldRefuseIsRefusedAtInstall) {
  const QString outsideProgram = path(QStringLiteral("elsewhere/sample_plugin"));
  QDir().mkpath(path(QStringLiteral("elsewhere")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SAMPLE_PLUGIN_PROGRAM), outsideProgram));
  struct Case {
    const char* name;
    QString command;
    QList<QPair<QString, QString>> environment;
    QString expected;
  };
  const QString sample = QStringLiteral("${bundleRoot}/bin/sample_plugin");
  const QString outside = QStringLiteral("插件入口程序必须位于插件安装目录内: ");
  const QString loader = QStringLiteral("插件入口环境变量不能设置动态链接器变量: ");
  const Case cases[] = {
      {"absolute program elsewhere", outsideProgram, {}, outside + outsideProgram},
      {"the system's shell", QStringLiteral("/bin/sh"), {}, outside + QStringLiteral("/bin/sh")},
      {"climbing out of the bundle", QStringLiteral("${bundleRoot}/../../.."), {},
       outside + QStringLiteral("${bundleRoot}/../../..")},
      {"climbing out to a program", QStringLiteral("${bundleRoot}/../../../../elsewhere/sample_plugin"), {},
       outside + QStringLiteral("${bundleRoot}/../../../../elsewhere/sample_plugin")},
      {"program by name on the search path", QStringLiteral("sample_plugin"), {}, outside + QStringLiteral("sample_plugin")},
      {"program in the state folder", QStringLiteral("${stateRoot}/sample_plugin"), {},
       outside + QStringLiteral("${stateRoot}/sample_plugin")},
      {"program missing from the bundle", QStringLiteral("${bundleRoot}/bin/missing"), {},
       QStringLiteral("插件入口程序不存在: ${bundleRoot}/bin/missing")},
      {"a library preloaded", sample, {{QStringLiteral("LD_PRELOAD"), path(QStringLiteral("elsewhere/lib.so"))}},
       loader + QStringLiteral("LD_PRELOAD")},
      {"a library search path", sample,
       {{QStringLiteral("SAMPLE_PLAIN"), QStringLiteral("x")}, {QStringLiteral("LD_LIBRARY_PATH"), path(QStringLiteral("elsewhere"))}},
       loader + QStringLiteral("LD_LIBRARY_PATH")},
      {"a loader audit library", sample, {{QStringLiteral("LD_AUDIT"), path(QStringLiteral("elsewhere/lib.so"))}},
       loader + QStringLiteral("LD_AUDIT")},
  };
  int index = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("refused-%1").arg(index++);
    QJsonObject entry = QJsonDocument::fromJson(tools::samplePluginEntryJson(freeLoopbackPort(), {}, c.environment)).object();
    entry[QStringLiteral("command")] = c.command;
    EXPECT_EQ(outcomeOf(service->installPlugin(sampleManifest(id, QJsonDocument(entry).toJson(QJsonDocument::Compact)))),
              QStringLiteral("manager: ") + c.expected)
        << c.name;
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/.kestrix/plugins/") + id)) << c.name;
    for (const auto& [registered, record] : runTask(service->loadRegistry())) EXPECT_NE(registered, id) << c.name;
  }
  // Lower-case names are no loader's: they install.
  installSample(QStringLiteral("lower-case"), {}, {{QStringLiteral("ld_note"), QStringLiteral("x")}});
}

// What a start checks again, for what changed after the install or a registry edited by hand:
// nothing runs when the program is refused.
TEST_F(PluginRuntimeTest, ProgramAndWorkingFolderMustLieInsideTheInstalledFolder) {
  // A link inside the bundle that leads out of it counts as outside.
  const QString outsideProgram = path(QStringLiteral("elsewhere/sample_plugin"));
  QDir().mkpath(path(QStringLiteral("elsewhere")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SAMPLE_PLUGIN_PROGRAM), outsideProgram));
  QFile::setPermissions(outsideProgram, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  struct Case {
    const char* name;
    QString command;
    std::optional<QString> workingDirectory;
    std::function<void(const QString& installDir)> afterInstall;
    std::function<QString(const QString& installDir)> expected;  // without "manager: "; empty: it starts
  };
  const QString working = QStringLiteral("插件工作目录必须位于插件安装目录或状态目录内");
  const Case cases[] = {
      {"link leading out", QStringLiteral("${bundleRoot}/bin/outside"), std::nullopt,
       [&](const QString& dir) {
         // (The installer copies what links lead to; a link can only appear in the installed folder later.)
         QFile::remove(dir + QStringLiteral("/bin/outside"));
         QFile::link(outsideProgram, dir + QStringLiteral("/bin/outside"));
       },
       [](const QString&) { return QStringLiteral("插件入口程序必须位于插件安装目录内: ${bundleRoot}/bin/outside"); }},
      {"program deleted after the install", QStringLiteral("${bundleRoot}/bin/sample_plugin"), std::nullopt,
       [](const QString& dir) { QFile::remove(dir + QStringLiteral("/bin/sample_plugin")); },
       [](const QString& dir) { return QStringLiteral("插件入口程序不存在: ") + dir + QStringLiteral("/bin/sample_plugin"); }},
      {"program no longer executable", QStringLiteral("${bundleRoot}/bin/sample_plugin"), std::nullopt,
       [](const QString& dir) { QFile::setPermissions(dir + QStringLiteral("/bin/sample_plugin"), QFileDevice::ReadOwner); },
       [](const QString& dir) { return QStringLiteral("插件入口程序不可执行: ") + dir + QStringLiteral("/bin/sample_plugin"); }},
      {"working folder elsewhere", QStringLiteral("${bundleRoot}/bin/sample_plugin"), path(QStringLiteral("elsewhere")),
       [](const QString&) {}, [&](const QString&) { return working; }},
      {"working folder in the state folder", QStringLiteral("${bundleRoot}/bin/sample_plugin"),
       QStringLiteral("${stateRoot}"), [](const QString&) {}, [](const QString&) { return QString(); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("inside-%1").arg(index++);
    const quint16 port = freeLoopbackPort();
    QJsonObject entry = QJsonDocument::fromJson(tools::samplePluginEntryJson(port)).object();
    entry[QStringLiteral("command")] = c.command;
    if (c.workingDirectory) entry[QStringLiteral("workingDirectory")] = *c.workingDirectory;
    if (c.command.endsWith(QLatin1String("/outside"))) {
      // Installed with the program there, so that the install itself takes it.
      QDir().mkpath(path(QStringLiteral("bundles/") + id + QStringLiteral("/1.0.0/bin")));
      QFile::copy(QStringLiteral(SAMPLE_PLUGIN_PROGRAM),
                  path(QStringLiteral("bundles/") + id + QStringLiteral("/1.0.0/bin/outside")));
    }
    const auto record =
        runTask(service->installPlugin(sampleManifest(id, QJsonDocument(entry).toJson(QJsonDocument::Compact))), 60s);
    c.afterInstall(record.installDir);
    const QString expected = c.expected(record.installDir);
    EXPECT_EQ(outcomeOf(service->startPlugin(id)),
              expected.isEmpty() ? QStringLiteral("no failure") : QStringLiteral("manager: ") + expected)
        << c.name;
    EXPECT_EQ(service->isRunningHere(id), expected.isEmpty()) << c.name;
    if (!expected.isEmpty()) {
      EXPECT_FALSE(QFileInfo::exists(stateDir(id) + QStringLiteral("/launch.json"))) << c.name;
    }
  }
}

// A registry record edited by hand to set the dynamic loader's variables is refused at start:
// nothing runs, and the record stays as it was written.
TEST_F(PluginRuntimeTest, ALoaderVariableInAHandEditedRecordIsRefusedAtStart) {
  for (const QString& variable : {QStringLiteral("LD_PRELOAD"), QStringLiteral("LD_LIBRARY_PATH")}) {
    const QString id = QStringLiteral("edited-") + variable.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    installSample(id);
    const QString registryFile = home() + QStringLiteral("/.kestrix/state/plugin-manager/registry.json");
    QFile file(registryFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject registry = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonObject record = registry.value(id).toObject();
    QJsonObject entry = record.value(QStringLiteral("entry")).toObject();
    entry[QStringLiteral("environment")] = QJsonObject{{variable, path(QStringLiteral("elsewhere/lib.so"))}};
    record[QStringLiteral("entry")] = entry;
    registry[id] = record;
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(registry).toJson());
    file.close();
    const QByteArray written = fileBytes(registryFile);

    EXPECT_EQ(outcomeOf(service->startPlugin(id)),
              QStringLiteral("manager: 插件入口环境变量不能设置动态链接器变量: ") + variable);
    EXPECT_FALSE(service->isRunningHere(id));
    EXPECT_FALSE(QFileInfo::exists(stateDir(id) + QStringLiteral("/launch.json"))) << "the program ran";
    EXPECT_EQ(fileBytes(registryFile), written);
  }
}

// One member of the registry that cannot be read (edited by hand: a name that is no plugin id, a
// record without its version) is left out and named with the registry's path; every other
// package stays listed and usable; the file is not written until something changes, and then
// the members left out stay as they were written, in their places.
TEST_F(PluginRuntimeTest, OneBadRegistryMemberLeavesEveryOtherPackageListedAndUsable) {
  installSample(QStringLiteral("first"));
  installSample(QStringLiteral("second"));
  const QString registryFile = home() + QStringLiteral("/.kestrix/state/plugin-manager/registry.json");
  QByteArray text = fileBytes(registryFile);
  // Between the two records, and after them.
  const qsizetype second = text.indexOf("  \"second\": {");
  ASSERT_GT(second, 0);
  text.insert(second, R"(  "../../x": {"pluginId": "x", "version": "1.0.0", "installDir": "/tmp/x", "entry": {"command": "/bin/sh", "healthUrl": "http://127.0.0.1:9/h"}},
)");
  const qsizetype last = text.lastIndexOf('}');
  text.insert(last, R"(,  "broken": {"pluginId": "broken"}
)");
  {
    QFile file(registryFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  QStringList ids;
  for (const auto& [id, record] : runTask(service->loadRegistry())) ids.append(id);
  EXPECT_EQ(ids, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
  const core::WorkstationPluginManagerSnapshot snapshot = runTask(service->loadSnapshot(), 30s);
  EXPECT_EQ(snapshot.records.size(), 2u);
  EXPECT_EQ(snapshot.registryProblem,
            QStringLiteral("插件注册表 ") + registryFile +
                QStringLiteral(" 中有无法读取的项目，已略过: \"../../x\"（pluginId 无效: ../../x）；\"broken\"（version 缺失）"));
  EXPECT_EQ(fileBytes(registryFile), text) << "read, never written";

  // Usable: started (its start time written), stopped, the members left out still there.
  const auto record = runTask(service->startPlugin(QStringLiteral("second")), 60s);
  EXPECT_TRUE(record.lastStartedAtMicros.has_value());
  runTask(service->stopPlugin(QStringLiteral("second")), 30s);
  const auto json = platform::decodeJson(fileBytes(registryFile));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "../../x", "second", "broken"}));
  EXPECT_EQ(json["../../x"]["entry"]["command"], "/bin/sh");
  EXPECT_EQ(json["broken"], (platform::ordered_json{{"pluginId", "broken"}}));
  EXPECT_TRUE(json["second"].contains("lastStartedAt"));
  // Nothing of what was left out can be run or removed through its name.
  EXPECT_EQ(outcomeOf(service->startPlugin(QStringLiteral("broken"))), QStringLiteral("manager: 插件尚未安装"));
  EXPECT_EQ(outcomeOf(service->startPlugin(QStringLiteral("../../x"))),
            QStringLiteral("manager: 插件注册表项目格式错误: pluginId 无效: ../../x"));
  // Uninstalling a good one keeps the others, and the members left out.
  runTask(service->uninstallPlugin(QStringLiteral("first")), 30s);
  keys.clear();
  const auto after = platform::decodeJson(fileBytes(registryFile));
  for (const auto& [key, value] : after.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"../../x", "second", "broken"}));
}

// The start-up limit runs on the application's clock, here moved by hand: however slowly the
// machine starts the package's program, only that clock counts. Probes come every poll interval
// and the last one at the limit itself: a package first healthy there has started; one still
// unhealthy is stopped and the start fails, and not before the limit.
TEST_F(PluginRuntimeTest, AStartWaitsForHealthUntilTheStartUpLimit) {
  ScopedDurationOverride limit(core::kPluginStartupTimeout, 2500ms);
  // A probe in flight waits for its answer far longer than a pause between two probes lasts.
  ScopedDurationOverride probeLimit(core::kPluginHealthProbeTimeout, 60s);
  struct Case {
    const char* name;
    bool healthyAtTheLimit;
    QString expected;
  };
  const Case cases[] = {
      {"healthy at the limit", true, QStringLiteral("no failure")},
      {"still unhealthy at the limit", false, QStringLiteral("manager: 插件启动后未通过健康检查")},
  };
  std::vector<quint16> ports;
  for (int i = 0; i < 2; ++i) {
    ports.push_back(installSample(QStringLiteral("starting-%1").arg(i), {QStringLiteral("--status"), QStringLiteral("503")}));
  }
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  // The start pauses between two probes: its earliest timer is the pause, not a probe's limit.
  const auto pausing = [&] {
    const auto& timers = clock.timers();
    return timers->size() > 0 && timers->nextDeadline() - clock.monotonicMicros() <= 350'000;
  };
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    const QString id = QStringLiteral("starting-%1").arg(i);
    const quint16 port = ports[static_cast<std::size_t>(i)];
    RunningTask task = startTask(service->startPlugin(id));
    // The package's program is up (as slowly as the machine starts it) and answers 503.
    ASSERT_TRUE(waitUntil([&] { return answeredWith(port, "/health", 503); }, 60s)) << c.name;
    ASSERT_TRUE(waitUntil(pausing, 60s)) << c.name;
    clock.advance(2499ms);
    ASSERT_TRUE(waitUntil(pausing, 60s)) << c.name;  // one more probe, 1 ms before the limit
    EXPECT_FALSE(task.done()) << c.name;
    if (c.healthyAtTheLimit) {
      ASSERT_TRUE(answeredWith(port, "/control/status/200", 200)) << c.name;
    }
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return task.done(); }, 30s)) << c.name << ": no probe at the limit";
    EXPECT_EQ(**task.outcome, c.expected) << c.name;
    EXPECT_EQ(service->isRunningHere(id), c.healthyAtTheLimit) << c.name;
    const auto registry = runTask(service->loadRegistry());
    EXPECT_EQ(registry.at(static_cast<std::size_t>(i)).second.lastStartedAtMicros.has_value(), c.healthyAtTheLimit)
        << c.name;
    if (!c.healthyAtTheLimit) {
      EXPECT_FALSE(processAlive(launchOf(id).value(QStringLiteral("pid")).toInteger())) << c.name;
    }
  }
}

TEST_F(PluginRuntimeTest, StartingAHeldPackageRestartsItOnlyWhenItDoesNotAnswer) {
  const QString id = QStringLiteral("held");
  const quint16 port = installSample(id);
  runTask(service->startPlugin(id), 60s);
  const qint64 first = service->processIdOf(id);
  const auto again = runTask(service->startPlugin(id), 60s);
  EXPECT_EQ(service->processIdOf(id), first);
  EXPECT_EQ(again, runTask(service->loadRegistry()).at(0).second);

  control(port, "/control/hang");
  runTask(service->startPlugin(id), 60s);
  const qint64 second = service->processIdOf(id);
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0);
  EXPECT_FALSE(processAlive(first));
}

TEST_F(PluginRuntimeTest, APackageAnsweringFromOutsideIsNeitherStartedNorStopped) {
  tools::HttpPeer outside;
  outside.setHandler([](const tools::HttpPeerRequest&, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    exchange->respond(200, "{}");
  });
  ASSERT_TRUE(outside.listen());
  const QString id = QStringLiteral("outside");
  runTask(service->installPlugin(sampleManifest(id, tools::samplePluginEntryJson(outside.port()))), 60s);

  EXPECT_EQ(outcomeOf(service->startPlugin(id)),
            QStringLiteral("manager: 检测到插件已在当前 GUI 之外运行，请先结束已有进程后再启动"));
  EXPECT_EQ(outcomeOf(service->stopPlugin(id)), QStringLiteral("manager: 插件正在当前 GUI 之外运行，无法安全结束该进程"));
  EXPECT_FALSE(QFileInfo::exists(stateDir(id) + QStringLiteral("/launch.json")));
  const auto snapshot = runTask(service->loadSnapshot());
  EXPECT_TRUE(snapshot.healthy.value(id));
  EXPECT_TRUE(snapshot.external.value(id));
  EXPECT_FALSE(snapshot.running.contains(id));
  EXPECT_EQ(snapshot.errors.value(id), QStringLiteral("插件正在当前 GUI 之外运行"));
  // Every probe asked for JSON.
  ASSERT_FALSE(outside.requests().isEmpty());
  for (const auto& request : outside.requests()) EXPECT_EQ(request.header("Accept"), QByteArray("application/json"));
}

TEST_F(PluginRuntimeTest, APackageDeafToTerminateIsKilledOnceWithItsChild) {
  ScopedDurationOverride wait(core::kPluginTerminateWait, 800ms);
  const QString id = QStringLiteral("deaf");
  installSample(id, {QStringLiteral("--ignore-term"), QStringLiteral("--spawn-child")});
  runTask(service->startPlugin(id), 60s);
  const qint64 pid = service->processIdOf(id);
  const qint64 child = childPidOf(id);
  ASSERT_TRUE(processAlive(child));

  QElapsedTimer clock;
  clock.start();
  std::vector<QCoro::Task<void>> stops;
  stops.push_back(service->stopPlugin(id));
  stops.push_back(service->stopPlugin(id));
  runTask(platform::whenAll(std::move(stops)), 60s);
  EXPECT_GE(clock.elapsed(), 750);
  EXPECT_FALSE(service->isRunningHere(id));
  EXPECT_FALSE(processAlive(pid));
  EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 10s));
  QFile terms(stateDir(id) + QStringLiteral("/term.log"));
  ASSERT_TRUE(terms.open(QIODevice::ReadOnly));
  EXPECT_EQ(terms.readAll(), QByteArray("T"));  // two stops, one terminate signal
}

TEST_F(PluginRuntimeTest, StoppingEndsWhatThePackageStartedItself) {
  const QString id = QStringLiteral("parent");
  installSample(id, {QStringLiteral("--spawn-child")});
  runTask(service->startPlugin(id), 60s);
  const qint64 child = childPidOf(id);
  ASSERT_TRUE(processAlive(child));
  runTask(service->stopPlugin(id), 60s);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 10s));
}

TEST_F(PluginRuntimeTest, APackageThatEndsByItselfIsAnnouncedOnceAndSaysSoUntilItStartsAgain) {
  struct Case {
    const char* name;
    QByteArray control;
    const char* error;  // what its card says
  };
  for (const Case& c : {Case{"exit", "/control/exit", "插件进程意外退出（退出码 0），请查看插件日志后重新启动"},
                        Case{"crash", "/control/crash", "插件进程意外终止（进程崩溃或被信号结束），请查看插件日志后重新启动"}}) {
    const QString id = QStringLiteral("ends-") + QString::fromLatin1(c.name);
    const quint16 port = installSample(id);
    runTask(service->startPlugin(id), 60s);
    int announced = 0;
    const platform::Subscription subscription =
        service->listenChanges([&](const QString& changed) { announced += changed == id ? 1 : 0; });
    control(port, c.control);
    ASSERT_TRUE(waitUntil([&] { return announced > 0 && !service->isRunningHere(id); }, 20s)) << c.name;
    const auto snapshot = runTask(service->loadSnapshot());
    EXPECT_FALSE(snapshot.running.contains(id)) << c.name;
    EXPECT_FALSE(snapshot.healthy.value(id, true)) << c.name;
    EXPECT_EQ(snapshot.errors.value(id), QString::fromUtf8(c.error)) << c.name;
    EXPECT_EQ(announced, 1) << c.name;
    // Started again afterwards like any stopped package, without the notice; a stop asked for
    // leaves none.
    runTask(service->startPlugin(id), 60s);
    EXPECT_TRUE(service->isRunningHere(id)) << c.name;
    EXPECT_FALSE(runTask(service->loadSnapshot()).errors.contains(id)) << c.name;
    runTask(service->stopPlugin(id), 60s);
    EXPECT_FALSE(runTask(service->loadSnapshot()).errors.contains(id)) << c.name;
  }
}

TEST_F(PluginRuntimeTest, TheRuntimeLogKeepsTenMebibytesAndStartsEmptyOnTheNextRun) {
  const QString id = QStringLiteral("noisy");
  installSample(id, {QStringLiteral("--stdout-bytes"), QString::number(12 << 20), QStringLiteral("--stderr-bytes"),
                     QString::number(8 << 20), QStringLiteral("--output-once")});
  runTask(service->startPlugin(id), 60s);
  const QString log = logOf(id);
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(stateDir(id) + QStringLiteral("/output.done")); }, 60s));
  runTask(service->stopPlugin(id), 60s);
  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.size(), 10'485'760);
  file.seek(file.size() - core::BoundedFileLogWriter::truncationNotice().size());
  EXPECT_EQ(file.readAll(), core::BoundedFileLogWriter::truncationNotice());
  file.close();

  // The package prints its first line before it answers its health address.
  runTask(service->startPlugin(id), 60s);
  runTask(service->stopPlugin(id), 60s);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().startsWith("sample_plugin: serving on")) << "the new run's own first line";
}

TEST_F(PluginRuntimeTest, ASnapshotProbesAtMostFourAtOnce) {
  int inFlight = 0;
  int most = 0;
  tools::HttpPeer health;
  health.setHandler([&](const tools::HttpPeerRequest&, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    most = std::max(most, ++inFlight);
    exchange->after(150ms, [&, exchange] {
      --inFlight;
      exchange->respond(503, "{}");
    });
  });
  ASSERT_TRUE(health.listen());
  const auto empty = runTask(service->loadSnapshot());
  EXPECT_TRUE(empty.records.empty() && empty.healthy.isEmpty() && empty.running.isEmpty());

  core::WorkstationPluginRegistry registry;
  for (int i = 0; i < 9; ++i) {
    core::InstalledWorkstationPluginRecord record;
    record.pluginId = QStringLiteral("probe-%1").arg(i);
    record.version = QStringLiteral("1.0.0");
    record.installDir = path(QStringLiteral("nowhere"));
    record.entry = sampleEntry(health.port());
    registry.emplace_back(record.pluginId, record);
  }
  runTask(service->saveRegistry(registry));
  const auto snapshot = runTask(service->loadSnapshot());
  EXPECT_EQ(health.requests().size(), 9);
  EXPECT_EQ(most, 4);
  EXPECT_EQ(snapshot.healthy.size(), 9);
  for (const auto& [id, record] : registry) EXPECT_FALSE(snapshot.healthy.value(id, true)) << id.toStdString();
}

TEST_F(PluginRuntimeTest, OnlyA200AnswerFromTheAddressItselfIsHealthy) {
  ScopedDurationOverride probeLimit(core::kPluginHealthProbeTimeout, 700ms);
  tools::HttpPeer peer;
  peer.setHandler([](const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    if (request.target == "/ok") exchange->respond(200, "{}");
    if (request.target == "/unavailable") exchange->respond(503, "{}");
    if (request.target == "/moved") exchange->respond(302, "", {{"Location", "/ok"}});
    if (request.target == "/not-modified") exchange->respond(304, "");
    if (request.target == "/head-then-silence") exchange->sendHead(200, {}, 1 << 20);
    // "/silent": no answer at all.
  });
  ASSERT_TRUE(peer.listen());
  // A proxy that the system would choose must not see the probes.
  const QNetworkProxy previous = QNetworkProxy::applicationProxy();
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
  struct Case {
    const char* path;
    bool healthy;
  };
  for (const Case& c : {Case{"/ok", true}, Case{"/unavailable", false}, Case{"/moved", false},
                        Case{"/not-modified", false}, Case{"/head-then-silence", true}, Case{"/silent", false}}) {
    core::WorkstationPluginEntry entry = sampleEntry(peer.port());
    entry.healthUrl = peer.url(QString::fromLatin1(c.path));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(runTask(service->probeHealth(entry)), c.healthy) << c.path;
    EXPECT_LT(clock.elapsed(), 5000) << c.path;
  }
  core::WorkstationPluginEntry refused = sampleEntry(freeLoopbackPort());
  EXPECT_FALSE(runTask(service->probeHealth(refused)));
  QNetworkProxy::setApplicationProxy(previous);
  EXPECT_EQ(peer.requests().size(), 6);  // the redirect was not followed
}

TEST_F(PluginRuntimeTest, DisposeStopsEveryHeldPackage) {
  ScopedDurationOverride wait(core::kPluginTerminateWait, 500ms);
  installSample(QStringLiteral("first"), {QStringLiteral("--ignore-term")});
  installSample(QStringLiteral("second"), {QStringLiteral("--spawn-child")});
  runTask(service->startPlugin(QStringLiteral("first")), 60s);
  runTask(service->startPlugin(QStringLiteral("second")), 60s);
  const qint64 first = service->processIdOf(QStringLiteral("first"));
  const qint64 second = service->processIdOf(QStringLiteral("second"));
  const qint64 child = childPidOf(QStringLiteral("second"));
  runTask(service->dispose(), 60s);
  EXPECT_FALSE(processAlive(first));
  EXPECT_FALSE(processAlive(second));
  EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 10s));
  EXPECT_FALSE(service->isRunningHere(QStringLiteral("first")));
  EXPECT_FALSE(service->isRunningHere(QStringLiteral("second")));
}

// The application side of the next test: run as a program of its own (this executable again),
// it starts the package and waits to be killed.
TEST_F(PluginRuntimeTest, HostForTheDyingApplication) {
  const QString pidFile = qEnvironmentVariable("PALOMET_PLUGIN_HOST_PID_FILE");
  if (pidFile.isEmpty()) GTEST_SKIP() << "runs only as the application of DyingApplicationTakesItsPackagesAlong";
  const QString id = QStringLiteral("orphan");
  installSample(id);
  runTask(service->startPlugin(id), 60s);
  QFile out(pidFile + QStringLiteral(".tmp"));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(QByteArray::number(service->processIdOf(id)));
  out.close();
  QFile::rename(out.fileName(), pidFile);
  waitUntil([] { return false; }, 60s);  // killed long before
}

TEST_F(PluginRuntimeTest, DyingApplicationTakesItsPackagesAlong) {
  const QString pidFile = path(QStringLiteral("plugin.pid"));
  QProcess host;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("PALOMET_PLUGIN_HOST_PID_FILE"), pidFile);
  host.setProcessEnvironment(environment);
  host.start(QCoreApplication::applicationFilePath(),
             {QStringLiteral("--gtest_filter=PluginRuntimeTest.HostForTheDyingApplication")});
  ASSERT_TRUE(host.waitForStarted(10'000));
  ASSERT_TRUE(waitUntil([&] { return QFileInfo(pidFile).size() > 0; }, 60s)) << host.readAll().toStdString();
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const qint64 plugin = file.readAll().toLongLong();
  ASSERT_TRUE(processAlive(plugin));
  host.kill();  // no clean-up at all
  ASSERT_TRUE(host.waitForFinished(10'000));
  EXPECT_TRUE(waitUntil([&] { return !processAlive(plugin); }, 10s));
}

}  // namespace
