// The connection page's rename flow against the simulated controller over loopback: the name
// dialog by its keys, the request, the local record and the toast of every outcome.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/json_files.h"
#include "tests/support/recording_diagnostics.h"
#include "tests/support/sim_arms.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace {

using discovery_test::FakeBrowser;
using discovery_test::settle;
using platform::ordered_json;
using screen_test::byKey;
using screen_test::click;
using screen_test::shownToast;
using testing_support::runTask;
using testing_support::waitUntil;

// Runs the rename of a robot from the start of its flow to the closing toast, on a real page that
// talks to a simulated controller. The fixture points the endpoints at the simulator and the
// support folder at a temporary one before it builds the page. startRename() sets the flow going
// and returns; submit() or a click on a dialog button moves it on, and toastAfter() polls until a
// toast is up. The outcome is then read from up to four places: the aliases in memory, the
// acknowledged names, the alias file and the simulator's own list.
QString names(const core::RobotNameMap& map) {
  QStringList out;
  // An entry with an empty name still prints, as "SN=", so it can be told from a missing entry; an
  // empty map gives an empty string.
  for (const auto& [serial, name] : map) out << serial + "=" + name;
  return out.join(QStringLiteral(", "));
}

class DiscoveryNamingTest : public testing_support::TempDirTest, public testing_support::SimArms {
 public:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.armCount = 1, .startRuntimes = false}, &error)) << error.toStdString();
    endpoints = std::make_unique<core::ScopedControllerEndpoints>(
        core::ControllerEndpoints{.controlPort = sim->controlPort(), .allowLoopbackControllers = true});
    // The overrides have to stand before the page is built, so that it gets the fake browser and
    // the aliases are kept under the temporary folder.
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(
            platform::MdnsBrowserFactory([](const QString&) { return std::make_shared<FakeBrowser>(); })),
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path())});
    page = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [] {});
    page->resize(1200, 800);
    page->show();
    settle();
    // Waits until the first load of the aliases is over, so that it cannot overlap with what a
    // test writes.
    runTask(platform::rootContainer().notifier(core::robotAliasesProvider)->initialLoadDone());
    defaultNames = listedNames();
  }
  void TearDown() override {
    // The page goes first, and settle() runs its queued calls and deferred deletions while the
    // provider scope still exists.
    page.reset();
    settle();
    scope.reset();
  }

  QString sn() const { return serial(0); }
  // Starts the flow from a tile as the list does.
  void startRename(QStringList ips, const QString& displayName = QString()) {
    // Detached because the flow waits for a dialog that the test itself has to answer after this
    // call returns.
    platform::detach(page->_renameRobotFromIps(displayName.isEmpty() ? sn() : displayName, "arm-host", ips, sn()),
                     QStringLiteral("rename test"));
  }
  QLineEdit* nameField() {
    QLineEdit* field = nullptr;
    // The lambda stores what it finds on each try, so a wait that runs out leaves null for the
    // caller to check.
    waitUntil([&] { return (field = byKey<QLineEdit>(page->window(), "discovery.name-input")) != nullptr; });
    return field;
  }
  // Types `name` into the dialog and saves it.
  void submit(const QString& name) {
    QLineEdit* field = nameField();
    ASSERT_NE(field, nullptr);
    field->setText(name);
    click(byKey(page->window(), "discovery.name.save"));
  }
  std::optional<screen_test::ShownToast> toastAfter() {
    std::optional<screen_test::ShownToast> toast;
    waitUntil([&] { return (toast = shownToast(page.get())).has_value(); });
    return toast;
  }
  QString aliases() { return names(platform::rootContainer().read(core::robotAliasesProvider)); }
  QString acknowledged() { return names(platform::rootContainer().read(core::acknowledgedRobotNamesProvider)); }
  std::string listedNames() {
    // Asks the simulator directly, past the page and the socket, so the answer is what the
    // controller holds. The names are compared as dumped JSON text, and a reply without
    // display_names counts as an empty object.
    const auto replies = sim->handleFrame(-1, QByteArrayLiteral(R"({"type":"list_arms"})"));
    return ordered_json::parse(replies.at(0).toStdString()).value("display_names", ordered_json::object()).dump();
  }
  QString aliasFile() {
    return QString::fromUtf8(testing_support::readFileBytes(tempDir.filePath("kestrix_gui/robot_aliases.json")));
  }

  std::string defaultNames;  // what the controller lists before any rename
  LumaverilMotionOverride still{false};
  testing_support::RecordingDiagnostics::Installed diagnostics;
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
  std::unique_ptr<core::ScopedControllerEndpoints> nowhere;
  std::unique_ptr<platform::ScopedDurationOverride> limit;
  std::unique_ptr<platform::ProviderScope> scope;
  // Declared last and so destroyed first: should TearDown not have released it, the page still
  // goes before the scope and the endpoints it relies on.
  std::unique_ptr<DiscoveryScreen> page;
};

