// Start-up: the order of the first log entries with a temporary application-support folder, a
// folder that cannot be made, a start refused for the folder's lock (in process and as the program
// itself), a set-aside state file no run named, a refused diagnostics override (in process and as
// the program itself), the guarded zone and the toolkit's error hook afterwards, and a diagnostics
// run up to the window's close.

#include "core/communication/private_fixture_trust.h"
#include "core/communication/state_file_aside.h"
#include "core/providers/connected_arm_names.h"
#include "core/providers/state_file_notices.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/app/app_log_service.h"
#include "core/services/app/onboarding_controller.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/diagnostics/gui_diagnostics_event_writer.h"
#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/services/diagnostics/gui_diagnostics_scope.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/system/single_instance_lock.h"
#include "platform/testing/test_support.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/ui/modal_loops.h"
#include "platform/ui/window_manager.h"
#include "station/control_app.h"
#include "tests/core/screens/dialog_test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/station/toast_log.h"
#include "tests/support/json_files.h"
#include "tests/support/sim_arms.h"
#include "tools/update_server/test_certificates.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace shell_test {
namespace {

using namespace std::chrono_literals;

using core::AppLogEntry;
using testing_support::runTask;

const QString kRefusal = QStringLiteral("Private fixture source requires an explicit diagnostic HTTPS loopback origin and CA");

// Sets environment variables for one test and restores them.
class ScopedEnvironment {
 public:
  void set(const QString& name, const QString& value) {
    remember(name);
    qputenv(name.toUtf8().constData(), value.toUtf8());
  }
  void set(const QProcessEnvironment& env) {
    for (const QString& name : env.keys()) set(name, env.value(name));
  }
  void unset(const QString& name) {
    remember(name);
    qunsetenv(name.toUtf8().constData());
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        qputenv(name.constData(), *value);
      } else {
        qunsetenv(name.constData());
      }
    }
  }

 private:
  void remember(const QString& name) {
    const QByteArray key = name.toUtf8();
    for (const auto& entry : saved_) {
      if (entry.first == key) return;
    }
    saved_.emplace_back(key, qEnvironmentVariableIsSet(key.constData()) ? std::optional<QByteArray>(qgetenv(key.constData()))
                                                                         : std::nullopt);
  }
  std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

// What reached the debug console (the handler that was there before start-up).
QStringList& console() {
  static QStringList lines;
  return lines;
}
// A message as seen by the console together with what the log held at that moment.
QStringList& logAtConsole() {
  static QStringList lines;
  return lines;
}
std::weak_ptr<core::AppLogService>& watchedLog() {
  static std::weak_ptr<core::AppLogService> log;
  return log;
}
void capturingHandler(QtMsgType, const QMessageLogContext&, const QString& message) {
  console() << message;
  const auto log = watchedLog().lock();
  logAtConsole() << (log && !log->entries().empty() ? log->entries().back().category : QString());
}

class ControlAppStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    console().clear();
    logAtConsole().clear();
    previousHandler = qInstallMessageHandler(capturingHandler);
    // The update check of the shell goes to a closed loopback port, in a diagnostics run with
    // its own authority and folder.
    env.set(updateManifestEnvironment(
        QUrl(QStringLiteral("https://127.0.0.1:%1/gui-halvorn/current/manifest.json").arg(closedLoopbackPort()))));
    ASSERT_TRUE(run.isValid());
    certificates = tools::TestCertificates::create(run.path());
    env.set(core::kDiagnosticsDirVariable, diagnosticsDir());
    env.set(core::kDiagnosticsCaCertVariable, certificates.authorityPath);
    options.windowManager = &windows;
    options.exit = [this](int code) { exitCodes.push_back(code); };
  }
  void TearDown() override {
    if (const auto recorder = core::GuiDiagnostics::current()) {
      try {
        runTask(recorder->close());
      } catch (...) {
      }
    }
    core::PrivateFixtureTrust::clear();
    app.reset();
    settle();
    delete window.data();
    qInstallMessageHandler(previousHandler);
    LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  }

  bool start() {
    app = station::runControlApp(options);
    watchedLog() = app->logService();
    return runTask(app->startedUp());
  }

  std::vector<QString> categories() const {
    std::vector<QString> out;
    for (const AppLogEntry& e : app->logService()->entries()) out.push_back(e.category);
    return out;
  }
  bool consoleHas(const QString& line) const { return console().contains(line); }

  QString diagnosticsDir() const { return run.filePath(QStringLiteral("diagnostics")); }
  std::vector<platform::ordered_json> journal(const QString& name = QStringLiteral("events.jsonl")) const {
    return testing_support::readJsonLines(diagnosticsDir() + u'/' + name);
  }
  platform::ordered_json healthFile() const {
    const QByteArray bytes = testing_support::readFileBytes(diagnosticsDir() + QStringLiteral("/health.json"));
    return bytes.isEmpty() ? platform::ordered_json() : platform::ordered_json::parse(bytes.toStdString());
  }
  void requestClose() {
    QCloseEvent close;
    QApplication::sendEvent(window, &close);
  }
  // Clicks the control with `key` once it is on screen.
  void clickWhenShown(const QString& key) {
    QWidget* control = nullptr;
    ASSERT_TRUE(testing_support::waitUntil([&] { return window && (control = window->findChild<QWidget*>(key)) != nullptr; }))
        << key.toStdString();
    QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, control->rect().center());
  }
  // A close request answered with "确定" (no arm is connected: the exit's last steps follow).
  void closeAndConfirm() {
    requestClose();
    clickWhenShown(QStringLiteral("shell.exit-confirm"));
  }
  void expectAFurtherSignalToEndTheApplication(const QString& secondEntry);
  void expectARefusedStart(const QString& key, const QString& text);

  QTemporaryDir temp;
  QTemporaryDir run;  // the diagnostics run's authority and folder
  tools::TestCertificates certificates;
  ScopedEnvironment env;
  LumaverilMotionOverride still{false};
  QtMessageHandler previousHandler = nullptr;
  QPointer<QWidget> window = new QWidget();
  platform::WindowManager windows{window};
  station::ControlAppOptions options;
  std::vector<int> exitCodes;
  std::shared_ptr<station::ControlApp> app;
};

