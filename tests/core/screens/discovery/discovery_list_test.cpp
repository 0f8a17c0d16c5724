// The connection page's controller list, driven offscreen with records fed to the page: the cards
// for 0, 1 and 2 arms, their order, the quick-connect card, the labels and lines a card shows and
// the favourite button with its saves.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/discovery/manual_robot_discovery_service.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/discovery/robot_quick_access_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_style.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/screen_test_support.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QTcpServer>

#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"

#include <gtest/gtest.h>

namespace {

using discovery_test::FakeBrowser;
using discovery_test::settle;
using screen_test::shownToast;
using testing_support::runTask;
using testing_support::waitUntil;

// Drives a real DiscoveryScreen whose browser is a fake, so controllers appear only when a test
// feeds them in. A test first calls open, which saves a quick-access record and then builds the
// page on it, and next calls resolve for each controller. Every resolve sends an event through the
// fake browser and lets the page rebuild. The checks then find widgets by object name and read
// their text, state or order. The ids end in different letters, which also give the records their
// host names.
const QString kA = "rdk-000000000000000a";
const QString kB = "rdk-000000000000000b";
const QString kC = "rdk-000000000000000c";

// A resolved record of controller `id` advertising `serials`; more TXT entries in `extra`.
platform::MdnsServiceRecord controller(const QString& id, const QStringList& serials, const QString& host = "10.0.0.1",
                                       QMap<QString, QString> extra = {}) {
  platform::MdnsServiceRecord record;
  record.name = "host-" + id.right(1);
  record.type = core::kArmControlServiceType;
  // An empty host leaves the field unset, which is how a test describes a controller that has no
  // address yet.
  if (!host.isEmpty()) record.host = host;
  record.port = 8888;
  QStringList quoted;
  for (const QString& serial : serials) quoted << "\"" + serial + "\"";
  record.attributes = {{"network_schema", "2"}, {"controller_id", id}, {"available_sns", "[" + quoted.join(",") + "]"},
                       {"sw_version", "2.4.1"}};
  // Inserting replaces an entry of the same key, so a test can override the defaults above as well
  // as add to them.
  for (auto it = extra.begin(); it != extra.end(); ++it) record.attributes.insert(it.key(), it.value());
  return record;
}

// Holds the provider scope, the fake browsers and the page for one test. The factory is declared
// before the scope and the page because both may still use it while they are torn down.
class DiscoveryListTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    // The first override keeps real mDNS browsing out of the tests. The second puts the
    // application support folder into the test's temporary directory, so saves neither reach the
    // user's files nor carry over between tests.
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(factory.wrap([](const QString&) { return std::make_shared<FakeBrowser>(); })),
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path())});
  }
  // The record must be on disk before the page exists, because the page loads it by itself.
  // Waiting for that load at the end means favourites and the last arm are known before a test
  // resolves its first controller.
  void open(const core::RobotQuickAccessState& saved = core::RobotQuickAccessState::empty()) {
    runTask(quickAccess()->saveState(saved));
    page = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [] {});
    page->resize(1200, 900);
    page->show();
    settle();
    runTask(page->quickAccessLoaded());
  }
  // The page goes first because it works with providers of the scope. Settling in between lets its
  // pending work finish while those providers still exist.
  void TearDown() override {
    page.reset();
    settle();
    scope.reset();
  }
  std::shared_ptr<const core::RobotQuickAccessService> quickAccess() {
    return platform::rootContainer().read(core::robotQuickAccessServiceProvider);
  }
  // Sends the event through the browser made last, so open must have run before. The cast holds
  // because the override in SetUp creates no other kind of browser. Resolving the same controller
  // id again updates its card.
  void resolve(const platform::MdnsServiceRecord& record) {
    static_cast<FakeBrowser&>(*factory.made->back()).events().add({platform::MdnsEventKind::resolved, record, {}});
    settle();
  }
  // Returns null when no child has the name or when the child is of another type, so a test can
  // also use it to show that a widget is absent.
  template <typename T = QWidget>
  T* byKey(const QString& key) {
    return page->findChild<T*>(key);
  }
  // A missing label yields a marker with its key, so the comparison fails with a readable message
  // instead of dereferencing null.
  QString text(const QString& key) {
    auto* label = byKey<QLabel>(key);
    return label ? label->text() : QStringLiteral("<none: ") + key + ">";
  }
  // The assertion leaves only this helper, not the test that called it. The test is marked as
  // failed but carries on with its next line.
  void click(const QString& key) {
    QWidget* widget = byKey(key);
    ASSERT_NE(widget, nullptr) << key.toStdString();
    screen_test::click(widget);
    settle();
  }
  // The keys of the list's cards, top to bottom.
  QStringList cards() {
    QStringList out;
    QWidget* list = byKey("discovery.list");
    if (list == nullptr) return out;
    // Looks at direct children only. The connect button of a single-arm card is named
    // discovery.host. plus the serial, so a recursive search would count it as a card. The result
    // relies on the list keeping its children in display order.
    for (QObject* child : list->children()) {
      const QString key = child->objectName();
      if (key.startsWith("discovery.single.") || key.startsWith("discovery.host.") || key.startsWith("discovery.saved-card.")) {
        // Drops the leading "discovery", so discovery.single.X is reported as single.X and the
        // kind of card stays visible.
        out << key.section('.', 1);
      }
    }
    return out;
  }
  QAbstractButton* button(const QString& key) { return byKey<QAbstractButton>(key); }

  // Switches motion off so that checks right after settle do not meet a running animation. As the
  // first member it outlives the page.
  LumaverilMotionOverride still{false};
  discovery_test::RecordingFactory factory;
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;
};

