// The capability center page on the real plugin manager and catalog client: the catalog and
// the sample package's archive come from the loopback update server (HTTPS, private authority),
// the package runs as a real child process. Driven by clicks on the page's keyed controls.

#include "core/screens/function_panel/function_panel_screen.h"
#include "core/screens/workstation/workstation_plugin_center_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/lumaveril_theme_builder.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_elided_label.h"
#include "core/widgets/lumaveril/lumaveril_expandable_paragraph.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/loopback_plugin_services.h"
#include "tests/support/picture_strokes.h"
#include "tests/support/sample_plugins.h"
#include "tests/support/widget_keys.h"
#include "tools/plugin_pack/plugin_pack.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>


using namespace std::chrono_literals;
using testing_support::byKey;
using testing_support::click;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// serveCatalog and the HTTP 503 test both set the server's answer at this one path, so a later
// setting takes the place of an earlier one.
const QString kCatalogPath = testing_support::kPluginCatalogPath;

using testing_support::freeLoopbackPort;
using testing_support::processAlive;

// A test sets the catalog's answer first and then calls openPage, because the page fetches the
// catalog on opening without a click. The helpers find controls by key and poll for a state, since
// installs, starts and stops finish some time after the click that asks for them.
class PluginCenterScreenTest : public testing_support::TempDirTest {
 protected:
  // HOME points into the temporary directory before the container is built, so that the plugin
  // folder and registry land under home/.kestrix there. The tests look for installed packages at
  // that place.
  void SetUp() override {
    previousHome_ = qgetenv("HOME");
    QDir(tempDir.path()).mkpath(QStringLiteral("home"));
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    // mkpath makes the parents too, so this also creates "served", which becomes the server's root
    // below.
    QDir(tempDir.path()).mkpath(QStringLiteral("served/workstation-plugins/packages"));
    qputenv("HOME", path(QStringLiteral("home")).toUtf8());
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    // A failed ASSERT here ends SetUp and skips the test body, but TearDown still runs. The
    // container is then null, which is why TearDown checks it.
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    server.setRoot(path(QStringLiteral("served")));

    // Comes after listen and setRoot, because the overrides are made from the running server and
    // its certificates.
    container = std::make_unique<platform::ProviderContainer>(
        testing_support::loopbackPluginServices(server, certificates, path(QStringLiteral("diagnostics"))));
  }

  // The order matters: the page was built on the container, so it goes first. Disposing the
  // container must then end the child processes, and the pids are checked after that. HOME is put
  // back last, once nothing of the test still runs.
  void TearDown() override {
    delete page;
    if (container) runTask(container->disposeAsync(), 60s);
    // Shows that disposal leaves no plugin process behind, even when a test stopped early at a
    // failed ASSERT. It covers the pids that pidOf has seen.
    for (const qint64 pid : seenPids) EXPECT_FALSE(processAlive(pid)) << pid;
    qputenv("HOME", previousHome_);
  }

  // Serves a sample bundle (zip) and returns its catalog item.
  tools::CatalogItem servedSample(const QString& id, quint16 port, const QStringList& extraArgs = {},
                                  std::optional<int> startupTimeoutSeconds = std::nullopt) {
    // The port goes into the entry the package is started from; a test that wants to steer the
    // running sample through controlSample must keep the same number.
    QByteArray entry = tools::samplePluginEntryJson(port, extraArgs);
    // Adds a member to finished JSON by cutting the closing brace and writing it again: {"a": 1}
    // with a limit of 5 becomes {"a": 1, "startupTimeoutSeconds": 5}. This needs an entry that
    // ends exactly in "}" and already has a member, or the comma would be out of place.
    if (startupTimeoutSeconds) {
      entry.chop(1);
      entry += R"(, "startupTimeoutSeconds": )" + QByteArray::number(*startupTimeoutSeconds) + "}";
    }
    return testing_support::servedSamplePackage(server, path(QStringLiteral("served")), id, entry);
  }

  // An open page does not notice a new catalog by itself; it shows up with the next fetch, on
  // opening or after a click on refresh.
  void serveCatalog(const QList<tools::CatalogItem>& items) {
    server.setResponse(kCatalogPath, tools::UpdateServerResponse::json(tools::catalogJson(items)));
  }

  // The page has no parent, so it is its own window and the fixture must delete it. It is shown
  // because visibility checks and clicks need a visible widget.
  void openPage() {
    page = new WorkstationPluginCenterScreen(*container);
    page->resize(1000, 900);
    page->show();
  }