TEST_F(ControlAppStartTest, StartsWithATemporaryFolder) {
  // A log kept from an earlier run is restored before the start entry.
  QDir(temp.path()).mkpath(QStringLiteral("logs"));
  QFile earlier(temp.filePath(QStringLiteral("logs/gui.jsonl")));
  ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
  earlier.write(R"({"id":"1-0","timestamp":"2026-01-01T00:00:00.000Z","level":"info","category":"earlier","message":"a"})"
                "\n");
  earlier.close();
  options.applicationSupportFolder = temp.path();

  ASSERT_TRUE(start());
  EXPECT_EQ(categories(), (std::vector<QString>{QStringLiteral("earlier"), QStringLiteral("system")}));
  const AppLogEntry started = app->logService()->entries().back();
  EXPECT_EQ(started.level, core::AppLogLevel::info);
  EXPECT_EQ(started.message, QStringLiteral("Lumaveril Halvorn 启动"));
  EXPECT_EQ(started.details, (core::TextMap{{QStringLiteral("product_kind"), QStringLiteral("halvorn")}}));
  EXPECT_EQ(app->logService()->logFilePath(), temp.filePath(QStringLiteral("logs/gui.jsonl")));
  runTask(app->logService()->flush());
  QFile file(temp.filePath(QStringLiteral("logs/gui.jsonl")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains(QStringLiteral("Lumaveril Halvorn 启动")));

  // The addresses: the built-in defaults, the desktop manifest overridden by the diagnostics run.
  EXPECT_EQ(app->productSpec(), core::defaultStationProductAppSpec());
  EXPECT_EQ(app->pluginCatalogUri(), core::defaultPluginCatalogUri());
  EXPECT_EQ(app->guiUpdateManifestUri()->host(), QStringLiteral("127.0.0.1"));

  // The window: 1200 × 800, no smaller than 1024 × 700, no title, closing intercepted, shown
  // with the shell.
  EXPECT_EQ(window->size(), QSize(1200, 800));
  EXPECT_EQ(window->minimumSize(), QSize(1024, 700));
  EXPECT_EQ(window->windowTitle(), QString());
  EXPECT_TRUE(windows.isPreventClose());
  EXPECT_TRUE(window->isVisible());
  ASSERT_NE(app->shell(), nullptr);
  EXPECT_EQ(app->shell()->window(), window.data());
  EXPECT_TRUE(windows.hasListener(app->shell()));

  // The root scope serves the two instances start-up made.
  ASSERT_NE(app->scope(), nullptr);
  EXPECT_EQ(app->scope()->container().read(core::appLogServiceProvider), app->logService());
  EXPECT_EQ(app->scope()->container().read(core::productAppSpecProvider), *app->productSpec());
  EXPECT_TRUE(exitCodes.empty());

  // Closing the window reaches the shell, which asks, closes the recorder and ends the window.
  closeAndConfirm();
  EXPECT_TRUE(testing_support::waitUntil([&] { return windows.isDestroyed(); }));
  settle();
  EXPECT_TRUE(window.isNull());
}

// A diagnostics run: the journal holds the start, the authority, the log and the window's
// close; the acknowledgements and the health file are written when the window closes.
TEST_F(ControlAppStartTest, ADiagnosticsRunRecordsUntilTheWindowCloses) {
  options.applicationSupportFolder = temp.path();
  ASSERT_TRUE(start());
  ASSERT_NE(app->diagnostics(), nullptr);
  EXPECT_EQ(core::GuiDiagnostics::current(), app->diagnostics());
  closeAndConfirm();
  ASSERT_TRUE(testing_support::waitUntil([&] { return windows.isDestroyed(); }));
  EXPECT_EQ(core::GuiDiagnostics::current(), nullptr);

  const std::vector<platform::ordered_json> lines = journal();
  std::vector<std::string> kinds;
  for (const auto& line : lines) kinds.push_back(line["kind"]);
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds[0], "diagnostics_started");
  EXPECT_EQ(kinds[1], "private_fixture_tls");
  EXPECT_EQ(lines[1]["data"]["origin"], app->guiUpdateManifestUri()->adjusted(QUrl::RemovePath).toString().toStdString());
  EXPECT_EQ(lines[1]["data"]["scope"], "gui_process");
  const auto started = std::find_if(lines.begin(), lines.end(), [](const platform::ordered_json& line) {
    return line["kind"] == "app_log" && line["data"]["message"] == "Lumaveril Halvorn 启动";
  });
  EXPECT_NE(started, lines.end());
  const auto closing = std::find_if(lines.begin(), lines.end(), [](const platform::ordered_json& line) {
    return line["kind"] == "window_close";
  });
  ASSERT_NE(closing, lines.end());
  EXPECT_EQ((*closing)["data"], (platform::ordered_json{{"phase", "destroy_requested"}}));
  EXPECT_EQ(kinds.back(), "diagnostics_closed");
  EXPECT_FALSE(journal(QStringLiteral("events.jsonl.writes.jsonl")).empty());
  const platform::ordered_json health = healthFile();
  EXPECT_EQ(health["closed"], true);
  EXPECT_EQ(health["write_errors"], 0);
  EXPECT_EQ(health["events_written"], lines.size());
}

// A diagnostics run keeps "ui.json" current with the shell's controls and records the presses
// that reach the window: a tap on the theme switch shows up as a pointer-down on the switch and
// in the next snapshot, with the switch's new value and the release counted.
TEST_F(ControlAppStartTest, ADiagnosticsRunKeepsUiJsonCurrentAndRecordsPointerDowns) {
  options.applicationSupportFolder = temp.path();
  ASSERT_TRUE(start());
  ASSERT_NE(app->diagnosticsScope(), nullptr);
  EXPECT_TRUE(app->diagnosticsScope()->isTimerActive());
  const auto ui = [&] {
    const QByteArray bytes = testing_support::readFileBytes(diagnosticsDir() + QStringLiteral("/ui.json"));
    return bytes.isEmpty() ? platform::ordered_json::object() : platform::ordered_json::parse(bytes.toStdString());
  };
  const auto toggle = [](const platform::ordered_json& document) -> platform::ordered_json {
    for (const auto& control : document.value("controls", platform::ordered_json::array())) {
      if (control["id"] == "key:shell.theme-toggle") return control;
    }
    return nullptr;
  };
  platform::ordered_json first;
  ASSERT_TRUE(testing_support::waitUntil([&] { return !(first = toggle(ui())).is_null(); }));
  EXPECT_EQ(first["kind"], "switch");
  EXPECT_EQ(first["value"], false);
  EXPECT_EQ(first["visible"], true);
  EXPECT_EQ(first["enabled"], true);

  const platform::ordered_json& box = first["bounds"];
  const QPoint centre(static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2),
                      static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2));
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, centre);
  platform::ordered_json after;
  ASSERT_TRUE(testing_support::waitUntil([&] {
    after = ui();
    return toggle(after)["value"] == true && after["pointer_release_sequence"].get<int>() >= 1;
  }));
  EXPECT_GT(after["snapshot_sequence"].get<int>(), 1);
  EXPECT_EQ(after["run_id"], app->diagnostics()->runId().toStdString());

  platform::ordered_json press;
  ASSERT_TRUE(testing_support::waitUntil([&] {
    for (const auto& line : journal()) {
      if (line["kind"] == "root_pointer_down") press = line["data"];
    }
    return !press.is_null();
  }));
  EXPECT_EQ(press["x"], centre.x());
  EXPECT_EQ(press["y"], centre.y());
  EXPECT_EQ(press["buttons"], 1);
  ASSERT_FALSE(press["hit_targets"].empty());
  EXPECT_EQ(press["hit_targets"][0], "LumaverilSlidingPillToggle");
}

// With the exit confirmation open over the shell, the dialog's buttons are the current route's
// and the shell's controls below it are not enabled; cancelled, the shell is current again.
TEST_F(ControlAppStartTest, TheSnapshotOfTheShellWithADialogOpenHasTheDialogAsItsCurrentRoute) {
  options.applicationSupportFolder = temp.path();
  ASSERT_TRUE(start());
  const auto control = [&](const char* id) -> platform::ordered_json {
    const QByteArray bytes = testing_support::readFileBytes(diagnosticsDir() + QStringLiteral("/ui.json"));
    if (bytes.isEmpty()) return nullptr;
    const platform::ordered_json document = platform::ordered_json::parse(bytes.toStdString());
    for (const auto& c : document["controls"]) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  };
  ASSERT_TRUE(testing_support::waitUntil([&] { return !control("key:shell.theme-toggle").is_null(); }));
  requestClose();
  ASSERT_TRUE(testing_support::waitUntil([&] { return !control("key:shell.exit-confirm").is_null(); }));
  const platform::ordered_json confirm = control("key:shell.exit-confirm");
  EXPECT_EQ(confirm["kind"], "button");
  EXPECT_EQ(confirm["route"], "unnamed");
  EXPECT_EQ(confirm["route_current"], true);
  EXPECT_EQ(confirm["enabled"], true);
  EXPECT_EQ(confirm["label"], "确定");
  EXPECT_FALSE(control("key:shell.exit-cancel").is_null());
  const platform::ordered_json toggle = control("key:shell.theme-toggle");
  EXPECT_EQ(toggle["route"], "/");
  EXPECT_EQ(toggle["route_current"], false);
  EXPECT_EQ(toggle["enabled"], false);

  clickWhenShown(QStringLiteral("shell.exit-cancel"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return control("key:shell.exit-confirm").is_null(); }));
  EXPECT_EQ(control("key:shell.theme-toggle")["enabled"], true);
}