TEST_F(DiscoveryListTest, CardsForNoneOneAndTwoArms) {
  open();
  resolve(controller(kA, {}));
  resolve(controller(kB, {"SN-B"}));
  resolve(controller(kC, {"SN-C2", "SN-C1"}));
  // One arm gives a single card, while none or two give a host card. Nothing is saved, so the
  // order is that of resolution.
  EXPECT_EQ(cards(), (QStringList{"host." + kA, "single." + kB, "host." + kC}));

  EXPECT_EQ(text("discovery.arm-count." + kA), "可连接机械臂 0 台");
  click("discovery.host-header." + kA);
  // The dot after "arm" in the pattern keeps the arm-count label out of the result. Opening a card
  // without arms must add no rows.
  EXPECT_EQ(byKey("discovery.host." + kA)->findChildren<QWidget*>(QRegularExpression("^discovery\\.arm\\.")).size(), 0);

  // One arm: its card shows it at once.
  EXPECT_EQ(text("discovery.title.SN-B"), "机械臂 SN-B");
  EXPECT_EQ(text("discovery.serial.SN-B"), "序列号 SN-B");
  EXPECT_EQ(text("discovery.host-line." + kB), "设备: host-b");
  EXPECT_EQ(text("discovery.ip-line." + kB), "IP: 10.0.0.1");
  EXPECT_EQ(text("discovery.firmware-line." + kB), "固件: 2.4.1");
  EXPECT_EQ(text("discovery.config-summary.SN-B"), "V4 · 左臂 · 正装 · 末端：无 · 相机自动检测");
  EXPECT_EQ(button("discovery.host.SN-B")->text(), "连接机械臂");
  EXPECT_TRUE(button("discovery.host.SN-B")->isEnabled());
  EXPECT_EQ(button("discovery.firmware." + kB)->text(), "固件升级");

  // Two arms: collapsed until the header is pressed, then one row each in serial order; the
  // card stays open through later rebuilds.
  EXPECT_EQ(text("discovery.arm-count." + kC), "可连接机械臂 2 台");
  // A collapsed card has no row widgets at all, so the check is for null and not for visibility.
  EXPECT_EQ(byKey("discovery.arm.SN-C1"), nullptr);
  click("discovery.host-header." + kC);
  ASSERT_NE(byKey("discovery.arm.SN-C1"), nullptr);
  // The record lists SN-C2 first, so this position can only come from sorting.
  EXPECT_LT(byKey("discovery.arm.SN-C1")->y(), byKey("discovery.arm.SN-C2")->y());
  EXPECT_EQ(button("discovery.arm.SN-C2.connect")->text(), "连接");
  // The same controller returns with a new address, which rebuilds its card. The row must still be
  // there without another press on the header.
  resolve(controller(kC, {"SN-C2", "SN-C1"}, "10.0.0.9"));
  EXPECT_NE(byKey("discovery.arm.SN-C2"), nullptr);
}