  // Reads the text as a Qt property, so the badge's class does not matter here. Without a card it
  // returns a marker that equals none of the expected statuses: a wait goes on polling, and a
  // failed comparison prints the reason.
  QString statusOf(const QString& id) const {
    QWidget* badge = byKey(page, QStringLiteral("capabilities.status.") + id);
    return badge ? badge->property("text").toString() : QStringLiteral("<no card>");
  }
  // A control that does not exist counts as disabled. EXPECT_FALSE(enabled(...)) therefore passes
  // for an absent card as well, so check the card's presence or status first.
  bool enabled(const QString& key) const {
    QWidget* widget = byKey(page, key);
    return widget != nullptr && widget->isEnabled();
  }
  // Waits for the control to be enabled, then clicks it.
  void press(const QString& key) {
    // On a timeout the ASSERT leaves this helper alone: the failure is recorded, no click is made,
    // and the calling test goes on to its next line. The control is looked up afresh for the
    // click, so no pointer is held across the wait.
    ASSERT_TRUE(waitUntil([&] { return enabled(key); })) << key.toStdString();
    click(byKey(page, key));
  }
  // Searches from the top-level window and not from the page, so a dialog is found wherever in
  // that window it hangs.
  QWidget* dialogButton(const QString& key) const {
    return byKey(page->window(), key);
  }
  void answerDialog(const QString& key) {
    // The button must exist and be visible, as the dialog opens some time after the press that
    // asks for it.
    ASSERT_TRUE(waitUntil([&] { return dialogButton(key) != nullptr && dialogButton(key)->isVisible(); })) << key.toStdString();
    click(dialogButton(key));
  }
  // Compares the exact text, so statuses passed on the way are ignored. The 60 s leave room for a
  // download, unpacking and the start of a real process; a timeout returns false, which callers
  // wrap in ASSERT_TRUE.
  bool waitForStatus(const QString& id, const QString& status) {
    return waitUntil([&] { return statusOf(id) == status; }, 60s);
  }
  // Asking for a pid also notes it for the check in TearDown. Call this after every start, even
  // where the number is not needed, or a process left running would go unnoticed. Polling it adds
  // the same pid several times, which merely repeats the check.
  qint64 pidOf(const QString& id) {
    const qint64 pid = container->read(core::workstationPluginManagerServiceProvider)->processIdOf(id);
    if (pid > 0) seenPids.append(pid);
    return pid;
  }
  // Empty both when the card has no error label and when the label has no text; waiting for a
  // non-empty result therefore means waiting for an error on the card.
  QString cardError(const QString& id) const {
    auto* label = byKey<QLabel>(page, QStringLiteral("capabilities.item-error.") + id);
    return label ? label->text() : QString();
  }

  // Members are destroyed in reverse order, so the certificates and the server outlive the
  // container whose services were set up from them.
  tools::TestCertificates certificates;
  tools::UpdateServer server;
  std::unique_ptr<platform::ProviderContainer> container;
  WorkstationPluginCenterScreen* page = nullptr;
  QList<qint64> seenPids;
  QByteArray previousHome_;
};

// Walks one package through its whole life on one page: a cancelled and a confirmed install,
// start, crash, new start, restart, stop and uninstall. Each step relies on the state the one
// before it left, so a step cannot be moved alone.
TEST_F(PluginCenterScreenTest, TheSamplePackageFromInstallToUninstall) {
  const QString id = QStringLiteral("sample-plugin");
  // Kept in a variable because it is used twice: in the package's entry, and for the crash request
  // to the running child.
  const quint16 port = freeLoopbackPort();
  serveCatalog({servedSample(id, port)});
  openPage();
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("未安装")));
  EXPECT_TRUE(byKey(page, QStringLiteral("capabilities.item.") + id) != nullptr);
  EXPECT_FALSE(enabled(QStringLiteral("capabilities.start.") + id));

  // Cancelling the confirmation installs nothing.
  press(QStringLiteral("capabilities.install.") + id);
  answerDialog(QStringLiteral("capabilities.cancel"));
  // That nothing happens cannot be waited for as a condition. The pause gives a wrongly started
  // install time to show before the status and the folder are checked.
  testing_support::spinFor(300ms);
  EXPECT_EQ(statusOf(id), QStringLiteral("未安装"));
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("home/.kestrix/plugins/")) + id));

  press(QStringLiteral("capabilities.install.") + id);
  answerDialog(QStringLiteral("capabilities.confirm"));
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("已安装")));
  EXPECT_TRUE(enabled(QStringLiteral("capabilities.uninstall.") + id));
  EXPECT_FALSE(enabled(QStringLiteral("capabilities.install.") + id));

  press(QStringLiteral("capabilities.start.") + id);
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("运行中")));
  // Kept so that the checks after the crash can show that this very process is gone, and not
  // merely that the card changed.
  const qint64 first = pidOf(id);
  ASSERT_TRUE(processAlive(first));
  EXPECT_TRUE(enabled(QStringLiteral("capabilities.stop.") + id));
  EXPECT_TRUE(enabled(QStringLiteral("capabilities.restart.") + id));
  EXPECT_FALSE(enabled(QStringLiteral("capabilities.start.") + id));

  // A crash is seen without any press: the card says the process ended on its own.
  testing_support::controlSample(port, "/control/crash");
  // Waits for the card's error and not for a status, because the card still says running until the
  // manager notices the exit.
  ASSERT_TRUE(waitUntil([&] { return !cardError(id).isEmpty(); }, 60s));
  EXPECT_EQ(cardError(id), QStringLiteral("插件进程意外终止（进程崩溃或被信号结束），请查看插件日志后重新启动"));
  EXPECT_FALSE(processAlive(first));
  EXPECT_TRUE(enabled(QStringLiteral("capabilities.start.") + id));

  press(QStringLiteral("capabilities.start.") + id);
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("运行中")));
  const qint64 second = pidOf(id);
  press(QStringLiteral("capabilities.restart.") + id);
  // The status alone would pass at once, since the old process may still be shown as running. The
  // pid must differ from the old one, and must be above zero to rule out the moment between the
  // two processes.
  ASSERT_TRUE(waitUntil([&] { return statusOf(id) == QStringLiteral("运行中") && pidOf(id) != second && pidOf(id) > 0; },
                        60s));
  EXPECT_FALSE(processAlive(second));

  press(QStringLiteral("capabilities.stop.") + id);
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("已安装")));
  press(QStringLiteral("capabilities.uninstall.") + id);
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("未安装")));
  // The badge alone would not show this: uninstalling must also remove the package's folder from
  // disk.
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("home/.kestrix/plugins/")) + id));
}