TEST_F(DiscoveryNamingTest, ANameTheControllerAcknowledgesIsShownAndKept) {
  startRename({"127.0.0.1"});
  // The blanks around the name are deliberate: the dialog's text must arrive trimmed in memory, in
  // the file and at the controller.
  submit(" 包装工位 ");
  auto toast = toastAfter();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->message, QStringLiteral("已保存机械臂名称"));
  EXPECT_EQ(toast->tone, LumaverilTone::success);
  EXPECT_TRUE(toast->key.startsWith("discovery.name-notice.")) << toast->key.toStdString();
  EXPECT_EQ(acknowledged(), sn() + "=包装工位");
  EXPECT_EQ(aliases(), sn() + "=包装工位");
  EXPECT_EQ(aliasFile(), "{\"" + sn() + "\":\"包装工位\"}");
  EXPECT_EQ(listedNames(), (ordered_json{{sn().toStdString(), "包装工位"}}.dump()));
  std::vector<std::string> phases;
  for (const auto& event : diagnostics->of(QStringLiteral("naming_action"))) {
    EXPECT_EQ(event["control_id"], ("discovery.rename." + sn()).toStdString());
    phases.push_back(event["phase"].get<std::string>());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"callback", "dialog_requested", "submitted"}));
}

TEST_F(DiscoveryNamingTest, ResetGoesBackToTheDefaultName) {
  // Stores an alias without going through the dialog, so that the reset has something to remove.
  runTask(platform::rootContainer().notifier(core::robotAliasesProvider)->renameRobot(sn(), "左臂", false));
  startRename({"127.0.0.1"}, "左臂");
  ASSERT_NE(nameField(), nullptr);
  EXPECT_EQ(nameField()->text(), "左臂");
  click(byKey(page->window(), "discovery.name.reset"));
  auto toast = toastAfter();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->message, QStringLiteral("已恢复默认名称"));
  // A reset leaves different traces: the acknowledged names keep the serial with an empty name,
  // "SN=", while the alias entry is gone altogether.
  EXPECT_EQ(acknowledged(), sn() + "=");
  EXPECT_EQ(aliases(), "");
}

// The rows share one page and one simulator and run in order, so each has to leave no toast,
// request fault, time limit or alias behind for the next.
TEST_F(DiscoveryNamingTest, OutcomesOfTheRequest) {
  struct Case {
    const char* name;
    std::function<void(DiscoveryNamingTest&)> arrange;
    QString typed;
    QString toast;
    LumaverilTone tone;
    // Written without the serial, which is put in front when comparing: "=左臂" is checked as
    // "SN=左臂", and an empty value means that no alias may remain.
    QString aliases;  // kept on this computer afterwards
  } cases[] = {
      {"controller without naming keeps it here",
       [](DiscoveryNamingTest& t) { t.sim->rejectRequests("set_display_name", "unknown_message_type"); }, "左臂",
       "当前设备暂未升级同步命名，已保存在当前电脑", LumaverilTone::warning, "=左臂"},
      {"controller without naming, default name",
       [](DiscoveryNamingTest& t) { t.sim->rejectRequests("set_display_name", "unknown_message_type"); }, "",
       "已恢复默认名称；当前设备升级后可跨平台同步", LumaverilTone::warning, ""},
      {"an unknown arm", [](DiscoveryNamingTest& t) { t.sim->rejectRequests("set_display_name", "invalid_sn"); }, "左臂",
       "没有找到这台机械臂，请刷新后重试", LumaverilTone::danger, ""},
      {"a time-out",
       [](DiscoveryNamingTest& t) {
         // Shortens the request limit to 200 ms, since the dropped reply would otherwise hold the
         // row for the full time-out.
         t.limit = std::make_unique<platform::ScopedDurationOverride>(core::kRobotRequestTimeout, std::chrono::milliseconds(200));
         t.sim->dropReplies("set_display_name");
       },
       "左臂", "保存名称超时，请稍后重试", LumaverilTone::danger, ""},
      {"closed before the answer",
       [](DiscoveryNamingTest& t) { t.sim->closeOnRequest("set_display_name"); }, "左臂", "保存名称失败，请稍后重试",
       LumaverilTone::danger, ""},
      {"nothing listens",
       [](DiscoveryNamingTest& t) {
         QTcpServer unused;
         ASSERT_TRUE(unused.listen(QHostAddress::LocalHost));
         // The system chose this port for the listener. It is read before close(), because a
         // closed server reports port 0, and afterwards a connection to it finds no listener.
         const quint16 closed = unused.serverPort();
         unused.close();
         t.nowhere = std::make_unique<core::ScopedControllerEndpoints>(
             core::ControllerEndpoints{.controlPort = closed, .allowLoopbackControllers = true});
       },
       "左臂", "保存名称失败，请稍后重试", LumaverilTone::danger, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    startRename({"127.0.0.1"});
    submit(c.typed);
    auto toast = toastAfter();
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->message.toStdString(), c.toast.toStdString());
    EXPECT_EQ(toast->tone, c.tone);
    EXPECT_EQ(aliases(), c.aliases.isEmpty() ? QString() : sn() + c.aliases);
    // Holds even for the first row, which keeps the name as an alias: a name counts as
    // acknowledged only when the controller took it.
    EXPECT_EQ(acknowledged(), "");
    // Ready for the next row.
    LumaverilToastHost::of(page.get())->clear();
    sim->clearRequestFaults();
    limit.reset();
    nowhere.reset();
    // Renaming to an empty name removes the alias. Without this the "左臂" of the first row would
    // still be there when the second row expects none.
    if (!c.aliases.isEmpty()) runTask(platform::rootContainer().notifier(core::robotAliasesProvider)->renameRobot(sn(), "", false));
  }
  // The link failures are in the log.
  int logged = 0;
  // Two entries are expected from the six rows, for the two where the link itself fails: closed
  // before the answer, and nothing listening.
  for (const core::AppLogEntry& entry : platform::rootContainer().read(core::appLogServiceProvider)->entries()) {
    if (entry.category == "connection" && entry.message == QStringLiteral("同步机械臂名称失败")) ++logged;
  }
  EXPECT_EQ(logged, 2);
}