TEST_F(DiscoveryListTest, OrderAndTheQuickConnectCard) {
  // SN-A is a favourite (10), SN-C was connected last on controller C (100).
  open(core::RobotQuickAccessState{QString("SN-C"), kC, {"SN-A"}});
  resolve(controller(kA, {"SN-A"}));
  resolve(controller(kB, {"SN-B"}));
  resolve(controller(kC, {"SN-C"}));
  // The quick-connect card comes on top and does not replace the normal card of controller C.
  // Below it C leads with 100, A follows with 10 and B comes last with nothing.
  EXPECT_EQ(cards(), (QStringList{"saved-card.SN-C", "single." + kC, "single." + kA, "single." + kB}));
  EXPECT_EQ(text("discovery.saved-title.SN-C"), "机械臂 SN-C");
  EXPECT_NE(byKey("discovery.favorite-mark.SN-A"), nullptr);
  EXPECT_EQ(byKey("discovery.favorite-mark.SN-B"), nullptr);
  EXPECT_EQ(button("discovery.saved.SN-C")->text(), "连接");
  EXPECT_TRUE(button("discovery.saved.SN-C")->isEnabled());
  EXPECT_EQ(button("discovery.favorite.SN-A")->toolTip(), "取消常用");
  EXPECT_EQ(button("discovery.favorite.SN-B")->toolTip(), "设为常用");
}

TEST_F(DiscoveryListTest, TheLastArmUnderAnotherControllerGivesNoQuickConnectCard) {
  // SN-C is advertised by controller C, but the saved record pairs it with A. That gives neither a
  // quick-connect card nor a higher place, so the cards stay in order of resolution.
  open(core::RobotQuickAccessState{QString("SN-C"), kA, {}});
  resolve(controller(kB, {"SN-B"}));
  resolve(controller(kC, {"SN-C"}));
  EXPECT_EQ(cards(), (QStringList{"single." + kB, "single." + kC}));
}

TEST_F(DiscoveryListTest, ConnectedOccupiedAndBlockedArms) {
  open();
  auto& container = platform::rootContainer();
  // SN-L is connected in the right slot; SN-X holds the left slot that SN-Y is configured for.
  core::ArmConnection right;
  right.slot = core::ArmSlot::right;
  right.serial = "SN-L";
  core::ArmConnection left;
  left.slot = core::ArmSlot::left;
  left.serial = "SN-X";
  // Replaces the whole map of connected arms, so both slots are taken before the first card is
  // built.
  container.notifier(core::connectedArmsProvider).set(core::BySlot<core::ArmConnection>{{core::ArmSlot::right, right}, {core::ArmSlot::left, left}});
  resolve(controller(kA, {"SN-L"}));
  // No configuration is stored for SN-Y, so it falls back to the default left slot, which SN-X
  // holds.
  resolve(controller(kB, {"SN-Y"}));
  // The provisioned flag of 0 blocks the arm, and the reason selects the notice checked further
  // down.
  resolve(controller(kC, {"SN-Z"}, "10.0.0.3",
                     {{"product_provisioned", "0"}, {"product_reason", "controller_identity_mismatch"}}));

  EXPECT_EQ(button("discovery.host.SN-L")->text(), "已连接右臂");
  EXPECT_FALSE(button("discovery.host.SN-L")->isEnabled());
  EXPECT_EQ(button("discovery.host.SN-Y")->text(), "左臂已占用");
  EXPECT_FALSE(button("discovery.host.SN-Y")->isEnabled());
  EXPECT_EQ(button("discovery.host.SN-Z")->text(), "待配置产品档案");
  EXPECT_FALSE(button("discovery.host.SN-Z")->isEnabled());
  EXPECT_EQ(text("discovery.provisioning-notice.SN-Z"), "控制器身份与产品档案不一致，请联系管理员重新配置。");
  // Configured for the right slot, SN-Y is free again.
  core::DeviceConfig config;
  config.armSlot = core::ArmSlot::right;
  // Changes the arm's configuration through the provider; the card has to follow without a new
  // resolve.
  container.notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, "SN-Y");
  settle();
  // The move only changes which slot stands in the way, because SN-L holds the right one. The arm
  // becomes free once the connected arms are cleared below.
  EXPECT_EQ(button("discovery.host.SN-Y")->text(), "右臂已占用");
  container.notifier(core::connectedArmsProvider).set({});
  settle();
  EXPECT_EQ(button("discovery.host.SN-Y")->text(), "连接机械臂");
  EXPECT_EQ(text("discovery.config-summary.SN-Y"), "V4 · 右臂 · 正装 · 末端：无 · 相机自动检测");
}