// A name of 800 characters elides and leaves its status badge on screen; the list keeps its place
// when an action changes a card far down.
TEST_F(PluginCenterScreenTest, ALongNameElidesAndTheListKeepsItsPlace) {
  // Eight cards in a page 700 pixels high make the list overflow, which the second half of the
  // test needs. The long name comes first and filler-6 last, so the card acted on lies at the far
  // end.
  QList<tools::CatalogItem> items;
  const QString longId = QStringLiteral("long-name");
  tools::CatalogItem longItem = servedSample(longId, freeLoopbackPort());
  longItem.name = QString(800, QChar(0x540D));  // "名" eight hundred times
  items << longItem;
  for (int i = 0; i < 7; ++i) items << servedSample(QStringLiteral("filler-%1").arg(i), freeLoopbackPort());
  const QString last = QStringLiteral("filler-6");
  serveCatalog(items);
  openPage();
  page->resize(900, 700);
  // The last card standing means the list is filled. The events are then processed so that pending
  // layout is done before positions are measured.
  ASSERT_TRUE(waitForStatus(last, QStringLiteral("未安装")));
  QApplication::processEvents();

  // Every badge lies inside the page, the long one too; its title shows an ellipsis.
  for (const tools::CatalogItem& item : items) {
    QWidget* badge = byKey(page, QStringLiteral("capabilities.status.") + item.pluginId);
    ASSERT_NE(badge, nullptr);
    // Maps the badge into the page's coordinates, as its own position is relative to its parent.
    // Only the right edge is checked: the lower cards may well lie below the visible part.
    // QRect::right() is left + width - 1, so a badge 20 wide at x = 880 gives 899, within a page
    // of 900.
    const QRect inPage(badge->mapTo(page, QPoint(0, 0)), badge->size());
    EXPECT_LE(inPage.right(), page->width()) << item.pluginId.toStdString();
  }
  auto* title = qobject_cast<LumaverilElidedLabel*>(byKey(page, QStringLiteral("capabilities.item.") + longId));
  ASSERT_NE(title, nullptr);
  // The label keeps the full name as its tooltip and shortens just what it draws, so shownText is
  // checked here and the tooltip on the next line.
  EXPECT_TRUE(title->shownText().endsWith(QStringLiteral("…"))) << title->shownText().size();
  EXPECT_EQ(title->toolTip(), longItem.name);

  // Scrolled to the end, an install down there keeps the list where it is.
  auto* list = byKey<QScrollArea>(page, QStringLiteral("capabilities.list"));
  ASSERT_NE(list, nullptr);
  QScrollBar* bar = list->verticalScrollBar();
  // Makes sure there is a real distance to scroll. With a range of zero the position would be 0
  // before and after, and the last check would pass without proving anything.
  ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 200; }));
  bar->setValue(bar->maximum());
  const int scrolled = bar->value();
  press(QStringLiteral("capabilities.install.") + last);
  answerDialog(QStringLiteral("capabilities.confirm"));
  ASSERT_TRUE(waitForStatus(last, QStringLiteral("已安装")));
  // A jump of the list could still be waiting in the event queue when the status changes, so the
  // events run before the position is read.
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), scrolled);
}

// The sample is told to become ready far later than its own limit of one second allows, so the
// start fails soon on the health check and not on a crash.
TEST_F(PluginCenterScreenTest, AFailedStartShowsTheFailureUntilTheNextAction) {
  const QString id = QStringLiteral("never-ready");
  // With a short start-up limit of its own.
  serveCatalog({servedSample(id, freeLoopbackPort(), {QStringLiteral("--ready-after"), QStringLiteral("600000")}, 1)});
  openPage();
  press(QStringLiteral("capabilities.install.") + id);
  answerDialog(QStringLiteral("capabilities.confirm"));
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("已安装")));

  press(QStringLiteral("capabilities.start.") + id);
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("异常")));
  EXPECT_EQ(cardError(id), QStringLiteral("插件启动后未通过健康检查"));
  EXPECT_TRUE(enabled(QStringLiteral("capabilities.start.") + id));  // it is not running
  // A refresh does not clear it.
  click(byKey(page, QStringLiteral("capabilities.refresh")));
  // The failure must survive the refresh, so there is no change to wait for; the pause gives the
  // fetch time to come back first.
  testing_support::spinFor(500ms);
  EXPECT_EQ(statusOf(id), QStringLiteral("异常"));

  // The next action clears it at once.
  click(byKey(page, QStringLiteral("capabilities.uninstall.") + id));
  // Waits for any status other than the failure, with a shorter limit than the uninstall gets: the
  // old error must go when the action begins, not when it ends. The end is awaited separately
  // below.
  ASSERT_TRUE(waitUntil([&] { return statusOf(id) != QStringLiteral("异常"); }, 10s));
  EXPECT_TRUE(cardError(id).isEmpty());
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("未安装")));
}