// A journal writer that has failed does not hold the window: the first close reports the
// failure and offers keep or retry; the retried close ends the window.
TEST_F(ControlAppStartTest, TheWindowClosesAfterAReportedWriterFailure) {
  options.applicationSupportFolder = temp.path();
  ASSERT_TRUE(start());
  app->diagnostics()->eventWriterForTesting().endWorkerForTesting(/*throwing=*/false);
  closeAndConfirm();
  ASSERT_TRUE(testing_support::waitUntil([&] { return categories().back() == QStringLiteral("system.exit"); }));
  const AppLogEntry failure = app->logService()->entries().back();
  EXPECT_EQ(failure.level, core::AppLogLevel::error);
  EXPECT_EQ(failure.message, QStringLiteral("退出资源清理或记录保存失败，已保留窗口"));
  EXPECT_EQ(core::textMapValue(failure.details, QStringLiteral("error")),
            QStringLiteral("Diagnostic event writer exited: worker exited"));
  EXPECT_FALSE(windows.isDestroyed());
  EXPECT_EQ(core::GuiDiagnostics::current(), nullptr);
  const platform::ordered_json health = healthFile();
  EXPECT_EQ(health["closed"], true);
  EXPECT_EQ(health["last_error"], "Diagnostic event writer exited: worker exited");

  clickWhenShown(QStringLiteral("shell.disconnect-retry"));
  EXPECT_TRUE(testing_support::waitUntil([&] { return windows.isDestroyed(); }));
}

TEST_F(ControlAppStartTest, AFolderThatCannotBeMadeLeavesTheLogInMemory) {
  QFile blocker(temp.filePath(QStringLiteral("not-a-folder")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  options.applicationSupportFolder = blocker.fileName();

  ASSERT_TRUE(start());
  EXPECT_EQ(categories(), (std::vector<QString>{QStringLiteral("system.logging"), QStringLiteral("system")}));
  const AppLogEntry failure = app->logService()->entries().front();
  EXPECT_EQ(failure.level, core::AppLogLevel::error);
  EXPECT_EQ(failure.message, QStringLiteral("本地日志文件不可用，已切换为内存日志"));
  EXPECT_TRUE(core::textMapValue(failure.details, QStringLiteral("error")).has_value());
  EXPECT_EQ(app->logService()->logFilePath(), std::nullopt);
  EXPECT_TRUE(std::any_of(console().begin(), console().end(), [](const QString& line) {
    return line.startsWith(QStringLiteral("[AppLogService] persistence unavailable: "));
  }));
  EXPECT_EQ(QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"not-a-folder"});
  EXPECT_TRUE(window->isVisible());
  // Said on screen as well (the shell's notice), not only on the console.
  EXPECT_NE(app->logService()->persistenceError(), nullptr);
}

// A start whose application folder another running copy holds, or whose lock cannot be taken:
// the window says so in a notice keyed `key` and the application ends once the notice is closed,
// having written nothing in the folder (which holds the lock file alone).
void ControlAppStartTest::expectARefusedStart(const QString& key, const QString& text) {
  options.applicationSupportFolder = temp.path();
  EXPECT_FALSE(start());
  QWidget* notice = nullptr;
  ASSERT_TRUE(testing_support::waitUntil([&] { return window && (notice = window->findChild<QWidget*>(key)) != nullptr; }));
  EXPECT_TRUE(screen_test::openDialogTexts(window).contains(text)) << screen_test::openDialogTexts(window).join('|').toStdString();
  EXPECT_TRUE(consoleHas(QStringLiteral("[START] ") + text));
  EXPECT_TRUE(exitCodes.empty());
  clickWhenShown(key + QStringLiteral(".close"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return !exitCodes.empty(); }));
  EXPECT_EQ(exitCodes, std::vector<int>{station::kAlreadyRunningExitCode});
  EXPECT_EQ(QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System), QStringList{"instance.lock"});
  EXPECT_EQ(app->logService()->logFilePath(), std::nullopt);
  EXPECT_EQ(app->shell(), nullptr);
}

TEST_F(ControlAppStartTest, AStartRefusedForAFolderInUseSaysSoAndWritesNothing) {
  platform::SingleInstanceLock::Attempt held =
      platform::SingleInstanceLock::acquire(temp.filePath(QString::fromLatin1(station::kInstanceLockFileName)));
  ASSERT_EQ(held.outcome, platform::SingleInstanceLock::Outcome::acquired);
  expectARefusedStart(QStringLiteral("startup.already-running"),
                      QStringLiteral("Lumaveril Halvorn 已在运行（进程 ") + QString::number(QCoreApplication::applicationPid()) +
                          QStringLiteral("），同一用户同时只能运行一个，本次启动已取消。请使用已打开的窗口。"));
}

// Mended: a lock file made a folder could not be opened for writing, every start ran without the
// lock, and two copies wrote one log (the first copy's entries were lost). The folder is locked
// as it is: the second start is refused and the folder is left as it was.
TEST_F(ControlAppStartTest, AStartRefusedForAFolderWhoseLockFileIsAFolder) {
  const QString lockFile = temp.filePath(QString::fromLatin1(station::kInstanceLockFileName));
  ASSERT_TRUE(QDir().mkpath(lockFile));
  platform::SingleInstanceLock::Attempt held = platform::SingleInstanceLock::acquire(lockFile);
  ASSERT_EQ(held.outcome, platform::SingleInstanceLock::Outcome::acquired);
  expectARefusedStart(QStringLiteral("startup.already-running"),
                      QStringLiteral("Lumaveril Halvorn 已在运行，同一用户同时只能运行一个，本次启动已取消。请使用已打开的窗口。"));
  EXPECT_TRUE(QFileInfo(lockFile).isDir());
}

// A lock that cannot be taken at all (here a link that leads back to itself) on a folder that can
// be used: the start is refused, naming the file, rather than run beside a copy it cannot see.
TEST_F(ControlAppStartTest, AStartWhoseLockCannotBeTakenIsRefusedNamingTheFile) {
  const QString lockFile = temp.filePath(QString::fromLatin1(station::kInstanceLockFileName));
  ASSERT_TRUE(QFile::link(lockFile, lockFile));
  expectARefusedStart(QStringLiteral("startup.lock-unavailable"),
                      QStringLiteral("无法锁定文件“") + lockFile +
                          QStringLiteral("”：系统未能打开或锁定该文件（详情见控制台输出）。为避免两个程序同时写入同一批记录，本次启动已"
                                         "取消。请删除该文件或修正其权限后重新启动。"));
  EXPECT_TRUE(std::any_of(console().begin(), console().end(), [&](const QString& line) {
    return line.startsWith(QStringLiteral("[ERROR] Cannot open the lock file ") + lockFile);
  }));
}

// Mended: a state file set aside just before the program was killed (before its notice showed)
// was never named: the favourites started over without a word. The next start names it on screen
// and in the log, and puts it on the record of those named, so the start after names it no more.
TEST_F(ControlAppStartTest, AFileSetAsideByARunKilledBeforeItsNoticeIsNamedByTheNextStart) {
  options.applicationSupportFolder = temp.path();
  const QString stateFolder = temp.filePath(QStringLiteral("kestrix_gui"));
  ASSERT_TRUE(QDir().mkpath(stateFolder));
  const QString file = stateFolder + QStringLiteral("/robot_quick_access.json");
  const QByteArray cut = R"({"lastConnectedSerial":"SN-1","favoriteSerials":["A","B)";
  {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(cut);
  }
  // All the killed run did: the file renamed aside, as its read does, and no notice shown.
  const QString keptAs = core::setStateFileAside(file, platform::clock().wallMicros());
  ASSERT_TRUE(core::unnamedSetAsideStateFiles(stateFolder, platform::clock().wallMicros()).size() == 1);

  ASSERT_TRUE(start());
  const QString text = QStringLiteral("上次运行时，常用设备记录文件“robot_quick_access.json”无法读取，已另存为“") +
                       QFileInfo(keptAs).fileName() + QStringLiteral("”，已按默认值重新开始");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return currentToastPill(window) != nullptr && currentToastPill(window)->message() == text; }));
  std::vector<AppLogEntry> named;
  for (const AppLogEntry& entry : app->logService()->entries()) {
    if (entry.category == QStringLiteral("system.storage")) named.push_back(entry);
  }
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].message, text);
  EXPECT_EQ(core::textMapValue(named[0].details, QStringLiteral("kept_as")), keptAs);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return core::unnamedSetAsideStateFiles(stateFolder, platform::clock().wallMicros()).empty(); }));
  EXPECT_EQ(testing_support::readFileBytes(keptAs), cut);
}