TEST_F(DiscoveryListTest, AControllerWithoutAnAddress) {
  open(core::RobotQuickAccessState{QString("SN-N"), kA, {}});
  // Without an address, renaming, connecting and upgrading are disabled, while the configuration
  // can still be opened.
  resolve(controller(kA, {"SN-N"}, QString()));
  EXPECT_EQ(text("discovery.ip-line." + kA), "IP: 网络未就绪");
  EXPECT_FALSE(button("discovery.rename.SN-N")->isEnabled());
  EXPECT_FALSE(button("discovery.host.SN-N")->isEnabled());
  EXPECT_FALSE(button("discovery.firmware." + kA)->isEnabled());
  EXPECT_TRUE(button("discovery.config.SN-N")->isEnabled());
  // The quick-connect card still appears, since serial and controller id match, but its button
  // needs an address too.
  EXPECT_FALSE(button("discovery.saved.SN-N")->isEnabled());
  auto* line = byKey("discovery.saved-line.SN-N");
  ASSERT_NE(line, nullptr);
  // The whole line is read from the accessible name, so the check does not depend on how the
  // widget paints it.
  EXPECT_EQ(line->accessibleName(), "上次连接 · 网络未就绪 · 固件 2.4.1");
  EXPECT_TRUE(cards().contains("saved-card.SN-N"));
}

TEST_F(DiscoveryListTest, AFavouriteToggledTwiceSavesTwiceAndEndsAsItWas) {
  open(core::RobotQuickAccessState{std::nullopt, std::nullopt, {"SN-OLD"}});
  resolve(controller(kA, {"SN-A"}));
  // Attached before the presses and kept through both, so the first toast is still on record after
  // the second has appeared.
  screen_test::ToastRecorder toasts(page.get());
  // Two quick presses: each waits for the record, then flips and saves.
  click("discovery.favorite.SN-A");
  click("discovery.favorite.SN-A");
  // The second toast marks the end of the second save. Checking earlier could catch the state
  // between the two presses, with SN-A still a favourite.
  ASSERT_TRUE(waitUntil([&] { return toasts.toasts().size() >= 2; }));
  auto toast = std::optional(toasts.toasts().front());
  EXPECT_EQ(toast->message, "已加入常用设备");
  EXPECT_EQ(toast->tone, LumaverilTone::success);
  // Only the start of the key is compared, as the rest is not fixed by this test.
  EXPECT_TRUE(toast->key.startsWith("discovery.favorite-notice."));
  EXPECT_EQ(page->favoriteSerials(), (std::set<QString>{"SN-OLD"}));
  // Reads the record back through the service, so the saved state is checked as well as the page's
  // own. SN-OLD must survive both saves.
  EXPECT_EQ(runTask(quickAccess()->loadState()).favoriteSerials, (std::set<QString>{"SN-OLD"}));
  EXPECT_EQ(button("discovery.favorite.SN-A")->toolTip(), "设为常用");
}