// An archive refused on unpacking (a CRC that does not match): the card names the entry and
// what disagrees, the log keeps the archive reader's own words, and nothing stays on disk.
TEST_F(PluginCenterScreenTest, ARefusedInstallNamesTheEntryAndLeavesNoFolder) {
  // The catalog item is filled in by hand because servedSample produces a package that installs.
  const QString id = QStringLiteral("hostile-crc-mismatch");
  const QString packages = path(QStringLiteral("served/workstation-plugins/packages"));
  tools::CatalogItem item;
  item.pluginId = id;
  item.name = QStringLiteral("校验值不符的能力包");
  item.version = QStringLiteral("1.0.0");
  // The archive is written straight into the served folder, and the URL below is built from the
  // file name this returns, so the two cannot drift apart.
  item.archivePath = tools::writeHostileArchive(packages, tools::HostileArchive::crcMismatch);
  item.url = server.url(QStringLiteral("/workstation-plugins/packages/") + QFileInfo(item.archivePath).fileName());
  serveCatalog({item});
  openPage();
  press(QStringLiteral("capabilities.install.") + id);
  answerDialog(QStringLiteral("capabilities.confirm"));
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("异常")));
  const QString shown = QStringLiteral("插件压缩包无法读取: share/crc.bin 的校验值与压缩包记录不符");
  EXPECT_EQ(cardError(id), shown);
  // Checked after the card reports the failure, so whatever was unpacked before the bad entry must
  // already be gone by then.
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("home/.kestrix/plugins/")) + id));

  // The loop overwrites its result, so the last entry of this category is the one compared. If
  // there is none, the optional stays empty and the ASSERT stops the test before it is read.
  std::optional<core::AppLogEntry> logged;
  for (const core::AppLogEntry& entry : container->read(core::appLogServiceProvider)->entries()) {
    if (entry.category == QStringLiteral("workstation.plugins")) logged = entry;
  }
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->message, shown);
  // Stays empty when the entry has no "cause" detail, and the prefix check below then fails. Only
  // the beginning is compared, as the checksum digits follow it.
  QString cause;
  for (const auto& [key, value] : logged->details) {
    if (key == QStringLiteral("cause")) cause = value;
  }
  EXPECT_TRUE(cause.startsWith(QStringLiteral("ZIP bad CRC: 0x"))) << cause.toStdString();
  EXPECT_TRUE(enabled(QStringLiteral("capabilities.install.") + id));  // it may be tried again
}

TEST_F(PluginCenterScreenTest, ACatalogFailureStaysUntilAGoodFetch) {
  const QString id = QStringLiteral("catalog-sample");
  // The body is valid JSON, so the failure can come from the status code alone, which the message
  // then names.
  server.setResponse(kCatalogPath, tools::UpdateServerResponse::json("{}", 503));
  openPage();
  // The label is there from the start and merely hidden. The same pointer is used again after the
  // refresh, so the page must hide the label on success and not replace it.
  auto* error = byKey<QLabel>(page, QStringLiteral("capabilities.error"));
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }, 30s));
  EXPECT_EQ(error->text(), QStringLiteral("能力目录请求失败: HTTP 503"));
  // With no good fetch yet and nothing installed there is nothing to list; after the second fetch
  // the pill counts the one package.
  EXPECT_EQ(byKey<LumaverilStatusPill>(page, QStringLiteral("capabilities.count"))->label(), QStringLiteral("0 个能力包"));

  serveCatalog({servedSample(id, freeLoopbackPort())});
  click(byKey(page, QStringLiteral("capabilities.refresh")));
  ASSERT_TRUE(waitForStatus(id, QStringLiteral("未安装")));
  EXPECT_FALSE(error->isVisible());
  EXPECT_EQ(byKey<LumaverilStatusPill>(page, QStringLiteral("capabilities.count"))->label(), QStringLiteral("1 个能力包"));
}

// A registry edited by hand with one member that is no plugin: it is named in the header with
// the registry's path; the catalog's packages and the installed one stay listed, and the
// installed one starts and stops.
TEST_F(PluginCenterScreenTest, ABadRegistryMemberIsNamedAndEveryOtherPackageStaysUsable) {
  const QString installed = QStringLiteral("local-sample");
  const QString offered = QStringLiteral("catalog-sample");
  const quint16 port = freeLoopbackPort();
  const auto service = container->read(core::workstationPluginManagerServiceProvider);
  // Installed through the service before the page exists, so that a real registry file with one
  // good record is on disk for the edit below.
  runTask(service->installPlugin(testing_support::localSampleManifest(path(QStringLiteral("bundles/local")), installed,
                                                                      tools::samplePluginEntryJson(port))),
          60s);
  const QString registry = service->registryFilePath();
  QFile file(registry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray text = file.readAll();
  file.close();
  // Goes in right behind the first brace, ahead of the record already there; the comma at its end
  // is valid JSON because that record follows. The pluginId inside is a plain "x", so it is the
  // member's key "../../x" that gets refused, as the expected text shows.
  text.insert(text.indexOf('{') + 1, R"(
  "../../x": {"pluginId": "x", "version": "1.0.0", "installDir": "/tmp/x", "entry": {"command": "/bin/sh", "healthUrl": "http://127.0.0.1:9/h"}},)");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
  file.close();
  serveCatalog({servedSample(offered, freeLoopbackPort())});

  openPage();
  ASSERT_TRUE(waitForStatus(offered, QStringLiteral("未安装")));
  ASSERT_TRUE(waitForStatus(installed, QStringLiteral("已安装")));
  // One from the catalog and one installed; the member that was passed over is not counted.
  EXPECT_EQ(byKey<LumaverilStatusPill>(page, QStringLiteral("capabilities.count"))->label(), QStringLiteral("2 个能力包"));
  auto* problem = byKey<QLabel>(page, QStringLiteral("capabilities.registry-problem"));
  ASSERT_NE(problem, nullptr);
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text(), QStringLiteral("插件注册表 ") + registry +
                                 QStringLiteral(" 中有无法读取的项目，已略过: \"../../x\"（pluginId 无效: ../../x）"));
  // The registry's problem has a label of its own and must not be reported as a failed catalog
  // fetch.
  EXPECT_FALSE(byKey<QLabel>(page, QStringLiteral("capabilities.error"))->isVisible());

  press(QStringLiteral("capabilities.start.") + installed);
  ASSERT_TRUE(waitForStatus(installed, QStringLiteral("运行中")));
  // The result is dropped on purpose: the call notes the pid so that TearDown checks this process
  // too.
  pidOf(installed);
  press(QStringLiteral("capabilities.stop.") + installed);
  ASSERT_TRUE(waitForStatus(installed, QStringLiteral("已安装")));
  EXPECT_TRUE(problem->isVisible()) << "named until the file is mended";
}