// Mended: four state files set aside at start made four toasts, one after the other, over the
// welcome guide's "下一步" for about 32 s. The files the stores set aside one after the other are
// named in one notice (each in the log as well); once it has shown, they are on the record.
TEST_F(ControlAppStartTest, StateFilesSetAsideAtStartAreNamedInOneNotice) {
  options.applicationSupportFolder = temp.path();
  const QString stateFolder = temp.filePath(QStringLiteral("kestrix_gui"));
  ASSERT_TRUE(QDir().mkpath(stateFolder));
  const std::vector<std::pair<QString, QString>> files = {
      {QStringLiteral("robot_quick_access.json"), QStringLiteral("常用设备记录")},
      {QStringLiteral("robot_aliases.json"), QStringLiteral("机械臂名称记录")},
      {QStringLiteral("onboarding.json"), QStringLiteral("新手引导记录")},
      {QStringLiteral("camera_preview_overlay.json"), QStringLiteral("画面浮窗位置记录")},
  };
  for (const auto& [name, what] : files) {
    QFile cut(stateFolder + u'/' + name);
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(R"({"cut":["short)");
  }
  // The welcome guide starts, as outside the tests, and reads its record.
  env.unset(QStringLiteral("TESSEL_TEST"));
  ToastLog toasts(window);
  ASSERT_TRUE(start());
  std::vector<core::StateFileSetAside> setAside;
  ASSERT_TRUE(testing_support::waitUntil([&] {
    setAside = app->scope()->container().read(core::setAsideStateFilesProvider);
    return setAside.size() == files.size();
  }));
  // In the order the stores set them aside, their new names in the log.
  QStringList named;
  for (const core::StateFileSetAside& aside : setAside) {
    const QString name = QFileInfo(aside.file).fileName();
    const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
    ASSERT_NE(file, files.end()) << name.toStdString();
    EXPECT_TRUE(QFileInfo(aside.keptAs).fileName().startsWith(name + QStringLiteral(".unreadable-")));
    named << file->second + u' ' + name;
  }
  const QString expected =
      QStringLiteral("以下 4 个状态文件无法读取，已按默认值重新开始，原内容已另存在同一文件夹（文件名后加 .unreadable-时间，详见日志）：\n") +
      named.join(QStringLiteral("、"));
  LumaverilToastHost* host = LumaverilToastHost::of(window);
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return currentToastPill(window) != nullptr && currentToastPill(window)->message() == expected; }));
  EXPECT_EQ(host->queuedCount(), 0);
  EXPECT_EQ(host->current()->durationMs(), 8000);
  // A notice that named some of them before gave way to this one: none is left to follow it.
  for (const Toast& toast : toasts.toasts) {
    if (toast.message != expected) EXPECT_TRUE(toast.bar.isNull() || toast.bar->isClosed()) << toast.message.toStdString();
  }
  QStringList logged;
  for (const AppLogEntry& entry : app->logService()->entries()) {
    if (entry.category == QStringLiteral("system.storage")) logged << *core::textMapValue(entry.details, QStringLiteral("kept_as"));
  }
  QStringList keptAs;
  for (const core::StateFileSetAside& aside : setAside) keptAs << aside.keptAs;
  EXPECT_EQ(logged, keptAs);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return core::unnamedSetAsideStateFiles(stateFolder, platform::clock().wallMicros()).empty(); }));
  // The welcome guide is up beside it.
  EXPECT_EQ(app->scope()->container().read(core::onboardingProvider).phase, core::OnboardingPhase::welcome);
}

TEST_F(ControlAppStartTest, ARefusedOverrideEndsTheApplication) {
  env.set(core::kFirmwareManifestOverrideVariable, QStringLiteral("https://updates.example.com/manifest.json"));
  options.applicationSupportFolder = temp.path();

  EXPECT_FALSE(start());
  EXPECT_EQ(exitCodes, std::vector<int>{1});
  ASSERT_EQ(categories(), std::vector<QString>{QStringLiteral("system.zone")});
  const AppLogEntry entry = app->logService()->entries().front();
  EXPECT_EQ(entry.level, core::AppLogLevel::critical);
  EXPECT_EQ(entry.message, QStringLiteral("未捕获的 GUI 异常"));
  EXPECT_EQ(core::textMapValue(entry.details, QStringLiteral("error")), kRefusal);
  EXPECT_TRUE(core::textMapValue(entry.details, QStringLiteral("error_type")).value_or("").contains("StateError"));
  EXPECT_TRUE(consoleHas(QStringLiteral("[ERROR] ") + kRefusal));
  EXPECT_EQ(app->shell(), nullptr);
  EXPECT_EQ(app->scope(), nullptr);
  EXPECT_FALSE(window->isVisible());
}

// After start-up: an error nobody catches becomes a critical "system.zone" entry and a console
// line; an error the toolkit reports becomes a critical "system.tessel" entry before the
// toolkit prints it.
TEST_F(ControlAppStartTest, ZoneAndToolkitErrorsAreLogged) {
  options.applicationSupportFolder = temp.path();
  ASSERT_TRUE(start());
  platform::detach([]() -> QCoro::Task<void> {
    co_await platform::nextTurn();
    throw std::out_of_range("index 7 out of range");
  });
  ASSERT_TRUE(testing_support::waitUntil([&] { return categories().back() == QStringLiteral("system.zone"); }));
  const AppLogEntry zone = app->logService()->entries().back();
  EXPECT_EQ(zone.level, core::AppLogLevel::critical);
  EXPECT_EQ(core::textMapValue(zone.details, QStringLiteral("error")), QStringLiteral("index 7 out of range"));
  EXPECT_TRUE(consoleHas(QStringLiteral("[ERROR] index 7 out of range")));

  qCritical("paint device failed");
  const AppLogEntry toolkit = app->logService()->entries().back();
  EXPECT_EQ(toolkit.category, QStringLiteral("system.tessel"));
  EXPECT_EQ(toolkit.level, core::AppLogLevel::critical);
  EXPECT_EQ(toolkit.message, QStringLiteral("Tessel 框架异常"));
  EXPECT_EQ(core::textMapValue(toolkit.details, QStringLiteral("error")), QStringLiteral("paint device failed"));
  const qsizetype printed = console().indexOf(QStringLiteral("paint device failed"));
  ASSERT_NE(printed, -1);
  EXPECT_EQ(logAtConsole()[printed], QStringLiteral("system.tessel"));  // logged first, printed after
  // Plain warnings stay warnings.
  qWarning("just a warning");
  EXPECT_NE(app->logService()->entries().back().message, QStringLiteral("just a warning"));
  EXPECT_EQ(app->logService()->entries().back().category, QStringLiteral("system.tessel"));
}