TEST_F(DiscoveryListTest, AFavouriteThatCannotBeSavedStaysAndIsReported) {
  open();
  resolve(controller(kA, {"SN-A"}));
  const QString file = quickAccess()->storageFile();
  QFile::remove(file);
  // Puts a directory where the record's file belongs, which makes the save fail. The subdirectory
  // keeps it from being empty, so it cannot simply be replaced by a file either.
  ASSERT_TRUE(QDir().mkpath(file + "/held"));
  click("discovery.favorite.SN-A");
  std::optional<screen_test::ShownToast> toast;
  ASSERT_TRUE(waitUntil([&] { return (toast = shownToast(page.get())).has_value(); }));
  // The text after the colon depends on the system's error, so only the fixed start is compared.
  EXPECT_TRUE(toast->message.startsWith("保存常用设备失败：")) << toast->message.toStdString();
  EXPECT_EQ(toast->tone, LumaverilTone::danger);
  // The failed save does not roll the press back: the page keeps the favourite and its mark, and
  // the toast tells that it was not stored.
  EXPECT_EQ(page->favoriteSerials(), (std::set<QString>{"SN-A"}));
  EXPECT_NE(byKey("discovery.favorite-mark.SN-A"), nullptr);
  int logged = 0;
  for (const core::AppLogEntry& entry : platform::rootContainer().read(core::appLogServiceProvider)->entries()) {
    if (entry.category == "connection" && entry.message == "保存常用设备失败") ++logged;
  }
  // Exactly one entry, so a single failure must not be logged twice.
  EXPECT_EQ(logged, 1);
}

TEST_F(DiscoveryListTest, ButtonsLeadToTheirFlows) {
  open();
  // The ip entry adds a second address to the host's, and two addresses are what makes the rename
  // ask for one.
  resolve(controller(kA, {"SN-A"}, "10.0.0.1", {{"ip", "10.0.0.2"}}));
  // Rename: several addresses, so the address choice opens first.
  click("discovery.rename.SN-A");
  ASSERT_TRUE(waitUntil([&] { return page->window()->findChild<QWidget*>("discovery.address.dialog") != nullptr; }));
  click("discovery.address.cancel");
  // Each dialog must be gone before the next button is pressed, or the following step would run
  // with the old one still open.
  ASSERT_TRUE(waitUntil([&] { return page->window()->findChild<QWidget*>("discovery.address.dialog") == nullptr; }));
  // Configuration: the device-configuration dialog of the arm, with the card's primary address.
  click("discovery.config.SN-A");
  ASSERT_TRUE(waitUntil([&] { return page->window()->findChild<QWidget*>("settings.dialog") != nullptr; }));
  click("settings.cancel");
  ASSERT_TRUE(waitUntil([&] { return page->window()->findChild<QWidget*>("settings.dialog") == nullptr; }));
  // Firmware: the upgrade launcher, which refuses a controller without the OTA base.
  click("discovery.firmware." + kA);
  QWidget* refusal = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (refusal = page->window()->findChild<QWidget*>("preflight.dialog")) != nullptr; }));
  auto* frame = qobject_cast<LumaverilDialogFrame*>(refusal);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frameOptions().title, "当前设备不支持固件升级");
}