TEST_F(PluginCenterScreenTest, TheAppsPageOpensTheCenterAsARoute) {
  serveCatalog({});
  // The navigator is a child of the host, yet both live on the stack. Declared after the host, it
  // is destroyed first and leaves its parent in time, so the host does not delete it again. Both
  // are gone before TearDown disposes the container the pages use.
  QWidget host;
  host.resize(1000, 800);
  PageNavigator navigator(&host);
  navigator.setGeometry(QRect(0, 0, 1000, 800));
  auto* apps = new FunctionPanelScreen(*container);
  navigator.setRoot(apps);
  host.show();
  click(byKey(apps, QStringLiteral("app.capabilities")));
  // Read directly after the click, without a wait, so opening the route must take effect within
  // the click itself. Going back is checked in the same way.
  ASSERT_EQ(navigator.depth(), 2);
  auto* center = qobject_cast<WorkstationPluginCenterScreen*>(navigator.top());
  ASSERT_NE(center, nullptr);
  QWidget* back = byKey(center, QStringLiteral("capabilities.back"));
  // The page on top can exist before its back button is shown, and a click needs a visible button.
  ASSERT_TRUE(waitUntil([&] { return back->isVisible(); }, 10s));
  click(back);
  EXPECT_EQ(navigator.depth(), 1);
}

}  // namespace