// A termination signal exits through the shell without asking (no arm here: straight to the
// exit's last steps and the window's end), and says so in the log; the application ends with the
// window (no exit code of its own).
TEST_F(ControlAppStartTest, ATerminationSignalExitsThroughTheShell) {
  options.applicationSupportFolder = temp.path();
  options.handleTerminationSignals = true;
  ASSERT_TRUE(start());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(testing_support::waitUntil([&] { return windows.isDestroyed(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(exitCodes.empty());
  std::optional<AppLogEntry> noted;
  for (const AppLogEntry& e : app->logService()->entries()) {
    if (e.category == QStringLiteral("system.exit")) noted = e;
  }
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->message, QStringLiteral("收到终止信号 SIGTERM，机械臂回初始位并失能后退出"));
  EXPECT_EQ(noted->level, core::AppLogLevel::warning);
  // The console's line does not promise that a second signal ends it at once.
  const auto line = std::find_if(console().begin(), console().end(),
                                 [](const QString& l) { return l.startsWith(QStringLiteral("[EXIT] SIGTERM: parking the arms")); });
  ASSERT_NE(line, console().end());
  EXPECT_FALSE(line->contains(QStringLiteral("now"))) << line->toStdString();
  EXPECT_TRUE(line->contains(QStringLiteral("skips the return move"))) << line->toStdString();
  // The entry that ends the log, on disk once the application has gone.
  const QString logFile = temp.filePath(QStringLiteral("logs/gui.jsonl"));
  app.reset();
  const std::vector<platform::ordered_json> lines = testing_support::readJsonLines(logFile);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("category", std::string()), "system.exit");
  EXPECT_EQ(QString::fromStdString(lines.back().value("message", std::string())),
            QStringLiteral("程序退出（终止信号 SIGTERM，退出码 0）：没有已连接的机械臂"));
}

// A window close answered with "确定" ends the log with the exit's entry too.
TEST_F(ControlAppStartTest, AWindowCloseEndsTheLogWithTheExitsEntry) {
  options.applicationSupportFolder = temp.path();
  ASSERT_TRUE(start());
  closeAndConfirm();
  ASSERT_TRUE(testing_support::waitUntil([&] { return windows.isDestroyed(); }, std::chrono::seconds(10)));
  const QString logFile = temp.filePath(QStringLiteral("logs/gui.jsonl"));
  app.reset();
  const std::vector<platform::ordered_json> lines = testing_support::readJsonLines(logFile);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(QString::fromStdString(lines.back().value("message", std::string())),
            QStringLiteral("程序退出（窗口关闭，退出码 0）：没有已连接的机械臂"));
  EXPECT_EQ(lines.back().value("level", std::string()), "info");
}

// A further signal while the exit runs skips the return move, never the stop-and-disable (no arm
// here: it has nothing to wait for): the application ends with 128 + its number, and at the moment
// it asks the loop to end, the log file already holds why. A signal after the end was decided
// only adds an entry, which is on disk once the application has gone.
void ControlAppStartTest::expectAFurtherSignalToEndTheApplication(const QString& secondEntry) {
  options.applicationSupportFolder = temp.path();
  options.handleTerminationSignals = true;
  const QString logFile = temp.filePath(QStringLiteral("logs/gui.jsonl"));
  QByteArray onDiskAtExit;
  options.exit = [&](int code) {
    exitCodes.push_back(code);
    onDiskAtExit = testing_support::readFileBytes(logFile);
  };
  ASSERT_TRUE(start());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_TRUE(testing_support::waitUntil([&] { return !exitCodes.empty(); }));
  EXPECT_EQ(exitCodes, std::vector<int>{128 + SIGINT});
  const QString file = QString::fromUtf8(onDiskAtExit);
  EXPECT_TRUE(file.contains(QStringLiteral("收到终止信号 SIGTERM，机械臂回初始位并失能后退出"))) << file.toStdString();
  EXPECT_TRUE(file.contains(secondEntry)) << file.toStdString();

  ASSERT_EQ(std::raise(SIGHUP), 0);
  const QString third = QStringLiteral("再次收到终止信号 SIGHUP，程序正在退出");
  ASSERT_TRUE(testing_support::waitUntil([&] { return app->logService()->entries().back().message == third; }));
  settle();
  EXPECT_EQ(exitCodes, std::vector<int>{128 + SIGINT});
  app.reset();
  EXPECT_TRUE(QString::fromUtf8(testing_support::readFileBytes(logFile)).contains(third));
  // The exit's own entry ends the log, after every signal's: both ways, the exit code.
  const std::vector<platform::ordered_json> lines = testing_support::readJsonLines(logFile);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(QString::fromStdString(lines.back().value("message", std::string())),
            QStringLiteral("程序退出（终止信号 SIGTERM，再次收到终止信号 SIGINT，退出码 130）：没有已连接的机械臂"));
}

// Within the grace (a session end's SIGTERM then SIGHUP, a closed terminal's two SIGHUPs) the stop
// may take the whole stop limit.
TEST_F(ControlAppStartTest, AFurtherSignalWithinTheGraceSkipsOnlyTheReturnMove) {
  expectAFurtherSignalToEndTheApplication(
      QStringLiteral("再次收到终止信号 SIGINT，跳过回初始位，停止失能（至多 10 秒）后退出"));
}

// Later the operator insists: the stop gets the short limit.
TEST_F(ControlAppStartTest, AFurtherSignalAfterTheGraceEndsAfterAShortStop) {
  const platform::ScopedDurationOverride grace(station::kRepeatedTerminationGrace, std::chrono::milliseconds(0));
  expectAFurtherSignalToEndTheApplication(
      QStringLiteral("再次收到终止信号 SIGINT（距第一次 0.0 秒），停止失能（至多 2 秒）后立即退出"));
}

// How long after the first a late signal came, to the nearest tenth of a second (never cut down
// to whole seconds).
TEST(FurtherTerminationSignalTextTest, TheTimeSinceTheFirstIsRoundedToTheNearestTenth) {
  using std::chrono::milliseconds;
  struct Row {
    qint64 since;
    const char* seconds;
  };
  for (const Row& row : {Row{5950, "6.0"}, Row{5949, "5.9"}, Row{5000, "5.0"}, Row{12345, "12.3"}, Row{0, "0.0"}}) {
    SCOPED_TRACE(row.since);
    EXPECT_EQ(station::furtherTerminationSignalText(QStringLiteral("SIGHUP"), milliseconds(row.since), true, milliseconds(2000)),
              QStringLiteral("再次收到终止信号 SIGHUP（距第一次 ") + QString::fromLatin1(row.seconds) +
                  QStringLiteral(" 秒），停止失能（至多 2 秒）后立即退出"));
  }
  EXPECT_EQ(station::furtherTerminationSignalText(QStringLiteral("SIGINT"), milliseconds(300), false, milliseconds(10000)),
            QStringLiteral("再次收到终止信号 SIGINT，跳过回初始位，停止失能（至多 10 秒）后退出"));
}

// The application with a window whose loop no longer turns: started with an arm connected, one
// more entry logged in the same turn, SIGTERM raised, and then the UI thread held where it is.
// Only the watchdog can end this process; when it has not within a minute, the exit code says so.
[[noreturn]] void holdTheWindowAfterASignal(const station::ControlAppOptions& options) {
  const std::shared_ptr<station::ControlApp> app = station::runControlApp(options);
  if (!runTask(app->startedUp())) std::_Exit(90);
  core::ArmConnection arm = core::testing_fakes::testArmConnection(core::ArmSlot::left, QStringLiteral("SIMARM0001"),
                                                                   QStringLiteral("left_arm"));
  arm.displayName = QStringLiteral("Sim Left");
  core::writeOperationalArm(app->scope()->container(), arm, std::make_shared<testing_support::FakeRobotLink>());
  runTask(app->logService()->flush());
  app->logService()->info(QStringLiteral("test"), QStringLiteral("终止信号即将发出"));
  std::raise(SIGTERM);
  std::this_thread::sleep_for(std::chrono::minutes(1));
  std::_Exit(99);
}

// A signal the UI loop never takes (its thread held, as by a file dialog's read that never
// returns) still ends the process, once the untaken-signal limit has passed and not much later,
// with the exit code of arms left unstopped; the log on disk first holds an entry that names the
// arm left as it was and why, after everything logged before.
TEST_F(ControlAppStartTest, AStuckWindowStillEndsOnASignalWithinTheLimit) {
  // The test runs again in a fresh process, which writes its log where this one reads it.
  const char* const folderVariable = "PALOMET_HELD_WINDOW_LOG_FOLDER";
  if (!qEnvironmentVariableIsSet(folderVariable)) env.set(QString::fromLatin1(folderVariable), temp.path());
  options.applicationSupportFolder = qEnvironmentVariable(folderVariable);
  options.handleTerminationSignals = true;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(holdTheWindowAfterASignal(options), ::testing::ExitedWithCode(station::kArmsNotStoppedExitCode),
              "\\[EXIT\\] SIGTERM was not taken by the UI within 10 s: ending now \\(exit code 3\\) without "
              "stopping 1 arm\\(s\\); the log entry is on disk");

  const std::vector<AppLogEntry> entries =
      runTask(core::AppLogService::readTail(temp.filePath(QStringLiteral("logs/gui.jsonl"))));
  ASSERT_GE(entries.size(), 2u);
  const AppLogEntry& sent = entries[entries.size() - 2];
  const AppLogEntry& last = entries.back();
  EXPECT_EQ(sent.message, QStringLiteral("终止信号即将发出"));
  EXPECT_EQ(last.category, QStringLiteral("system.exit"));
  EXPECT_EQ(last.level, core::AppLogLevel::critical);
  EXPECT_EQ(last.message, QStringLiteral("界面 10 秒内未响应终止信号 SIGTERM，程序立即退出，无法停止机械臂（可能仍处于使能或"
                                         "运动状态）：Sim Left（左臂，序列号 SIMARM0001）未确认停止失能"));
  EXPECT_EQ(core::textMapValue(last.details, QStringLiteral("signal")), QStringLiteral("SIGTERM"));
  const std::chrono::microseconds waited(last.timestampMicros - sent.timestampMicros);
  EXPECT_GE(waited, station::kUntakenSignalLimit.defaultValue());
  EXPECT_LE(waited, station::kUntakenSignalLimit.defaultValue() + std::chrono::seconds(5));
  for (const AppLogEntry& entry : entries) {
    EXPECT_FALSE(entry.message.startsWith(QStringLiteral("收到终止信号"))) << "the held loop took the signal";
  }
}

// ---- an exit that has begun ends within its bound ----

// An exit that was taken, then left unfinished: a signal's exit with its UI thread held (a call that
// does not return) before the park or in its middle, or its loop turning while the exit runs past
// its limit; a window close's exit ("确定") with its UI thread held in the park. The watchdog
// thread ends it, as for an untaken signal, once the thread has not turned for the untaken-signal
// limit or the limit has passed, with the exit code of arms left as they were; the log on disk
// then ends with an entry naming the arm that was not confirmed and why. Here the watchdog's end
// is recorded in place of the process's, and the held thread is let go after it.
class HeldExitTest : public ControlAppStartTest {
 protected:
  enum class Hold { beforeThePark, inThePark, notHeldButTooLong, inAWindowClosesPark };

  // The application with the watchdog, its arm connected and moved 0.6 rad away from its initial
  // pose (the park has a move back to make).
  void startWithAMovedArm(core::ArmConnection& arm) {
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0, .armCount = 1}, &error)) << error.toStdString();
    options.applicationSupportFolder = temp.path();
    options.handleTerminationSignals = true;
    options.endFromWatchdog = [this](int code) {
      ended.store(code);
      endedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    };
    ASSERT_TRUE(start());
    arm = runTask(arms.connectArm(app->scope()->container(), 0));
    std::vector<core::ConnectedRobotTarget> targets;
    ASSERT_TRUE(testing_support::waitUntil([&] {
      targets = app->shell()->connectedRobotTargets();
      return targets.size() == 1 && targets[0].coordinator && targets[0].coordinator->lastStateFrame();
    }));
    const core::ArmCommandResult moved = runTask(
        targets[0].coordinator->send(arms.jointMove(0, 0.6, 1.0), QStringLiteral("tessel_gui:manual_joint:1")));
    ASSERT_EQ(moved.type, core::ArmCommandResultType::completed);
  }

  // Holds the UI thread, without its loop, until the watchdog has ended the process (a minute at
  // most); when it began to hold.
  std::chrono::steady_clock::time_point holdUntilTheWatchdogEnds() {
    const auto heldAt = std::chrono::steady_clock::now();
    while (ended.load() < 0 && std::chrono::steady_clock::now() - heldAt < 60s) std::this_thread::sleep_for(10ms);
    return heldAt;
  }

  void expectTheWatchdogToEnd(Hold hold) {
    core::ArmConnection arm;
    ASSERT_NO_FATAL_FAILURE(startWithAMovedArm(arm));
    if (hold == Hold::notHeldButTooLong) arms.sim->setStopNeverConfirms(0, true);

    if (hold == Hold::inAWindowClosesPark) {
      requestClose();
      clickWhenShown(QStringLiteral("shell.exit-confirm"));
    } else {
      ASSERT_EQ(std::raise(SIGTERM), 0);
    }
    if (hold == Hold::beforeThePark) {
      ASSERT_TRUE(testing_support::waitUntil([&] {
        const std::vector<AppLogEntry> entries = app->logService()->entries();
        return std::any_of(entries.begin(), entries.end(), [](const AppLogEntry& e) {
          return e.message == QStringLiteral("收到终止信号 SIGTERM，机械臂回初始位并失能后退出");
        });
      }));
    } else if (hold == Hold::inThePark || hold == Hold::inAWindowClosesPark) {
      ASSERT_TRUE(testing_support::waitUntil([&] {
        const arm_sim::SimArm::Operation* back = arms.sim->arm(0).operation(2);
        return back != nullptr && back->method == "move_once" && back->state == "RUNNING";
      }));
    }
    std::chrono::steady_clock::time_point heldAt;
    if (hold == Hold::notHeldButTooLong) {
      heldAt = std::chrono::steady_clock::now();
      ASSERT_TRUE(testing_support::waitUntil([&] { return ended.load() >= 0; }, 60s));
    } else {
      heldAt = holdUntilTheWatchdogEnds();
    }
    ASSERT_EQ(ended.load(), station::kArmsNotStoppedExitCode);
    const auto waited = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(endedAt.load())) - heldAt;
    if (hold != Hold::notHeldButTooLong) {
      EXPECT_GE(waited, station::kUntakenSignalLimit.defaultValue() - 1s);
      EXPECT_LE(waited, station::kUntakenSignalLimit.defaultValue() + 5s);
    }

    const std::vector<AppLogEntry> entries =
        runTask(core::AppLogService::readTail(temp.filePath(QStringLiteral("logs/gui.jsonl"))));
    ASSERT_FALSE(entries.empty());
    const AppLogEntry& last = entries.back();
    const QString way = hold == Hold::inAWindowClosesPark ? QStringLiteral("窗口关闭") : QStringLiteral("终止信号 SIGTERM");
    const QString what = hold == Hold::notHeldButTooLong ? QStringLiteral("退出未在 1.5 秒内完成") : QStringLiteral("界面 10 秒未响应");
    EXPECT_EQ(last.category, QStringLiteral("system.exit"));
    EXPECT_EQ(last.level, core::AppLogLevel::critical);
    EXPECT_EQ(last.message, QStringLiteral("程序退出（") + way + QStringLiteral("，") + what + QStringLiteral("，退出码 3）：") +
                                core::armLogName(arm) + QStringLiteral("未确认停止失能（") + what +
                                QStringLiteral("，停止失能未能完成）"));
    EXPECT_EQ(core::textMapValue(last.details, QStringLiteral("unconfirmed_arms")), QStringLiteral("1"));
  }

  testing_support::SimArms arms;
  std::atomic<int> ended{-1};
  std::atomic<std::chrono::steady_clock::rep> endedAt{0};
};

