#pragma once

// The shell's test fixture: a root provider scope with the log service and the station's product
// description, the update check pointed at a closed loopback port (so that no test reaches
// beyond the machine), animations off, and the shell as a shown top-level window.

#include "core/models/arm_connection.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/update_server_sources.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/control_app_shell.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/async/detach.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/providers/providers.h"
#include "platform/ui/toolkit_translations.h"
#include "station/control_app.h"
#include "tests/core/services/arm_connection_fixture.h"
#include "tests/support/fake_robot_link.h"
#include "tests/support/widget_keys.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace shell_test {

// A loopback port that nothing listens on.
inline quint16 closedLoopbackPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  const quint16 port = server.serverPort();
  server.close();
  return port;
}

// The variables of a diagnostics run whose desktop update manifest is `manifest` on its own
// loopback origin.
inline QProcessEnvironment updateManifestEnvironment(const QUrl& manifest) {
  QProcessEnvironment env;
  env.insert(core::kDiagnosticsDirVariable, QStringLiteral("/nonexistent/diagnostics"));
  env.insert(core::kDiagnosticsCaCertVariable, QStringLiteral("/nonexistent/ca.pem"));
  QUrl origin = manifest;
  origin.setPath(QString());
  env.insert(core::kDiagnosticsHttpsOriginVariable, origin.toString());
  env.insert(core::kGuiUpdateManifestOverrideVariable, manifest.toString());
  return env;
}

// Runs the event loop until the work queued so far (and what it queues) has run.
inline void settle(int rounds = 12) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

using testing_support::byKey;
using testing_support::click;

// The program's own file dialog, shown over `parent` as a page opens it: "导出日志" to save a
// log, or "导入轨迹" to open a trajectory. Nothing is done with the answer.
inline void openDesktopFileDialog(QWidget* parent, bool save) {
  if (save) {
    platform::detach([](QPointer<QWidget> over) -> QCoro::Task<void> {
      co_await platform::desktopSaveFileDialog()->saveFile(over, {QStringLiteral("导出日志"), QStringLiteral("gui.jsonl"), {QStringLiteral("jsonl")}});
    }(QPointer<QWidget>(parent)), QStringLiteral("test save dialog"));
  } else {
    platform::detach([](QPointer<QWidget> over) -> QCoro::Task<void> {
      co_await platform::desktopOpenFileDialog()->openFile(over, {QStringLiteral("导入轨迹"), {QStringLiteral("json")}});
    }(QPointer<QWidget>(parent)), QStringLiteral("test open dialog"));
  }
}
// The toolkit's own texts in Chinese while it lives, as the program has them (the file dialogs'
// captions and buttons).
struct ChineseToolkitTexts {
  QTranslator translator;
  bool installed = translator.load(QStringLiteral("qtbase_zh_CN"), platform::toolkitTranslationsFolder()) &&
                   QCoreApplication::installTranslator(&translator);
  ~ChineseToolkitTexts() {
    if (installed) QCoreApplication::removeTranslator(&translator);
  }
};

// The file dialog shown at the top level, or null.
inline QFileDialog* shownFileDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// The pill of the toast on screen (a plain toast is its pill; a diagnostic notice holds one).
inline LumaverilToastPill* currentToastPill(QWidget* context) {
  LumaverilToastHost* host = LumaverilToastHost::of(context);
  if (host == nullptr || host->current() == nullptr || host->current()->content() == nullptr) return nullptr;
  QWidget* content = host->current()->content();
  if (auto* pill = qobject_cast<LumaverilToastPill*>(content)) return pill;
  return content->findChild<LumaverilToastPill*>();
}

using core::testing_fakes::testArmConnection;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope = std::make_unique<platform::ProviderScope>(overrides());
  }
  void TearDown() override {
    delete shell.data();
    settle();
    scope.reset();
    LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  }

  virtual QProcessEnvironment environment() {
    return updateManifestEnvironment(
        QUrl(QStringLiteral("https://127.0.0.1:%1/gui-halvorn/current/manifest.json").arg(closedLoopbackPort())));
  }
  virtual std::vector<platform::Override> overrides() {
    std::vector<platform::Override> o;
    o.push_back(core::productAppSpecProvider.overrideWithValue(core::defaultStationProductAppSpec()));
    o.push_back(core::appLogServiceProvider.overrideWithValue(log));
    o.push_back(core::diagnosticEnvironmentProvider.overrideWithValue(environment()));
    // State files (device configurations) go to a folder of the test's own.
    o.push_back(core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path()));
    return o;
  }

  platform::ProviderContainer& container() { return scope->container(); }

  // The station's shell, shown at `size`, built and settled.
  ControlAppShellState* makeShell(QSize size = QSize(1200, 800), bool show = true) {
    shell = station::MyApp::build().createState();
    shell->setHooks(hooks);
    shell->resize(size);
    if (show) {
      shell->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(shell));
    }
    settle();
    return shell;
  }

  // An arm handed over to the providers as the connect step does, on a link without a socket.
  std::shared_ptr<testing_support::FakeRobotLink> connectFakeArm(
      core::ArmSlot slot, const QString& serial, const QString& armId, std::optional<QString> cameraId = std::nullopt) {
    auto link = std::make_shared<testing_support::FakeRobotLink>();
    core::writeOperationalArm(container(), testArmConnection(slot, serial, armId, std::move(cameraId)), link);
    links.push_back(link);
    return link;
  }

  std::vector<core::AppLogEntry> entriesIn(const QString& category) const {
    std::vector<core::AppLogEntry> out;
    for (const core::AppLogEntry& e : log->entries()) {
      if (e.category == category) out.push_back(e);
    }
    return out;
  }

  std::vector<QString> tabNames() const {
    std::vector<QString> names;
    for (ControlAppTab tab : shell->tabs()) names.push_back(name(tab));
    return names;
  }

  LumaverilMotionOverride still{false};
  QTemporaryDir supportFolder;
  std::shared_ptr<core::AppLogService> log = std::make_shared<core::AppLogService>();
  std::unique_ptr<platform::ProviderScope> scope;
  ControlAppShellHooks hooks;
  QPointer<ControlAppShellState> shell;
  std::vector<std::shared_ptr<testing_support::FakeRobotLink>> links;
};

}  // namespace shell_test