namespace {

// A fixed state for looking at the page: a running, an incompatible, a failed and a local-only
// package.
class FixedPluginStates : public core::WorkstationPluginManagerNotifier {
 public:
  // Returns a finished state at once, so the page can be shown with no server, registry or process
  // behind it. The flags are set by hand and need not be what the real manager would work out.
  core::WorkstationPluginManagerState build(platform::Ref&) override {
    using Status = core::WorkstationPluginRuntimeStatus;
    const auto manifest = [](const QString& id, const QString& name, const QString& version) {
      core::WorkstationPluginManifest m;
      m.pluginId = id;
      m.name = name;
      m.version = version;
      m.summary = QStringLiteral("工作站视觉与抓取辅助");
      m.category = core::WorkstationPluginCategory::optionalBackend;
      return m;
    };
    const auto record = [](const QString& id, const QString& version) {
      core::InstalledWorkstationPluginRecord r;
      r.pluginId = id;
      r.version = version;
      return r;
    };
    core::WorkstationPluginManagerState state;
    state.isLoading = false;
    // Set together with a filled list, so that the header's error and the cards are seen side by
    // side.
    state.errorMessage = QStringLiteral("能力目录请求失败: HTTP 503");
    core::WorkstationPluginView running;
    running.manifest = manifest(QStringLiteral("vision-tools"), QStringLiteral("视觉工具"), QStringLiteral("1.4.0"));
    running.record = record(QStringLiteral("vision-tools"), QStringLiteral("1.4.0"));
    running.status = Status::running;
    running.healthy = true;
    running.canStop = running.canUninstall = true;
    core::WorkstationPluginView incompatible;
    incompatible.manifest = manifest(QStringLiteral("grasp-planner"), QStringLiteral("抓取规划"), QStringLiteral("3.0.0"));
    // The installed version 2.0.0 differs from the catalog's 3.0.0. canStart is not set, and the
    // test below expects the start button to be disabled and the rollback button to be enabled.
    incompatible.record = record(QStringLiteral("grasp-planner"), QStringLiteral("2.0.0"));
    incompatible.status = Status::incompatible;
    incompatible.canUninstall = true;
    core::WorkstationPluginView failed;
    failed.manifest = manifest(QStringLiteral("sample-plugin"), QStringLiteral("示例能力包"), QStringLiteral("1.0.0"));
    failed.record = record(QStringLiteral("sample-plugin"), QStringLiteral("1.0.0"));
    failed.status = Status::error;
    failed.errorMessage = QStringLiteral("插件启动后未通过健康检查");
    failed.canStart = failed.canUninstall = true;
    // Has a record but no manifest, as for a package the catalog does not list; its card must be
    // built from the id and version of the record.
    core::WorkstationPluginView local;
    local.record = record(QStringLiteral("bench-helper"), QStringLiteral("0.3.1"));
    local.status = Status::installed;
    local.canStart = local.canUninstall = true;
    state.plugins = {running, incompatible, failed, local};
    return state;
  }
};

// Two packages whose catalog texts are outside input: control characters in a name and a
// description, and a description of 2,000 characters.
class OutsideTextPluginStates : public core::WorkstationPluginManagerNotifier {
 public:
  static QString longDescription() {
    QString text;
    // The running number makes the sentences differ. The first ten have 19 characters and the next
    // ninety 20, which gives 190 + 1800 = 1990; number 100 adds 21 and makes 2011, and the cut
    // below brings it to exactly 2000.
    for (int i = 0; text.size() < 2000; ++i) text += QStringLiteral("第%1段：抓取规划与视觉标定的详细说明。").arg(i);
    return text.left(2000);
  }
  core::WorkstationPluginManagerState build(platform::Ref&) override {
    const auto view = [](const QString& id, const QString& name, const QString& description) {
      core::WorkstationPluginView v;
      // The manifest is optional, so it must be given a value before the arrows below may reach
      // into it. No record is set, which fits the status notInstalled.
      v.manifest = core::WorkstationPluginManifest{};
      v.manifest->pluginId = id;
      v.manifest->name = name;
      v.manifest->version = QStringLiteral("1.0.0");
      v.manifest->description = description;
      v.manifest->category = core::WorkstationPluginCategory::optionalBackend;
      v.status = core::WorkstationPluginRuntimeStatus::notInstalled;
      v.canInstall = true;
      return v;
    };
    core::WorkstationPluginManagerState state;
    state.isLoading = false;
    // A \x escape takes in all hex digits that follow it. The letters y and z are none, so \x01
    // and \x1F end where they should; a letter from a to f in their place would become part of the
    // escape.
    state.plugins = {view(QStringLiteral("control"), QStringLiteral("控制\x07字符"), QStringLiteral("x\x01y\x1Fz\nw\tv")),
                     view(QStringLiteral("long"), QStringLiteral("长说明"), longDescription())};
    return state;
  }
};

// A description shows its control characters as spaces; a long one takes three lines and ends in
// "…", with "展开" for the whole text and "收起" to fold it again, so that its card stays as low
// as a short one's (plus the button).
TEST(PluginCenterScreenLook, OutsideTextsShowNoBoxesAndALongDescriptionIsClamped) {
  // Replacing the notifier makes the page independent of the plugin services; an otherwise empty
  // container is enough.
  platform::ProviderContainer container({core::workstationPluginManagerProvider.overrideWith(
      [] { return std::make_shared<OutsideTextPluginStates>(); })});
  testing_support::artefactDir().mkpath(QStringLiteral("capabilities"));
  // The page is built afresh in each pass, after the brightness is set, and is gone before the
  // next one. A change of theme on an open page has its own test below.
  for (const auto& [brightness, name] : {std::pair{LumaverilBrightness::light, "light"},
                                         std::pair{LumaverilBrightness::dark, "dark"}}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    WorkstationPluginCenterScreen page(container);
    page.resize(1000, 900);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return byKey(&page, QStringLiteral("capabilities.summary.long")) != nullptr; }));
    auto* control = byKey<LumaverilExpandableParagraph>(&page, QStringLiteral("capabilities.summary.control"));
    auto* title = byKey<LumaverilElidedLabel>(&page, QStringLiteral("capabilities.item.control"));
    auto* summary = byKey<LumaverilExpandableParagraph>(&page, QStringLiteral("capabilities.summary.long"));
    ASSERT_TRUE(control && title && summary);
    // The four control characters, newline and tab among them, each become one space, so the five
    // letters stay apart and on one line.
    EXPECT_EQ(control->text(), QStringLiteral("x y z w v"));
    EXPECT_EQ(title->text(), QStringLiteral("控制 字符"));

    QWidget* shortCard = byKey(&page, QStringLiteral("capabilities.card.control"));
    QWidget* longCard = byKey(&page, QStringLiteral("capabilities.card.long"));
    // Whether the text needs folding depends on the width it gets, so the button appears only
    // after layout; heights read earlier would mean nothing.
    ASSERT_TRUE(waitUntil([&] { return summary->toggle()->isVisible(); }));
    // 13 points are 13 / 0.75 = 17.33 pixels, and times 1.4 that is about 24.27. Three lines come
    // to 72.8, so the folded paragraph may be 73 pixels high.
    const double pitch = 13 / 0.75 * 1.4;  // one line of the 13-point text at line height 1.4
    EXPECT_LE(summary->paragraph()->height(), std::ceil(3 * pitch)) << summary->paragraph()->height();
    // The short card already has one line of text. The long one may add two more lines (48.5,
    // rounded up to 49), its button, and 2 pixels for rounding.
    EXPECT_LE(longCard->height(), shortCard->height() + std::ceil(2 * pitch) + summary->toggle()->height() + 2);
    // text() gives the whole description, not what is drawn. The clamping is therefore repeated
    // with the widget's own font and width to see how the three lines end.
    const QString shown = LumaverilParagraph::clampedText(summary->text(), summary->paragraph()->textFont(),
                                                          summary->paragraph()->width(), 3);
    EXPECT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
    EXPECT_EQ(summary->toggle()->text(), QStringLiteral("展开"));
    EXPECT_EQ(summary->toggle()->objectName(), QStringLiteral("capabilities.summary.long.toggle"));
    EXPECT_FALSE(control->toggle()->isVisible());
    testing_support::shownOnScreen(&page).save(testing_support::artefactDir().filePath(
        QStringLiteral("capabilities/outside_texts_") + QString::fromLatin1(name) + QStringLiteral(".png")));

    // The whole text on demand, and folded again.
    const int folded = longCard->height();
    click(summary->toggle());
    // Ten lines are about 243 pixels, far above the 73 of the folded text, so this cannot be met
    // before the text has really opened.
    ASSERT_TRUE(waitUntil([&] { return summary->paragraph()->height() > 10 * pitch; }));
    EXPECT_EQ(summary->toggle()->text(), QStringLiteral("收起"));
    // Zero stands for no limit on the number of lines.
    EXPECT_EQ(summary->paragraph()->maxLines(), 0);
    testing_support::spinFor(std::chrono::milliseconds(50));
    testing_support::shownOnScreen(&page).save(testing_support::artefactDir().filePath(
        QStringLiteral("capabilities/outside_texts_") + QString::fromLatin1(name) + QStringLiteral("_expanded.png")));
    click(summary->toggle());
    // The card must return to exactly its earlier height, so that opening and folding leave no
    // extra space behind.
    ASSERT_TRUE(waitUntil([&] { return longCard->height() == folded; })) << longCard->height() << " " << folded;
    EXPECT_EQ(summary->toggle()->text(), QStringLiteral("展开"));
  }
  // The theme mode is one object for the whole process; without this the tests that run later
  // would start in dark.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