TEST_F(HeldExitTest, AUiThreadHeldAfterTheSignalWasTakenIsEndedByTheWatchdog) { expectTheWatchdogToEnd(Hold::beforeThePark); }

TEST_F(HeldExitTest, AUiThreadHeldInTheParkIsEndedByTheWatchdog) { expectTheWatchdogToEnd(Hold::inThePark); }

TEST_F(HeldExitTest, AnExitPastItsLimitIsEndedByTheWatchdogWhileItsLoopTurns) {
  const platform::ScopedDurationOverride limit(station::kSignalExitLimit, 1500ms);
  const platform::ScopedDurationOverride perArm(station::kSignalExitPerArmLimit, 0ms);
  expectTheWatchdogToEnd(Hold::notHeldButTooLong);
}

TEST_F(HeldExitTest, AUiThreadHeldInAWindowClosesParkIsEndedByTheWatchdog) {
  expectTheWatchdogToEnd(Hold::inAWindowClosesPark);
}

// A window close whose park failed waits on its operator with the window up ("退出未完成"): its
// loop turns, so the watchdog lets it wait however long. Kept, the exit did not happen and is
// followed no longer: a UI thread held afterwards with a signal pending is the untaken signal's to
// end, not the exit's.
TEST_F(HeldExitTest, AWindowCloseWaitingOnItsOperatorIsNotHeldAndAKeptWindowIsFollowedNoLonger) {
  const platform::ScopedDurationOverride stall(station::kUntakenSignalLimit, 3s);
  core::ArmConnection arm;
  ASSERT_NO_FATAL_FAILURE(startWithAMovedArm(arm));
  arms.sim->rejectRequests("move_once", "motion_rejected", 1, 0);
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return window->findChild<QWidget*>(QStringLiteral("shell.disconnect-keep")); }));
  // (Nothing to wait for: the operator's wait goes on, twice the stall limit.)
  testing_support::spinFor(6s);
  EXPECT_LT(ended.load(), 0) << "the watchdog ended a window waiting on its operator";

  clickWhenShown(QStringLiteral("shell.disconnect-keep"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return !app->exitReport()->isOpen(); }));
  ASSERT_EQ(std::raise(SIGTERM), 0);
  holdUntilTheWatchdogEnds();
  ASSERT_EQ(ended.load(), station::kArmsNotStoppedExitCode);
  const std::vector<AppLogEntry> entries =
      runTask(core::AppLogService::readTail(temp.filePath(QStringLiteral("logs/gui.jsonl"))));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, QStringLiteral("界面 3 秒内未响应终止信号 SIGTERM，程序立即退出，无法停止机械臂（可能仍处于"
                                                   "使能或运动状态）：") +
                                        core::armLogName(arm) + QStringLiteral("未确认停止失能"));
}