TEST_F(DiscoveryListTest, ConnectButtonsRunTheConnectEntry) {
  // Nothing listens at the control port: the entry's probe fails and names the card's address.
  QTcpServer unused;
  // Listening for a moment obtains a port number that is free on this machine. The number has to
  // be read before the close below, after which connections to it are refused.
  ASSERT_TRUE(unused.listen(QHostAddress::LocalHost));
  // Loopback controllers have to be allowed because the records below advertise 127.0.0.1. The
  // override lasts until the end of the test.
  core::ScopedControllerEndpoints nowhere(
      core::ControllerEndpoints{.controlPort = unused.serverPort(), .allowLoopbackControllers = true});
  unused.close();
  // Shortens the pause between probe attempts, so three failing connects do not slow the test
  // down.
  platform::ScopedDurationOverride retry{core::kCandidateProbeRetryDelay, std::chrono::milliseconds(10)};
  open(core::RobotQuickAccessState{QString("SN-A"), kA, {}});
  resolve(controller(kA, {"SN-A"}, "127.0.0.1"));
  resolve(controller(kB, {"SN-B1", "SN-B2"}, "127.0.0.1"));
  // The rows of a two-arm card exist only while it is open, and the loop presses a button in one
  // of them.
  click("discovery.host-header." + kB);
  // Covers the three places with a connect button: the single-arm card, a row of an open card and
  // the quick-connect card.
  for (const QString key : {"discovery.host.SN-A", "discovery.arm.SN-B1.connect", "discovery.saved.SN-A"}) {
    SCOPED_TRACE(key.toStdString());
    click(key);
    std::optional<screen_test::ShownToast> toast;
    ASSERT_TRUE(waitUntil([&] { return (toast = shownToast(page.get())).has_value(); }));
    EXPECT_EQ(toast->tone, LumaverilTone::danger);
    EXPECT_TRUE(toast->message.contains("127.0.0.1")) << toast->message.toStdString();
    // Without clearing, the next round would find this toast at once and pass without its own
    // connect having failed.
    LumaverilToastHost::of(page.get())->clear();
    settle();
  }
}

TEST_F(DiscoveryListTest, TheEmptyStateShowsTheDiscoveryNotice) {
  open();
  // No controller is resolved in this test, so the list stays empty and has room for the notice.
  page->mdns().setDiscoveryNotice(core::kDiscoveryNoticeWaiting);
  page->refreshDiscovery();  // searching again, with the notice
  settle();
  EXPECT_EQ(text("discovery.empty.message"), core::kDiscoveryNoticeWaiting);
}

// Pictures of the list for review (the test output folder's "discovery"): the quick-connect card,
// a favourite single-arm card, an open two-arm card, a blocked controller; both themes, wide and
// narrow.
TEST_F(DiscoveryListTest, PicturesOfTheList) {
  // In a real window the application's style and palette are in force, as in the program.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) installLumaverilApplicationTheme();
  open(core::RobotQuickAccessState{QString("SN-A"), kA, {"SN-A"}});
  // Capable and failed together produce the OTA suffix on the firmware line, so the pictures
  // include it.
  resolve(controller(kA, {"SN-A"}, "10.0.0.1", {{"ota_capable", "1"}, {"ota_state", "failed"}}));
  resolve(controller(kB, {"SN-B2", "SN-B1"}, "192.168.10.21", {{"ip", "169.254.10.21"}}));
  resolve(controller(kC, {"SN-C"}, "10.0.0.3",
                     {{"product_provisioned", "0"}, {"product_reason", "invalid_profile"}}));
  click("discovery.host-header." + kB);
  QDir dir = testing_support::artefactDir();
  // Saving a picture does not create folders, so the subfolder must exist first.
  dir.mkpath("discovery");
  // Two widths and two themes give four pictures, such as list_1200_light.png. The narrow width
  // comes last on purpose: the fit check after the loop works on the page as it is left here.
  for (const int width : {1200, 720}) {
    for (const auto brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
      setLumaverilBrightnessOverride(page.get(), brightness);
      page->resize(width, 1100);
      // The new theme and size must be laid out before the page is grabbed.
      settle();
      const QString name = QString("discovery/list_%1_%2.png").arg(width).arg(brightness == LumaverilBrightness::dark ? "dark" : "light");
      ASSERT_TRUE(page->grab().save(dir.filePath(name)));
    }
  }
  // Every card fits the narrow page: no button is pushed out of its card.
  for (auto* button : page->findChildren<QAbstractButton*>(QRegularExpression("^discovery\\.(host|firmware|saved)\\."))) {
    // A button's own position is relative to its parent, so its corner is mapped to page
    // coordinates before the comparison.
    const QRect inPage(button->mapTo(page.get(), QPoint()), button->size());
    EXPECT_TRUE(page->rect().contains(inPage)) << button->objectName().toStdString();
  }
}

}  // namespace