// Folding a long description that the reader scrolled down to fold ("收起" at its end) keeps its
// card's title in view: the list does not leave the reader below the card.
TEST(PluginCenterScreenLook, FoldingALongDescriptionKeepsItsTitleInView) {
  platform::ProviderContainer container({core::workstationPluginManagerProvider.overrideWith(
      [] { return std::make_shared<OutsideTextPluginStates>(); })});
  WorkstationPluginCenterScreen page(container);
  // Lower than in the other tests, so that the opened description is taller than the view and its
  // end must be scrolled to.
  page.resize(1000, 560);
  page.show();
  ASSERT_TRUE(waitUntil([&] { return byKey(&page, QStringLiteral("capabilities.summary.long")) != nullptr; }));
  auto* summary = byKey<LumaverilExpandableParagraph>(&page, QStringLiteral("capabilities.summary.long"));
  auto* title = byKey<QWidget>(&page, QStringLiteral("capabilities.item.long"));
  ASSERT_TRUE(summary && title);
  ASSERT_TRUE(waitUntil([&] { return summary->toggle()->isVisible(); }));
  QScrollArea* scroll = nullptr;
  // Walks up from the paragraph and stops at the nearest scroll area, so the test does not depend
  // on how deeply the card is nested.
  for (QWidget* p = summary->parentWidget(); p != nullptr && scroll == nullptr; p = p->parentWidget()) {
    scroll = qobject_cast<QScrollArea*>(p);
  }
  ASSERT_NE(scroll, nullptr);
  // Measured from the top of the visible part: a negative value means the title's upper edge has
  // been scrolled out of view.
  const auto titleTop = [&] { return title->mapTo(scroll->viewport(), QPoint(0, 0)).y(); };
  const auto toggleInView = [&] {
    const QRect r(summary->toggle()->mapTo(scroll->viewport(), QPoint(0, 0)), summary->toggle()->size());
    return scroll->viewport()->rect().contains(r);
  };
  click(summary->toggle());
  // The scroll range grows only when the layout has taken in the taller card, so the expanded
  // state alone is not enough to go on.
  ASSERT_TRUE(waitUntil([&] { return summary->isExpanded() && scroll->verticalScrollBar()->maximum() > 0; }));
  // Down to the fold button at the text's end: the title lies above the view.
  ASSERT_TRUE(waitUntil([&] {
    // Scrolls again on every poll, because the button may still move while the layout settles and
    // one call would aim at an old position.
    scroll->ensureWidgetVisible(summary->toggle());
    return toggleInView();
  }));
  // The starting point of the test: if the title were still in view here, finding it there after
  // folding would prove nothing.
  ASSERT_LT(titleTop(), 0);
  click(summary->toggle());
  ASSERT_TRUE(waitUntil([&] { return !summary->isExpanded() && titleTop() >= 0; })) << titleTop();
  // Together with titleTop() >= 0 this means the whole title lies within the view, not just its
  // upper edge.
  EXPECT_LT(titleTop() + title->height(), scroll->viewport()->height());
}