// ---- a signal while a modal dialog, message box or menu is open ----

// SIGTERM while one of the program's modal dialogs, message boxes or menus is open (the file
// dialogs, the message boxes and the context menu the toolkit runs inside them in loops of their
// own, the exit question, a confirmation, a popup menu): each ends without an answer, the
// innermost first, and every loop it ran has returned before the exit deletes the window with
// the dialogs in it; the application ends as after any signal, its last entry on disk.
class ModalExitTest : public ControlAppStartTest, public ::testing::WithParamInterface<int> {
 protected:
  // Raises SIGTERM once `shown` holds, from a timer that runs inside whatever loop turns then.
  void raiseOnceShown(std::function<bool()> shown) {
    auto* poll = new QTimer(window.data());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, shown = std::move(shown)] {
      if (!shown()) return;
      poll->stop();
      poll->deleteLater();
      std::raise(SIGTERM);
    });
    poll->start(10);
  }
  static QFileDialog* shownFileDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
  }
  static bool boxShown() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box != nullptr && box->isVisible();
  }
  // The file dialog's name field with `name` typed in.
  static QLineEdit* typeName(QFileDialog* dialog, const QString& name) {
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("file-dialog.name"));
    if (field != nullptr) field->setText(name);
    return field;
  }
};

TEST_P(ModalExitTest, EndsEachWithoutAnswerBeforeTheWindowGoes) {
  options.applicationSupportFolder = temp.path();
  options.handleTerminationSignals = true;
  ASSERT_TRUE(start());
  ControlAppShellState* shell = app->shell();
  ASSERT_NE(shell, nullptr);
  // What was still running its own loop, and what was open, when the window went.
  bool nestedCallReturned = true;
  bool modalOpenAtTheEnd = false;
  bool loopRunningAtTheEnd = false;
  QObject::connect(window.data(), &QObject::destroyed, [&] {
    modalOpenAtTheEnd = platform::innermostModalWidget() != nullptr;
    loopRunningAtTheEnd = !nestedCallReturned;
  });
  QTemporaryDir files;
  ASSERT_TRUE(files.isValid());
  const QString existing = files.filePath(QStringLiteral("program.arm"));
  {
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
  }
  std::optional<std::optional<QString>> answered;
  const auto openFile = [&] {
    platform::detach([](QPointer<QWidget> parent, std::optional<std::optional<QString>>& answer) -> QCoro::Task<void> {
      answer = co_await platform::desktopOpenFileDialog()->openFile(parent, {QStringLiteral("打开程序"), {QStringLiteral("arm")}});
    }(shell, answered));
    return testing_support::waitUntil([] { return shownFileDialog() != nullptr; });
  };
  const auto saveFile = [&] {
    platform::detach([](QPointer<QWidget> parent, std::optional<std::optional<QString>>& answer) -> QCoro::Task<void> {
      answer = co_await platform::desktopSaveFileDialog()->saveFile(
          parent, {QStringLiteral("保存程序"), QStringLiteral("program.arm"), {QStringLiteral("arm")}});
    }(shell, answered));
    return testing_support::waitUntil([] { return shownFileDialog() != nullptr; });
  };

  switch (GetParam()) {
    case 0: {  // the open-file dialog
      ASSERT_TRUE(openFile());
      std::raise(SIGTERM);
      break;
    }
    case 1: {  // its "file not found" box, shown from inside the dialog's accept
      ASSERT_TRUE(openFile());
      QLineEdit* field = typeName(shownFileDialog(), files.filePath(QStringLiteral("missing.arm")));
      ASSERT_NE(field, nullptr);
      raiseOnceShown(&ModalExitTest::boxShown);
      nestedCallReturned = false;
      QTest::keyClick(field, Qt::Key_Return);  // returns once the box's loop has
      nestedCallReturned = true;
      break;
    }
    case 2: {  // the save dialog's question whether to replace a file
      ASSERT_TRUE(saveFile());
      QLineEdit* field = typeName(shownFileDialog(), existing);
      ASSERT_NE(field, nullptr);
      raiseOnceShown(&ModalExitTest::boxShown);
      nestedCallReturned = false;
      QTest::keyClick(field, Qt::Key_Return);
      nestedCallReturned = true;
      break;
    }
    case 3: {  // the file dialog's context menu, run in a loop of its own
      ASSERT_TRUE(openFile());
      QAbstractItemView* view = nullptr;
      for (auto* candidate : shownFileDialog()->findChildren<QAbstractItemView*>()) {
        if (candidate->isVisible() && candidate->contextMenuPolicy() == Qt::CustomContextMenu) view = candidate;
      }
      ASSERT_NE(view, nullptr);
      raiseOnceShown([] { return QApplication::activePopupWidget() != nullptr; });
      nestedCallReturned = false;
      emit view->customContextMenuRequested(QPoint(5, 5));  // as a right click asks for it
      nestedCallReturned = true;
      break;
    }
    case 4: {  // the exit question
      requestClose();
      ASSERT_TRUE(testing_support::waitUntil([&] { return window->findChild<QWidget*>(QStringLiteral("shell.exit-dialog")); }));
      std::raise(SIGTERM);
      break;
    }
    case 5: {  // a confirmation
      platform::detach(shell->confirmAndDisconnect(), QStringLiteral("test disconnect"));
      ASSERT_TRUE(testing_support::waitUntil(
          [&] { return window->findChild<QWidget*>(QStringLiteral("shell.disconnect-confirm")) != nullptr; }));
      std::raise(SIGTERM);
      break;
    }
    case 6: {  // a popup menu
      auto* menu = new QMenu(shell);
      menu->addAction(QStringLiteral("小"));
      menu->popup(shell->mapToGlobal(QPoint(40, 40)));
      ASSERT_TRUE(testing_support::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
      std::raise(SIGTERM);
      break;
    }
    default: FAIL();
  }

  ASSERT_TRUE(testing_support::waitUntil([&] { return windows.isDestroyed(); }, 30s));
  settle();
  EXPECT_TRUE(window.isNull());
  EXPECT_FALSE(loopRunningAtTheEnd) << "the window went while a dialog's own loop still ran";
  EXPECT_FALSE(modalOpenAtTheEnd);
  EXPECT_EQ(platform::innermostModalWidget(), nullptr);
  if (GetParam() <= 3) {
    ASSERT_TRUE(answered.has_value());  // the file dialog answered: nothing chosen
    EXPECT_FALSE(answered->has_value());
  }
  app.reset();
  const std::vector<platform::ordered_json> lines = testing_support::readJsonLines(temp.filePath(QStringLiteral("logs/gui.jsonl")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(QString::fromStdString(lines.back().value("message", std::string())),
            QStringLiteral("程序退出（终止信号 SIGTERM，退出码 0）：没有已连接的机械臂"));
}

std::string modalExitRowName(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"OpenFileDialog", "FileNotFoundBox", "ReplaceQuestion", "FileDialogContextMenu",
                                      "ExitQuestion",   "Confirmation",    "PopupMenu"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(OpenWhenTheSignalComes, ModalExitTest, ::testing::Range(0, 7), modalExitRowName);

// The environment of the program itself started by a test: offscreen, its home and data in
// `home`, no diagnostics run.
QProcessEnvironment offscreenProgramEnvironment(const QTemporaryDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
  env.remove(core::kDiagnosticsDirVariable);
  return env;
}

// The program itself: with a refused override it logs, prints and ends with exit code 1.
TEST(ControlAppProgramTest, RefusedOverrideExitsWithCodeOne) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = offscreenProgramEnvironment(home);
  env.insert(core::kPluginCatalogOverrideVariable, QStringLiteral("https://127.0.0.1:9/catalog.json"));
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(PALOMET_PROGRAM), {});
  ASSERT_TRUE(program.waitForFinished(30000)) << "the program did not end";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 1);
  const QString output = QString::fromUtf8(program.readAllStandardError() + program.readAllStandardOutput());
  EXPECT_TRUE(output.contains(QStringLiteral("[ERROR] ") + kRefusal)) << output.toStdString();
}

// How many starts the log file holds.
int startEntriesIn(const QString& logFile) {
  int count = 0;
  for (const AppLogEntry& entry : runTask(core::AppLogService::readTail(logFile))) {
    if (entry.message == QStringLiteral("Lumaveril Halvorn 启动")) ++count;
  }
  return count;
}

// Mended: a second copy of the program with the same home folder wrote its own view over what
// the first saved (device configurations, the log). A second start now says so in Chinese and
// ends, having written nothing: the first copy's log, state files and lock are as they were.
TEST(ControlAppProgramTest, ASecondStartOnOneHomeIsRefusedAndTheFirstIsUntouched) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = offscreenProgramEnvironment(home);
  const QString folder = home.filePath(QStringLiteral("data/kestrix_gui"));
  const QString stateFile = folder + QStringLiteral("/kestrix_gui/robot_quick_access.json");
  const QString logFile = folder + QStringLiteral("/logs/gui.jsonl");
  ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/kestrix_gui")));
  const QByteArray favourites = R"({"lastConnectedSerial":null,"lastConnectedControllerId":null,"favoriteSerials":["A","B","C"]})";
  {
    QFile state(stateFile);
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(favourites);
  }
  const auto startEntries = [&] { return startEntriesIn(logFile); };

  QProcess first;
  first.setProcessEnvironment(env);
  first.start(QStringLiteral(PALOMET_PROGRAM), {});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(testing_support::waitUntil([&] { return startEntries() == 1; }, std::chrono::seconds(60)))
      << "the first copy did not start";
  const QByteArray lock = testing_support::readFileBytes(folder + QStringLiteral("/instance.lock"));
  EXPECT_EQ(lock, QByteArray::number(first.processId()) + '\n');

  QProcess second;
  second.setProcessEnvironment(env);
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(QStringLiteral(PALOMET_PROGRAM), {});
  ASSERT_TRUE(second.waitForStarted());
  QByteArray said;
  const QString expected = QStringLiteral("Lumaveril Halvorn 已在运行（进程 ") + QString::number(first.processId()) +
                           QStringLiteral("），同一用户同时只能运行一个，本次启动已取消。请使用已打开的窗口。");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        said += second.readAll();
        return QString::fromUtf8(said).contains(expected);
      },
      std::chrono::seconds(60)))
      << said.toStdString();
  // Its notice waits for the operator; the end of the session ends it.
  second.terminate();
  ASSERT_TRUE(second.waitForFinished(30000)) << "the second copy did not end";
  said += second.readAll();

  // Nothing of the second copy on disk: one start in the log, the state file and the lock as they
  // were, and the first copy still running.
  EXPECT_EQ(startEntries(), 1) << said.toStdString();
  EXPECT_EQ(testing_support::readFileBytes(stateFile), favourites);
  EXPECT_EQ(testing_support::readFileBytes(folder + QStringLiteral("/instance.lock")), lock);
  EXPECT_EQ(first.state(), QProcess::Running);

  first.terminate();
  ASSERT_TRUE(first.waitForFinished(60000)) << "the first copy did not end";
  EXPECT_EQ(first.exitCode(), 0);
}