TEST_F(DiscoveryNamingTest, AFailedLocalRecordAfterTheControllerTookTheName) {
  const QString file = tempDir.filePath("kestrix_gui/robot_aliases.json");
  QFile::remove(file);
  // Puts a directory where the alias file belongs, so writing the file must fail. The child folder
  // keeps it from being empty, and the file had to go first because mkpath() cannot build a path
  // through a file.
  ASSERT_TRUE(QDir().mkpath(file + "/held"));
  startRename({"127.0.0.1"});
  submit("左臂");
  auto toast = toastAfter();
  ASSERT_TRUE(toast);
  // Only the start is compared, as the rest of the message is the error's own text.
  EXPECT_TRUE(toast->message.startsWith(QStringLiteral("设备名称已更新，本地名称记录保存失败："))) << toast->message.toStdString();
  EXPECT_EQ(toast->tone, LumaverilTone::danger);
  // The name stands in memory and on the controller.
  EXPECT_EQ(acknowledged(), sn() + "=左臂");
  EXPECT_EQ(listedNames(), (ordered_json{{sn().toStdString(), "左臂"}}.dump()));
}

TEST_F(DiscoveryNamingTest, AddressesAndCancelling) {
  // With no address the flow ends at once in a warning, before any dialog.
  startRename({});
  auto toast = toastAfter();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->message, QStringLiteral("设备地址不可用，请刷新后重试"));
  EXPECT_EQ(toast->tone, LumaverilTone::warning);

  // Several addresses: the user picks; cancelled, nothing follows.
  startRename({"127.0.0.2", "127.0.0.1"});
  QWidget* cancel = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (cancel = byKey(page->window(), "discovery.address.cancel")) != nullptr; }));
  click(cancel);
  settle();
  EXPECT_EQ(byKey(page->window(), "discovery.name-input"), nullptr);

  startRename({"127.0.0.2", "127.0.0.1"});
  QWidget* second = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (second = byKey(page->window(), "discovery.address.1")) != nullptr; }));
  click(second);
  ASSERT_NE(nameField(), nullptr);
  click(byKey(page->window(), "discovery.name.cancel"));
  settle();
  // Cancelling the name dialog must send nothing, so the controller still lists what it did in
  // SetUp.
  EXPECT_EQ(listedNames(), defaultNames);
  std::vector<std::string> phases;
  for (const auto& event : diagnostics->of(QStringLiteral("naming_action"))) phases.push_back(event["phase"].get<std::string>());
  // The three flows add one, two and three phases: no address stops after "callback", the
  // cancelled choice adds "address_cancelled", and the last one reaches the name dialog and
  // cancels there.
  EXPECT_EQ(phases, (std::vector<std::string>{"callback", "callback", "address_cancelled", "callback", "dialog_requested",
                                              "dialog_cancelled"}));
}

}  // namespace