// The theme switched while the page is open: the list lets the backdrop through in the gap
// between two cards and below the last one, as it does when the page opens in that theme. The
// application's palette follows the theme as in the program.
TEST(PluginCenterScreenLook, TheListFollowsAThemeSwitchWhileOpen) {
  // Puts theme and palette back on leaving the test, also when an ASSERT returns early. Declared
  // first, it is destroyed last, when the follower and its connection are gone: the change back to
  // light no longer sets a palette, and the saved one stays.
  struct Restore {
    QPalette palette = QApplication::palette();
    ~Restore() {
      LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
      QApplication::setPalette(palette);
    }
  } restore;
  // The context object of the connection below, which ends when this object is destroyed. The
  // theme mode outlives the test, so a connection without such a context would go on changing the
  // palette in later tests.
  QObject follower;
  QObject::connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, &follower,
                   [] { QApplication::setPalette(lumaverilPalette(lvTokens())); });
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  platform::ProviderContainer container({core::workstationPluginManagerProvider.overrideWith(
      [] { return std::make_shared<OutsideTextPluginStates>(); })});
  auto* page = new WorkstationPluginCenterScreen(container);
  LumaverilStudioBackdrop backdrop(page);
  backdrop.resize(1000, 900);
  backdrop.show();
  ASSERT_TRUE(waitUntil([&] { return byKey(page, QStringLiteral("capabilities.card.long")) != nullptr; }));
  QWidget* first = byKey(page, QStringLiteral("capabilities.card.control"));
  QWidget* last = byKey(page, QStringLiteral("capabilities.card.long"));
  // Until the layout has run, the cards may lie on top of each other. The wait leaves a few pixels
  // between them, so that the middle of the gap belongs to neither card.
  ASSERT_TRUE(waitUntil([&] { return first->geometry().bottom() < last->geometry().top() - 4; }));
  // geometry() is relative to the parent, so the point is worked out there and then mapped to the
  // backdrop. With a bottom of 199 and a top of 212 the row is 411 / 2 = 205.
  const QPoint gap = first->parentWidget()->mapTo(
      &backdrop, QPoint(first->geometry().center().x(), (first->geometry().bottom() + last->geometry().top()) / 2));
  const QPoint below = last->mapTo(&backdrop, QPoint(last->width() / 2, last->height() + 60));
  // The point 60 pixels below the last card must still lie on the page with some room to spare, or
  // the colour read there would say nothing about the list.
  ASSERT_LT(below.y(), page->height() - 20);

  // The step under test: the page and backdrop were built in light and have to follow while they
  // are open.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::dark);
  // The picture to compare with is painted here from the dark tokens, canvas first and the
  // gradient over it, so it owes nothing to what the widgets remember from the light theme.
  QImage expected(backdrop.size(), QImage::Format_ARGB32);
  {
    QPainter painter(&expected);
    const LumaverilThemeTokens& dark = LumaverilThemeTokens::forBrightness(LumaverilBrightness::dark);
    painter.fillRect(expected.rect(), dark.canvas);
    painter.fillRect(expected.rect(), LumaverilStudioBackdrop::gradient(expected.size(), dark));
  }
  // Compares red, green and blue separately and ignores alpha. With a tolerance of 3, a red of 20
  // matches 23 but not 24.
  const auto near = [](const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
  };
  // Lives outside the polling function so that the last picture taken is still there for the
  // failure message.
  QImage shown;
  // Below the cards the backdrop itself; in the gap the cards' soft shadows darken it a little.
  const bool follows = waitUntil([&] {
    // Rendered anew on every poll, since the widgets may take up the new theme some events after
    // the switch.
    shown = backdrop.grab().toImage();
    return near(shown.pixelColor(below), expected.pixelColor(below), 3) &&
           near(shown.pixelColor(gap), expected.pixelColor(gap), 16);
  });
  EXPECT_TRUE(follows) << "gap " << shown.pixelColor(gap).name().toStdString() << " (backdrop "
                       << expected.pixelColor(gap).name().toStdString() << "), below "
                       << shown.pixelColor(below).name().toStdString() << " (backdrop "
                       << expected.pixelColor(below).name().toStdString() << ")";
}

TEST(PluginCenterScreenLook, RunningIncompatibleFailedAndLocalInBothThemes) {
  platform::ProviderContainer container({core::workstationPluginManagerProvider.overrideWith(
      [] { return std::make_shared<FixedPluginStates>(); })});
  testing_support::artefactDir().mkpath(QStringLiteral("capabilities"));
  for (const auto& [brightness, name] : {std::pair{LumaverilBrightness::light, "light"},
                                         std::pair{LumaverilBrightness::dark, "dark"}}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    WorkstationPluginCenterScreen page(container);
    page.resize(1000, 900);
    page.show();
    // bench-helper is the last of the four packages in the state, so its card is a sign that the
    // others are there too.
    ASSERT_TRUE(waitUntil([&] { return byKey(&page, QStringLiteral("capabilities.item.bench-helper")) != nullptr; }));
    // Gives the page time to settle before the picture is taken. The picture is saved for looking
    // at and is not compared with anything.
    testing_support::spinFor(200ms);
    EXPECT_EQ(byKey(&page, QStringLiteral("capabilities.status.grasp-planner"))->property("text").toString(),
              QStringLiteral("版本不兼容"));
    EXPECT_FALSE(byKey(&page, QStringLiteral("capabilities.start.grasp-planner"))->isEnabled());
    EXPECT_TRUE(byKey(&page, QStringLiteral("capabilities.rollback.grasp-planner"))->isEnabled());
    page.grab().save(testing_support::artefactDir().filePath(QStringLiteral("capabilities/center_") +
                                                             QString::fromLatin1(name) + QStringLiteral(".png")));
  }
  // Back to light, as the theme mode is shared with the tests that run after this one.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

}  // namespace