// Mended: a lock file another user left (a copy once started with sudo) could not be opened for
// writing, and every start ran beside the others. Run as root, both copies run as another user
// (root writes any file); otherwise the test's own file without write permission shows the same.
// A lock file that may be read is locked as it is: the second start is refused, the first copy's
// log kept whole. One that may not even be read refuses every start, naming it, having written
// nothing.
TEST(ControlAppProgramTest, ALockFileOfAnotherUserStillKeepsOneCopy) {
  const bool asRoot = ::geteuid() == 0;
  const uid_t other = 65534;
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable" : "unreadable");
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = offscreenProgramEnvironment(home);
    const QString folder = home.filePath(QStringLiteral("data/kestrix_gui"));
    const QString lockFile = folder + QStringLiteral("/instance.lock");
    const QString logFile = folder + QStringLiteral("/logs/gui.jsonl");
    ASSERT_TRUE(QDir().mkpath(folder));
    {
      QFile lock(lockFile);
      ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
      lock.write("4242\n");
    }
    if (asRoot) {
      // The home and its folders are the other user's; the lock file stays root's.
      for (const QString& path : {home.path(), home.filePath(QStringLiteral("data")), folder}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), other, other), 0) << path.toStdString();
      }
      ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), readable ? 0644 : 0600), 0);
    } else {
      ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), readable ? 0444 : 0000), 0);
    }
    const auto startProgram = [&](QProcess& program) {
      program.setProcessEnvironment(env);
      program.setProcessChannelMode(QProcess::MergedChannels);
      if (asRoot) {
        program.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(other), QStringLiteral("--regid=%1").arg(other),
                                                  QStringLiteral("--clear-groups"), QStringLiteral(PALOMET_PROGRAM)});
      } else {
        program.start(QStringLiteral(PALOMET_PROGRAM), {});
      }
      return program.waitForStarted();
    };
    const auto waitToSay = [](QProcess& program, QByteArray& said, const QString& text) {
      return testing_support::waitUntil(
          [&] {
            said += program.readAll();
            return QString::fromUtf8(said).contains(text);
          },
          std::chrono::seconds(60));
    };
    const auto startEntries = [&] { return startEntriesIn(logFile); };

    QProcess first;
    ASSERT_TRUE(startProgram(first));
    QByteArray firstSaid;
    if (!readable) {
      const QString refusal = QStringLiteral("[START] 无法锁定文件“") + lockFile +
                              QStringLiteral("”：没有权限读写文件“instance.lock”。为避免两个程序同时写入同一批记录，本次启动已取消。"
                                             "请删除该文件或修正其权限后重新启动。");
      ASSERT_TRUE(waitToSay(first, firstSaid, refusal)) << firstSaid.toStdString();
      first.terminate();
      ASSERT_TRUE(first.waitForFinished(30000)) << "the refused start did not end";
      EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System), QStringList{"instance.lock"});
      continue;
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return startEntries() == 1; }, std::chrono::seconds(60)))
        << "the first copy did not start: " << (firstSaid + first.readAll()).toStdString();

    QProcess second;
    ASSERT_TRUE(startProgram(second));
    QByteArray said;
    ASSERT_TRUE(waitToSay(second, said,
                          QStringLiteral("[START] Lumaveril Halvorn 已在运行，同一用户同时只能运行一个，本次启动已取消。请使用已打开的窗口。")))
        << said.toStdString();
    second.terminate();
    ASSERT_TRUE(second.waitForFinished(30000)) << "the second copy did not end";
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60000)) << "the first copy did not end";
    EXPECT_EQ(first.exitCode(), 0);
    // The first copy's log whole, from its start to its exit; the lock file as it was.
    const std::vector<AppLogEntry> entries = runTask(core::AppLogService::readTail(logFile));
    EXPECT_EQ(startEntries(), 1);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().category, QStringLiteral("system.exit"));
    EXPECT_EQ(testing_support::readFileBytes(lockFile), QByteArray("4242\n"));
  }
}

}  // namespace
}  // namespace shell_test
