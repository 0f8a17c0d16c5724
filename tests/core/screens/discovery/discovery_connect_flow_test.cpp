// The connection page's connect flow against the simulated controller over loopback: one cause of
// failure per row (each made by a fault of the simulator) with the text the operator sees, the
// status texts and providers of a successful connect, what a failure leaves behind, the refusals
// that open no link (a side another arm holds among them), a page disposed during an attempt, and
// two connected arms with their chips.

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/arm_connect_attempt.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/discovery/arm_side_claim.h"
#include "core/services/discovery/manual_robot_discovery_service.h"
#include "core/services/discovery/mdns_service_record.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/discovery/robot_quick_access_service.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/page_sim_controller.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/recording_diagnostics.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"

#include <QComboBox>
#include <QDir>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

#include <functional>

namespace {

using namespace std::chrono_literals;
using core::ArmSlot;
using discovery_test::FakeBrowser;
using discovery_test::settle;
using Json = nlohmann::ordered_json;
using screen_test::shownToast;
using testing_support::runTask;
using testing_support::waitUntil;

// Drives a real DiscoveryScreen against an arm simulator that lives in the same process. start()
// builds the simulator, then the provider scope, then the page; connect() runs the page's
// coroutine detached and turns the event loop until it ends, while startConnect() returns at once
// so that a test can act in the middle of an attempt. Outcomes are read from three places: the
// scope's providers and log, the widgets of the page's window, and the simulator's counts of
// requests and connections. stop() takes it all down again, so one test can go through several
// start and stop rounds.
const QString kLocal = QStringLiteral("127.0.0.1");

// The defaults describe one provisioned arm, so a table row writes {} for the usual controller and
// names just what differs, as in {.arms = 2}.
struct SimShape {
  int arms = 1;
  bool provisioned = true;
};

// The members are public because the fault lambdas of the cause table reach the fixture through a
// plain reference to this class; protected members could not be used that way from a test's
// derived class.
class DiscoveryConnectFlowTest : public testing_support::TempDirTest {
 public:
  // A test that has already called stop() comes through here a second time; the null scope makes
  // that call return at once.
  void TearDown() override { stop(); }

  // Precondition: nothing is running, that is, this is the first call or stop() came before it.
  // Faults and device configurations are set between start() and the connect, since they need the
  // simulator and the scope made here.
  void start(SimShape shape = {}) {
    arm_sim::SimOptions options;
    options.armCount = shape.arms;
    options.provisioned = shape.provisioned;
    // At 50 Hz a state frame is due every 20 ms, about 150 of them within the 3000 ms session
    // limit, so a healthy session is not held up by the frame rate.
    options.stateRateHz = 50.0;
    // On failure this returns with the scope still null, which stop() reads as nothing to take
    // down.
    ASSERT_NO_FATAL_FAILURE(discovery_test::startPageSim(options, sim, ports));
    core::UrdfTransferServiceOptions transfer;
    // The transfer origin is a loopback address, as is the product's below, so what is sent there
    // stays on this machine.
    transfer.origin = QUrl(QStringLiteral("https://127.0.0.1:1/"));
    // The overrides have to be in place before the page exists, because the page gets its browser,
    // folder and product through these providers. The factory is wrapped so that browser() can
    // later reach the fake the page was given.
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(
            factory.wrap([](const QString&) { return std::make_shared<FakeBrowser>(); })),
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::urdfTransferServiceOptionsProvider.overrideWithValue(transfer),
        core::productAppSpecProvider.overrideWithValue(core::ProductAppSpec::halvorn(QStringLiteral("https://127.0.0.1:1")))});
    statusTexts.clear();
    // The watch hears changes, not the value held when it starts. Begun after the clear and before
    // the page is built, it leaves exactly three texts after a first successful connect.
    statusWatch = c().listen(core::connectionStatusProvider,
                             [this](const std::optional<QString>&, const QString& next) { statusTexts.push_back(next); });
    // The callback is the page's signal that an arm is ready for use; counting it lets a test tell
    // one hand-over from none or two.
    page = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [this] { ++connectedCalls; });
    page->resize(1200, 800);
    page->show();
    settle();
  }

  // The order matters: the links are disposed while the container that holds them and the
  // simulator at their other end still exist, and the page goes before the scope it reads from.
  // The null check makes a repeated call harmless.
  void stop() {
    if (!scope) return;
    for (const auto& [slot, link] : c().read(core::communicatorBySlotProvider)) {
      // A slot's entry may hold a null link, hence the check. runTask waits for each disposal to
      // finish before the next step.
      if (link) runTask(link->dispose());
    }
    page.reset();
    settle();
    statusWatch.cancel();
    scope.reset();
    ports.reset();
    sim.reset();
    // Reset here because the cause table reuses one fixture for all its rows and expects 0 in
    // each; start() clears the status texts in the same way.
    connectedCalls = 0;
  }

  platform::ProviderContainer& c() { return scope->container(); }
  // Needs a page that has already asked for its browser, since back() on an empty list is
  // undefined. The last one made belongs to the current page, and the cast holds because start()'s
  // factory makes nothing but FakeBrowser.
  FakeBrowser& browser() { return static_cast<FakeBrowser&>(*factory.made->back()); }
  // The controller listed by the page's browser with `host` as its resolved address.
  void advertise(const QString& host) {
    platform::MdnsServiceRecord record;
    record.name = QStringLiteral("arm-sim");
    record.type = core::kArmControlServiceType;
    record.host = host;
    record.port = sim->controlPort();
    // Attribute values are text, so the serial list is a JSON array written as a string. The
    // controller id is the one the connect helpers pass, which is what lets the page match this
    // record to the caller's controller.
    record.attributes = {{"network_schema", "2"}, {"controller_id", controllerId()}, {"available_sns", R"(["SIMARM0001"])"}};
    browser().events().add({platform::MdnsEventKind::resolved, record, {}});
  }
  // Runs the connect entry for the first arm with `ips` as the caller's addresses.
  void connectFromIps(const QStringList& ips, std::optional<QString> sn = std::nullopt) {
    // Shared by this function and the coroutine: if the wait below gives up first, the attempt
    // still has a valid flag to write to when it ends.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes all it needs as parameters. A coroutine copies its
    // parameters into its own frame, whereas captures would die with the temporary lambda at the
    // first suspension.
    platform::detach(
        [](QPointer<DiscoveryScreen> page, QStringList ips, QString serial, QString id, std::shared_ptr<bool> flag)
            -> QCoro::Task<void> {
          // The QPointer turns null when the page is destroyed; the attempt then counts as ended
          // without having run.
          if (page) co_await page->_connectToArmFromIps(ips, serial, id, std::nullopt, std::nullopt, std::nullopt);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page.get()), ips, sn.value_or(serial()), controllerId(), done),
        QStringLiteral("test connect entry"));
    ASSERT_TRUE(waitUntil([&] { return *done; }, 15s));
  }
  // Read from the simulator rather than spelled out, so the tests follow its numbering. The index
  // must be below armCount().
  QString serial(int arm = 0) const { return QString::fromStdString(sim->arm(arm).serial()); }
  QString armId(int arm = 0) const { return QString::fromStdString(sim->arm(arm).spec().armId); }
  // One fixed id serves the advertised record, the connect calls and the expected quick-access
  // entry, so these agree by construction.
  QString controllerId() const { return QStringLiteral("rdk-5a3c9e0f12b4d678"); }

  // Starts a connect of the arm; `done` turns true when the attempt has ended.
  std::shared_ptr<bool> startConnect(int arm = 0) {
    auto done = std::make_shared<bool>(false);
    platform::detach(
        [](QPointer<DiscoveryScreen> page, QString ip, QString serial, QString id, std::shared_ptr<bool> flag)
            -> QCoro::Task<void> {
          if (page) co_await page->_connectToArm(ip, serial, id, std::nullopt);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page.get()), kLocal, serial(arm), controllerId(), done),
        QStringLiteral("test connect"));
    // Returned while the attempt may still be waiting, which is what a test needs to press a
    // dialog button, dispose the page or connect another arm meanwhile.
    return done;
  }
  // Returns when the attempt has ended, whether it connected, failed or was refused; the caller
  // has to check which.
  void connect(int arm = 0) {
    const auto done = startConnect(arm);
    // The shortened waits add up to 7 s (1 + 1 + 2 + 3), so 15 s is enough even for an attempt
    // that runs into each of them once.
    ASSERT_TRUE(waitUntil([&] { return *done; }, 15s));
  }
  // Takes effect for attempts started afterwards. A second arm needs this to get the right slot,
  // because an arm without a stored configuration belongs to the left one.
  void setConfig(const QString& sn, const core::DeviceConfig& config) {
    c().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, sn);
  }
  // Keeps the order of the log service, so tests can read log[0] as the earlier entry and back()
  // as the latest.
  std::vector<core::AppLogEntry> connectionLog() {
    std::vector<core::AppLogEntry> out;
    for (const core::AppLogEntry& e : c().read(core::appLogServiceProvider)->entries()) {
      if (e.category == QStringLiteral("connection")) out.push_back(e);
    }
    return out;
  }
  // The controller holds no connection of the page any more.
  bool linksClosed() const {
    // Counts both kinds of connection at the simulator's end: one bridge per arm and the shared
    // control port. A close reaches the simulator through the event loop, so callers poll this
    // with waitUntil instead of asking once.
    for (int arm = 0; arm < sim->armCount(); ++arm) {
      if (sim->bridgeConnectionCount(arm) != 0) return false;
    }
    return sim->controlConnectionCount() == 0;
  }
  int openOverlays() {
    int open = 0;
    for (auto* overlay : page->window()->findChildren<LumaverilDialogOverlay*>()) {
      // A dismissed overlay can still be a child of the window while it closes; counting it would
      // report a dialog the operator has already left.
      if (!overlay->isClosing()) ++open;
    }
    return open;
  }

  LumaverilMotionOverride still{false};
  // The attempt's own waits, shortened; the session wait too. The simulator answers on this
  // process's own event loop: the limits leave room for a loaded two-core machine, and the rows
  // that run into them stay short.
  platform::ScopedDurationOverride armsListLimit{core::kConnectArmsListLimit, 1000ms};
  // Bounds the wait for "get_product_profile", whose replies the "no product_profile" row drops.
  platform::ScopedDurationOverride profileLimit{core::kConnectProductProfileLimit, 1000ms};
  platform::ScopedDurationOverride selectLimit{core::kConnectSelectLimit, 2000ms};
  // The row whose simulator omits its hello has to sit this one out. A test that must hold a
  // session open for longer puts its own override on top.
  platform::ScopedDurationOverride sessionLimit{core::kArmSessionConnectTimeout, 3000ms};
  discovery_test::RecordingFactory factory;
  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::unique_ptr<core::ScopedControllerEndpoints> ports;
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;
  platform::Subscription statusWatch;
  std::vector<QString> statusTexts;
  // Goes up once per successful connect, and also when a chip makes a connected arm the active
  // one.
  int connectedCalls = 0;
};

// Takes the expected wording from the contract check itself, so the table does not repeat its
// version numbers. For GUI version 1 and SDK version 2 the check throws and its message is
// returned; a reply it accepts gives an empty text.
QString contractText(const Json& reply) {
  try {
    core::validateControllerContract(reply);
  } catch (const core::ControllerContractException& error) {
    return error.message();
  }
  return {};
}

// One cause of failure: how the simulator makes it, and what the operator is shown.
struct CauseRow {
  // Doubles as a key: the test looks some rows up by this name to know how many log entries to
  // expect, so a renamed row must be renamed there too.
  const char* name;
  SimShape shape;
  // Runs after start() and before the connect. It gets the fixture beside the simulator because
  // some causes also need a stored device configuration.
  std::function<void(arm_sim::ArmSimulator&, DiscoveryConnectFlowTest&)> fault;
  QString text;
};

// Every row gets a fresh simulator, scope and page, so the fault of one row cannot reach the next.
// After its own text, each row goes through the same checks of what a failed attempt leaves
// behind.
TEST_F(DiscoveryConnectFlowTest, EachCauseShowsItsText) {
  // Captured by value in the rows that need it. The pending flag is not set, so the stored type is
  // something to compare with the controller, not a change to write to it.
  const core::DeviceConfig custom = core::DeviceConfig{}.copyWith({.endEffectorType = core::EndEffectorType::custom4310});
  const std::vector<CauseRow> rows = {
      {"no arms_list", {}, [](auto& s, auto&) { s.dropReplies("list_arms"); },
       QStringLiteral("控制器没有返回协议与固件信息，已拒绝进入控制状态。")},
      {"protocol versions", {}, [](auto& s, auto&) { s.patchArmsList(R"({"sdk_protocol_version": 2})"); },
       contractText(Json{{"gui_protocol_version", 1}, {"sdk_protocol_version", 2}})},
      {"no product_profile", {},
       [](auto& s, auto&) {
         // The profile is blanked in both places where "arms_list" carries it; with either left,
         // the attempt would have its profile and never send the request whose reply is dropped
         // next.
         s.patchArmsList(R"({"product_profile": null, "product_summary": {"profile": null}})");
         s.dropReplies("get_product_profile");
       },
       QStringLiteral("控制器没有返回 Product Profile，已拒绝进入控制状态。")},
      {"another product kind", {},
       [](auto& s, auto&) {
         // Both copies of the profile change together, so the mismatch with the halvorn product
         // set in start() shows whichever copy is read.
         s.patchArmsList(R"({"product_profile": {"product_kind": "humanoid"},
                             "product_summary": {"profile": {"product_kind": "humanoid"}}})");
       },
       QStringLiteral("控制器与当前应用产品不匹配。")},
      {"setup needed, two arms", {.arms = 2},
       [](auto& s, auto&) { s.patchArmsList(R"({"capabilities": {"single_arm_setup_required": true}})"); },
       QStringLiteral("当前控制器不能自动准备单臂配置，请检查档案或升级固件。")},
      {"setup needed, unprovisioned without setup", {},
       [](auto& s, auto&) {
         // Without a profile in "arms_list" the attempt asks for it, and the rewritten reply
         // answers "unprovisioned". With the setup capability off as well, no setup dialog can
         // follow and the attempt ends with this text.
         s.patchArmsList(R"({"product_profile": null, "product_summary": {"profile": null},
                             "capabilities": {"single_arm_setup_v1": false}})");
         s.rewriteReplies("get_product_profile", [](Json& j) { j = Json{{"type", "product_profile"}, {"status", "unprovisioned"}}; });
       },
       QStringLiteral("控制器尚未配置 Product Profile")},
      {"not exactly this arm attached", {},
       [](auto& s, auto&) {
         // The simulator has one arm, but the list now names two serials; the automatic setup
         // wants exactly the chosen one, so the extra SIMARM0009 is enough to refuse.
         s.patchArmsList(R"({"capabilities": {"single_arm_setup_required": true},
                             "available_sns": ["SIMARM0001", "SIMARM0009"]})");
       },
       QStringLiteral("请只连接当前要测试的一台机械臂。")},
      {"custom end effector unsupported", {},
       [custom](auto& s, auto& t) {
         // The stored choice has to be there before the connect: it is the wish for a custom type,
         // met by a controller without the capability, that fails here.
         t.setConfig(t.serial(), custom);
         s.patchArmsList(R"({"capabilities": {"custom_mit_end_effector": false}})");
       },
       QStringLiteral("控制器尚不支持自定义末端，请升级固件。")},
      {"unknown custom model", {},
       [](auto& s, auto&) {
         // Here the stored configuration is left at its default; the unknown model in the
         // controller's own answer is enough to end the attempt.
         s.rewriteReplies("get_end_effector_config",
                          [](Json& j) { j["end_effector"] = Json{{"type", "custom"}, {"model", "DM9999"}}; });
       },
       QStringLiteral("末端型号不受支持。")},
      {"custom end effector dropped", {},
       [custom](auto& s, auto& t) {
         // The operator's stored type is custom while the controller reports a gripper. As no
         // change is pending, the attempt does not overwrite the controller but asks for a new
         // choice.
         t.setConfig(t.serial(), custom);
         s.rewriteReplies("get_end_effector_config",
                          [](Json& j) { j["end_effector"] = Json{{"type", "gripper"}, {"model", "standard_parallel"}}; });
       },
       QStringLiteral("设备末端配置已变化，请重新选择末端类型。")},
      {"end effector read refused", {}, [](auto& s, auto&) { s.rejectRequests("get_end_effector_config", "eef_busy"); },
       QStringLiteral("末端配置读取失败：eef_busy")},
      {"end effector read refused for a reason of the table", {},
       [](auto& s, auto&) { s.rejectRequests("get_end_effector_config", "runtime_running"); },
       QStringLiteral("末端配置读取失败：") + core::describeArmCommandError(QStringLiteral("runtime_running"))},
      {"early error frame", {}, [](auto& s, auto&) { s.followReplies("list_arms", Json{{"type", "error"}}); },
       QStringLiteral("连接没有成功（config_error），请稍后再试。")},
      {"select_ack of another status", {},
       [](auto& s, auto&) { s.rewriteReplies("select_sn", [](Json& j) { j["status"] = "queued"; }); },
       QStringLiteral("连接超时了，请确认机械臂已开机，并和当前电脑在同一网络后重试。")},
      {"select refused", {}, [](auto& s, auto&) { s.rejectRequests("select_sn", "ota_in_progress"); },
       QStringLiteral("设备正在升级固件，请等待升级完成后再连接。")},
      {"no operational session", {}, [](auto& s, auto&) { s.setHelloMode(0, arm_sim::HelloMode::Omit); },
       QStringLiteral("设备控制栈没有完成 protocol-v3 会话握手，请使用与当前 GUI 兼容的固件版本。")},
  };
  // A failed ASSERT leaves the whole test, not just its row; TearDown then stops whatever that row
  // had started.
  for (const CauseRow& row : rows) {
    SCOPED_TRACE(row.name);
    start(row.shape);
    // The fault must come between the two: it needs the running simulator, and the connect asks
    // for its first reply straight away.
    row.fault(*sim, *this);
    connect();
    const auto toast = shownToast(page.get());
    ASSERT_TRUE(toast.has_value());
    // Compared as std::string so that a mismatch prints readable text.
    EXPECT_EQ(toast->message.toStdString(), row.text.toStdString());
    EXPECT_EQ(toast->tone, LumaverilTone::danger);
    // Logged once under "connection"; the slot keeps no status; the status text tells the failure.
    // An attempt that had selected its arm (not refused) first asked the controller to stop the
    // runtime it started, and says so.
    std::vector<core::AppLogEntry> log = connectionLog();
    // The rows that got past the select. "no operational session", for example, logs the stop
    // request and then the failure: two entries, of which the first is checked and removed,
    // leaving one entry for the checks shared with the other rows. A refused select is not listed,
    // as it leaves no runtime to stop.
    const std::set<std::string> selected = {"early error frame", "select_ack of another status", "no operational session"};
    if (selected.contains(row.name)) {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].message, QStringLiteral("连接未完成，已请控制器停止该机械臂的运行时"));
      log.erase(log.begin());
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, QStringLiteral("机械臂连接失败"));
    EXPECT_EQ(core::textMapValue(log[0].details, QStringLiteral("serial")), serial());
    EXPECT_EQ(core::textMapValue(log[0].details, QStringLiteral("host")), kLocal);
    // An entry left here would keep showing a session for a slot that holds no arm.
    EXPECT_FALSE(c().read(core::armSessionStatusBySlotProvider).contains(ArmSlot::left));
    EXPECT_EQ(c().read(core::connectionStatusProvider), QStringLiteral("连接失败"));
    EXPECT_TRUE(c().read(core::connectedArmsProvider).empty());
    EXPECT_EQ(connectedCalls, 0);
    EXPECT_EQ(openOverlays(), 0);
    // A failed attempt publishes no controller: the profile and address stay those of the arms
    // connected before (none here), also when it failed after reading the profile.
    EXPECT_FALSE(c().read(core::connectedControllerIpProvider).has_value());
    EXPECT_FALSE(c().read(core::connectedProductProfileProvider).has_value());
    // Polled, because the toast can be up before the simulator has seen the connections close.
    EXPECT_TRUE(waitUntil([&] { return linksClosed(); }));
    // Ends the row's round before the next start(). After the last row TearDown finds the scope
    // already gone.
    stop();
  }
}

// The attempt stops at the setup dialog until the operator answers, so this uses startConnect()
// and presses the buttons itself; connect() would wait for an end that cannot come.
TEST_F(DiscoveryConnectFlowTest, AnUnprovisionedControllerIsSetUpWithTheChosenArm) {
  start({.arms = 1, .provisioned = false});
  const auto done = startConnect();
  QComboBox* model = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    // Searched again on each turn of the wait, since the dialog appears only after the
    // controller's replies have arrived.
    model = page->window()->findChild<QComboBox*>(QStringLiteral("discovery.setup.model"));
    return model != nullptr;
  }));
  model->setCurrentIndex(0);  // V3
  page->window()->findChild<QComboBox*>(QStringLiteral("discovery.setup.mount"))->setCurrentIndex(0);  // upright
  auto* proceed = page->window()->findChild<LumaverilDialogButton*>(QStringLiteral("discovery.setup.continue"));
  ASSERT_NE(proceed, nullptr);
  QTest::mouseClick(proceed, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return *done; }, 15s));
  const auto arm = c().read(core::connectedArmsProvider).value(ArmSlot::left);
  ASSERT_TRUE(arm.has_value());
  // The model picked in the dialog (index 0, V3) has travelled through the setup requests and come
  // back as the connected arm's model.
  EXPECT_EQ(arm->armModel, core::ArmModel::v3);
  const auto profile = c().read(core::connectedProductProfileProvider);
  ASSERT_TRUE(profile.has_value());
  // The published profile is the one made by the setup: it knows the chosen serial, which the
  // unprovisioned controller did not have in a profile before.
  EXPECT_TRUE(profile->armBySerial(serial()).has_value());
  const auto types = sim->controlRequestTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "setup_single_arm"), 2);  // prepare, commit
  EXPECT_EQ(connectedCalls, 1);
  EXPECT_EQ(openOverlays(), 0);
}

TEST_F(DiscoveryConnectFlowTest, APendingEndEffectorIsAppliedBeforeTheArmIsSelected) {
  start();
  // The arm's runtime is already up when the attempt begins, so the end effector has to be changed
  // on a busy arm. The last check makes sure the controller is not left in maintenance afterwards.
  sim->startRuntime(0);
  // The pending flag marks a choice the controller has not received yet; it is what makes the
  // attempt send the stored type instead of reporting a mismatch.
  core::DeviceConfig custom = core::DeviceConfig{}.copyWith(
      {.endEffectorType = core::EndEffectorType::custom4340, .endEffectorConfigPending = true});
  setConfig(serial(), custom);
  connect();
  ASSERT_TRUE(c().read(core::connectedArmsProvider).contains(ArmSlot::left)) << connectionLog().size();
  const core::DeviceConfig saved = c().notifier(core::robotDeviceConfigsProvider)->configForSerial(serial());
  // The flag is cleared once the controller has taken the change, while the chosen type stays.
  // Were it left set, the next connect would send the same change again.
  EXPECT_FALSE(saved.endEffectorConfigPending);
  EXPECT_EQ(saved.endEffectorType, core::EndEffectorType::custom4340);
  // Kept in one local vector because the two iterators below may be compared only within the same
  // container. The smaller iterator is the earlier request.
  const auto types = sim->controlRequestTypes();
  const auto configure = std::find(types.begin(), types.end(), "configure_end_effector");
  const auto select = std::find(types.begin(), types.end(), "select_sn");
  ASSERT_NE(configure, types.end());
  EXPECT_LT(configure, select);
  EXPECT_FALSE(sim->maintenanceActive());
}

TEST_F(DiscoveryConnectFlowTest, AFailedSetupShowsTheBindingDialog) {
  start();
  sim->patchArmsList(R"({"capabilities": {"single_arm_setup_required": true}})");
  // The setup begins because the list above demands it, then fails at its first step. The code and
  // the detail given here must both turn up in the dialog, and the code also as the log entry's
  // "reason".
  sim->failSetup("prepare", "profile_locked", "locked by service tool");
  const auto done = startConnect();
  LumaverilLabel* text = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    text = page->window()->findChild<LumaverilLabel*>(QStringLiteral("discovery.bind-failure.text"));
    return text != nullptr;
  }, 10s));
  // The dialog text is built in blocks: the message, a blank line, the code and the controller's
  // detail on two lines, a blank line, and a pointer to the log.
  EXPECT_TRUE(text->text().contains(QStringLiteral("\n\n错误代码：profile_locked\nlocked by service tool\n\n详情已记录到日志中心")))
      << text->text().toStdString();
  const auto log = connectionLog();
  ASSERT_EQ(log.size(), 1u);
  // Dialog and log open with the same message, so the operator can find the entry from what the
  // dialog said.
  EXPECT_TRUE(text->text().startsWith(log[0].message + QStringLiteral("\n\n")));
  EXPECT_EQ(core::textMapValue(log[0].details, QStringLiteral("reason")), QStringLiteral("profile_locked"));
  EXPECT_FALSE(*done);  // the flow waits for the dialog
  settle();
  // The picture is there to be looked at; whether it could be saved does not affect the result.
  page->window()->grab().save(testing_support::artefactDir().filePath(QStringLiteral("discovery_bind_failure.png")));
  auto* close = page->window()->findChild<LumaverilDialogButton*>(QStringLiteral("discovery.bind-failure.close"));
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_TRUE(waitUntil([&] { return linksClosed(); }));
}

TEST_F(DiscoveryConnectFlowTest, ASuccessfulConnectFillsTheProviders) {
  // Installed before the page exists so that no notice can be shown unrecorded. It is taken out
  // again at the end of the scope.
  testing_support::RecordingDiagnostics::Installed diagnostics;
  start();
  connect();
  const QString sn = serial();
  // The complete sequence: connecting, synchronising, connected. An extra, missing or repeated
  // text fails the comparison.
  EXPECT_EQ(statusTexts, (std::vector<QString>{QStringLiteral("连接中"), QStringLiteral("状态同步中"), QStringLiteral("已连接")}));
  const auto arm = c().read(core::connectedArmsProvider).value(ArmSlot::left);
  ASSERT_TRUE(arm.has_value());
  EXPECT_EQ(arm->serial, sn);
  EXPECT_EQ(arm->armId, armId());
  EXPECT_EQ(arm->wsPort, sim->bridgePort(0));
  // The camera id is derived from the arm id: "left_arm" gives "camera_left_arm".
  EXPECT_EQ(arm->cameraId, QStringLiteral("camera_") + armId());
  EXPECT_FALSE(arm->connectionId.isEmpty());
  EXPECT_EQ(c().read(core::activeArmIdProvider), armId());
  EXPECT_TRUE(c().read(core::connectedArmInstancesProvider).contains(armId()));
  const core::RobotCommunicatorPtr link = c().read(core::communicatorProvider);
  ASSERT_NE(link, nullptr);
  // The active communicator and the slot's entry are one and the same object, not two links to one
  // arm.
  EXPECT_EQ(c().read(core::communicatorBySlotProvider).value(ArmSlot::left), link);
  EXPECT_EQ(c().read(core::armSessionStatusBySlotProvider).value(ArmSlot::left)->phase, core::ArmConnectionPhase::operational);
  EXPECT_EQ(c().read(core::connectedControllerIpProvider), kLocal);
  EXPECT_TRUE(std::dynamic_pointer_cast<core::WsCommunicator>(link)->heartbeatRunning());
  EXPECT_EQ(connectedCalls, 1);
  const auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->message, QStringLiteral("已连接机械臂，开始控制吧"));
  EXPECT_EQ(toast->tone, LumaverilTone::success);
  EXPECT_EQ(openOverlays(), 0);
  // The notice is recorded when it shows and when it closes.
  ASSERT_TRUE(waitUntil([&] { return !diagnostics->of(QStringLiteral("snackbar_visible")).empty(); }));
  // back() takes the most recent record, in case an earlier notice was recorded too.
  const Json visible = diagnostics->of(QStringLiteral("snackbar_visible")).back();
  EXPECT_EQ(visible["control_id"], "discovery.connection-notice.dismiss");
  EXPECT_EQ(visible["serial"], sn.toStdString());
  // Hiding the toast from code gives the closing record its reason "hide"; the shared notice_id
  // ties that record to the one written when the notice appeared.
  LumaverilToastHost::of(page.get())->hideCurrent();
  ASSERT_TRUE(waitUntil([&] { return !diagnostics->of(QStringLiteral("snackbar_closed")).empty(); }));
  const Json closed = diagnostics->of(QStringLiteral("snackbar_closed")).back();
  EXPECT_EQ(closed["notice_id"], visible["notice_id"]);
  EXPECT_EQ(closed["reason"], "hide");
  // The profile came with "arms_list": no "get_product_profile"; the control link is closed.
  const auto types = sim->controlRequestTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "get_product_profile"), 0);
  // The control link serves the attempt alone and closes after it, whereas the single bridge
  // connection stays open as the arm's working link.
  EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));
  EXPECT_EQ(sim->bridgeConnectionCount(0), 1);
  const auto quickAccess = runTask(c().read(core::robotQuickAccessServiceProvider)->loadState());
  EXPECT_EQ(quickAccess.lastConnectedSerial, sn);
  EXPECT_EQ(quickAccess.lastConnectedControllerId, controllerId());
}

TEST_F(DiscoveryConnectFlowTest, AnUnusableBridgePortFallsBackAndAFailedQuickAccessSaveKeepsTheArm) {
  start();
  // The fallback bridge port is the arm's own in this test.
  sim->rewriteReplies("select_sn", [](Json& j) { j["bridge_port"] = "not-a-port"; });
  // Makes the save fail without touching permissions: a directory with an entry in it takes the
  // place of the file. A regular file must be removed first, because mkpath cannot create a
  // directory over it.
  const QString file = c().read(core::robotQuickAccessServiceProvider)->storageFile();
  QFile::remove(file);
  ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/blocker")));
  connect();
  // What fails after the session is up costs the operator a remembered arm, not the connection:
  // the arm stays, the status is "已连接" and the notice is the success one.
  EXPECT_TRUE(c().read(core::connectedArmsProvider).contains(ArmSlot::left));
  EXPECT_EQ(c().read(core::connectionStatusProvider), QStringLiteral("已连接"));
  EXPECT_EQ(connectedCalls, 1);
  const auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->tone, LumaverilTone::success);
  const auto log = connectionLog();
  // The one entry is the failed save. The unusable port leaves no entry under "connection", since
  // the fallback dealt with it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, core::AppLogLevel::error);
  EXPECT_EQ(log[0].message, QStringLiteral("保存最近连接的机械臂失败"));
}

TEST_F(DiscoveryConnectFlowTest, ADuplicateSerialOrAGripperWithoutModelOpensNoLink) {
  start({.arms = 2});
  connect(0);
  // Taken after the first connect. If the count is the same at the end, neither refused attempt
  // sent the controller a single control request.
  const auto before = sim->controlRequestTypes().size();
  const auto arms = c().read(core::connectedArmsProvider);
  LumaverilToastHost::of(page.get())->clear();  // the success notice
  connect(0);
  auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  // The notice names the serial and the arm id under which it is already connected. It is a
  // warning and not an error, as the existing connection goes on undisturbed.
  EXPECT_EQ(toast->message, serial(0) + QStringLiteral(" 已作为 ") + armId(0) + QStringLiteral(" 连接"));
  EXPECT_EQ(toast->tone, LumaverilTone::warning);
  EXPECT_TRUE(toast->key.startsWith(QStringLiteral("discovery.duplicate-notice.")));

  core::DeviceConfig gripper;
  gripper.endEffectorType = core::EndEffectorType::gripper;
  // The right slot rules out another cause: on the left the attempt would be refused because the
  // first arm holds that side, and the missing gripper model would go untested.
  gripper.armSlot = ArmSlot::right;
  setConfig(serial(1), gripper);
  connect(1);
  EXPECT_EQ(sim->controlRequestTypes().size(), before);
  EXPECT_EQ(c().read(core::connectedArmsProvider), arms);
  EXPECT_EQ(openOverlays(), 0);
  EXPECT_EQ(connectedCalls, 1);
}

TEST_F(DiscoveryConnectFlowTest, DisposingThePageMidAttemptClosesTheLinksAndShowsNothing) {
  start();
  // The reply is due after 20 s, so none can carry the attempt forward before the page is
  // disposed.
  sim->delayReplies("list_arms", 20s);
  // Gives the provider a known value before the attempt, so the check at the end shows that it was
  // put back after "连接中".
  c().notifier(core::connectionStatusProvider).set(QStringLiteral("未连接"));
  const auto done = startConnect();
  // An open control connection proves that the attempt is past its refusals and waiting for a
  // reply; disposing earlier would test nothing about closing links.
  ASSERT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 1; }));
  EXPECT_EQ(c().read(core::connectionStatusProvider), QStringLiteral("连接中"));
  // dispose() ends the page's work but the widget object stays, so its toast and overlays can
  // still be examined below.
  page->dispose();
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_TRUE(waitUntil([&] { return linksClosed(); }));
  EXPECT_TRUE(waitUntil([&] { return !c().read(core::armSessionStatusBySlotProvider).contains(ArmSlot::left); }));
  EXPECT_EQ(c().read(core::connectionStatusProvider), QStringLiteral("未连接"));
  EXPECT_FALSE(shownToast(page.get()).has_value());
  // Giving up because the page went away is not a failure, so nothing is logged.
  EXPECT_TRUE(connectionLog().empty());
  EXPECT_EQ(openOverlays(), 0);
}

TEST_F(DiscoveryConnectFlowTest, CancellingTheSetupChoiceShowsNothing) {
  start({.arms = 1, .provisioned = false});
  const auto done = startConnect();
  LumaverilDialogButton* cancel = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    cancel = page->window()->findChild<LumaverilDialogButton*>(QStringLiteral("discovery.setup.cancel"));
    return cancel != nullptr;
  }));
  QTest::mouseClick(cancel, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_FALSE(c().read(core::armSessionStatusBySlotProvider).contains(ArmSlot::left));
  // Cancelling leads back to "未连接", where a failed attempt would leave "连接失败".
  EXPECT_EQ(c().read(core::connectionStatusProvider), QStringLiteral("未连接"));
  EXPECT_FALSE(shownToast(page.get()).has_value());
  EXPECT_TRUE(connectionLog().empty());
  EXPECT_TRUE(waitUntil([&] { return linksClosed(); }));
}

TEST_F(DiscoveryConnectFlowTest, TwoConnectedArmsHaveChipsThatActivateThem) {
  start({.arms = 2});
  core::DeviceConfig right;
  right.armSlot = ArmSlot::right;
  // Has to come before the connect: both arms default to the left slot, and the second would
  // otherwise be refused.
  setConfig(serial(1), right);
  connect(0);
  // Drops the three texts of the first connect so that the comparison sees the second one alone.
  statusTexts.clear();
  connect(1);
  // With another arm connected only "已连接" is written, at the end.
  EXPECT_EQ(statusTexts, std::vector<QString>{QStringLiteral("已连接")});
  EXPECT_EQ(c().read(core::activeArmSlotProvider), ArmSlot::right);
  settle();
  auto* left = testing_support::byKey<DiscoveryActionButton>(page.get(), QStringLiteral("connected-arm-left"));
  auto* rightChip = testing_support::byKey<DiscoveryActionButton>(page.get(), QStringLiteral("connected-arm-right"));
  ASSERT_NE(left, nullptr);
  ASSERT_NE(rightChip, nullptr);
  // Filled marks the active arm and tonal the other one. The arm connected last is active, so at
  // this point that is the right one.
  EXPECT_EQ(left->style(), DiscoveryActionButton::Style::tonal);
  EXPECT_EQ(rightChip->style(), DiscoveryActionButton::Style::filled);
  EXPECT_TRUE(left->text().startsWith(QStringLiteral("左臂 · ") + serial(0) + QStringLiteral(" · ")));
  EXPECT_TRUE(page->_hasActiveRobotConnection());

  QTest::mouseClick(left, Qt::LeftButton);
  EXPECT_EQ(c().read(core::activeArmSlotProvider), ArmSlot::left);
  EXPECT_EQ(c().read(core::activeArmIdProvider), armId(0));
  // The providers without a slot follow the active arm: after the press the communicator, the
  // selected robot and the status text are all those of the left arm.
  EXPECT_EQ(c().read(core::communicatorProvider), c().read(core::communicatorBySlotProvider).value(ArmSlot::left));
  EXPECT_EQ(c().read(core::selectedRobotProvider),
            c().read(core::connectedArmsProvider).value(ArmSlot::left)->toSelectedRobotMap());
  EXPECT_EQ(c().read(core::connectionStatusProvider), c().read(core::activeArmConnectionStatusProvider));
  // Two connects and one chip press make three.
  EXPECT_EQ(connectedCalls, 3);
  settle();
  // Looked up again because activating an arm may rebuild the chips, and the old pointer may then
  // no longer be valid.
  left = testing_support::byKey<DiscoveryActionButton>(page.get(), QStringLiteral("connected-arm-left"));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->style(), DiscoveryActionButton::Style::filled);
  // A slot without a connection activates nothing.
  c().notifier(core::connectedArmsProvider).set(c().read(core::connectedArmsProvider).without(ArmSlot::right));
  // Called directly, as a slot without an arm no longer has the chip one would press; its place is
  // taken by a widget under the "-unavailable" key.
  page->_activateConnectedArm(ArmSlot::right);
  EXPECT_EQ(c().read(core::activeArmSlotProvider), ArmSlot::left);
  settle();
  EXPECT_NE(testing_support::byKey<QWidget>(page.get(), QStringLiteral("connected-arm-right-unavailable")), nullptr);
}

// A side holds one arm: the second arm, configured for the side the first holds (both left, as
// every arm is until its device configuration says otherwise), is refused before anything is
// opened or written; the notice names the arm that holds the side and says how to give this arm
// the other one.
TEST_F(DiscoveryConnectFlowTest, AnArmForASideAnotherArmHoldsIsRefusedBeforeAnythingIsTouched) {
  start({.arms = 2});
  connect(0);
  ASSERT_EQ(connectedCalls, 1);
  // A live value of the holder's side that a started attempt would forget first.
  c().notifier(core::jointStatesBySlotProvider)->updateAll(ArmSlot::left, core::JointStates{{1, core::MotorState{}}});
  // Copies of everything a started attempt could change, taken just before the refused one.
  // Comparing whole values afterwards also catches writes to fields this test does not name.
  const auto arms = c().read(core::connectedArmsProvider);
  const auto instances = c().read(core::connectedArmInstancesProvider);
  const auto links = c().read(core::communicatorBySlotProvider);
  const auto statuses = c().read(core::armSessionStatusBySlotProvider);
  const auto jointStates = c().read(core::jointStatesBySlotProvider);
  const QString statusText = c().read(core::connectionStatusProvider);
  const auto requests = sim->controlRequestTypes().size();
  LumaverilToastHost::of(page.get())->clear();  // the success notice

  connect(1);
  const auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->message, core::armSideTakenText(*arms.value(ArmSlot::left), ArmSlot::left, serial(1), true));
  // The expected text comes from the same function as the shown one, so comparing them cannot tell
  // whether the wording is useful. These two checks do: the holder's serial and the name of the
  // free side must be in it.
  EXPECT_TRUE(toast->message.contains(serial(0))) << toast->message.toStdString();
  EXPECT_TRUE(toast->message.contains(QStringLiteral("“右臂”"))) << toast->message.toStdString();
  EXPECT_EQ(toast->tone, LumaverilTone::warning);
  EXPECT_TRUE(toast->key.startsWith(QStringLiteral("discovery.side-taken-notice.")));
  // Nothing opened, nothing written.
  EXPECT_EQ(sim->controlRequestTypes().size(), requests);
  EXPECT_EQ(sim->bridgeConnectionCount(1), 0);
  EXPECT_EQ(c().read(core::connectedArmsProvider), arms);
  EXPECT_EQ(c().read(core::connectedArmInstancesProvider), instances);
  EXPECT_EQ(c().read(core::communicatorBySlotProvider), links);
  EXPECT_EQ(c().read(core::armSessionStatusBySlotProvider), statuses);
  EXPECT_EQ(c().read(core::jointStatesBySlotProvider), jointStates);
  EXPECT_EQ(c().read(core::connectionStatusProvider), statusText);
  EXPECT_EQ(openOverlays(), 0);
  EXPECT_EQ(connectedCalls, 1);
  const auto log = connectionLog();
  ASSERT_FALSE(log.empty());
  // back() is used because earlier entries under this category would not matter here; the refusal
  // is the latest one.
  EXPECT_EQ(log.back().message, QStringLiteral("机械臂位置已被占用，未连接"));
  EXPECT_EQ(core::textMapValue(log.back().details, QStringLiteral("holder_serial")), serial(0));

  // Given the other side, it connects beside the first.
  core::DeviceConfig right;
  right.armSlot = ArmSlot::right;
  setConfig(serial(1), right);
  // The same arm that was just refused now connects, so the refusal left nothing behind that
  // blocks a later attempt.
  connect(1);
  EXPECT_EQ(connectedCalls, 2);
  EXPECT_EQ(c().read(core::connectedArmsProvider).value(ArmSlot::left)->serial, serial(0));
  EXPECT_EQ(c().read(core::connectedArmsProvider).value(ArmSlot::right)->serial, serial(1));
}

// An attempt whose side another arm took while it ran (the other attempt handed its arm over
// first) is refused at its own hand-over: the arm in the side keeps its entries and its status,
// and the refused arm's links close.
TEST_F(DiscoveryConnectFlowTest, AnAttemptWhoseSideWasTakenMeanwhileIsRefusedAndLeavesTheHolderAlone) {
  start({.arms = 2});
  // The second arm's attempt has to outlast a complete connect of the first one; under the
  // fixture's 3000 ms limit it could end by timeout before the side is contested.
  const platform::ScopedDurationOverride longSession(core::kArmSessionConnectTimeout, 30s);
  // The second arm's attempt waits for its first state frame; the first arm connects meanwhile.
  sim->setFramesPaused(1, true);
  const auto second = startConnect(1);
  // The open bridge shows that this attempt has passed the check at its start, when the left side
  // was still free. Connecting the first arm before this point would lead to the early refusal
  // instead.
  ASSERT_TRUE(waitUntil([&] { return sim->bridgeConnectionCount(1) == 1; }, 15s));
  connect(0);
  ASSERT_EQ(connectedCalls, 1);
  // Both attempts are for the left slot and so share this one status entry; cleaning up after the
  // refused attempt must not remove or reset what now belongs to the holder.
  const auto before = c().read(core::armSessionStatusBySlotProvider).value(ArmSlot::left);
  ASSERT_TRUE(before.has_value());
  LumaverilToastHost::of(page.get())->clear();
  // With its frames back, the waiting session can become operational and go on to its hand-over,
  // where it finds the side taken.
  sim->setFramesPaused(1, false);
  ASSERT_TRUE(waitUntil([&] { return *second; }, 30s));

  EXPECT_EQ(connectedCalls, 1);
  EXPECT_EQ(c().read(core::connectedArmsProvider).size(), 1u);
  EXPECT_EQ(c().read(core::connectedArmsProvider).value(ArmSlot::left)->serial, serial(0));
  EXPECT_EQ(c().read(core::connectedArmInstancesProvider).size(), 1u);
  const auto after = c().read(core::armSessionStatusBySlotProvider).value(ArmSlot::left);
  ASSERT_TRUE(after.has_value()) << "the connected arm's status went with the refused attempt";
  EXPECT_EQ(after->phase, before->phase);
  EXPECT_EQ(c().read(core::connectionStatusProvider), c().read(core::activeArmConnectionStatusProvider));
  // Bridge 1 belongs to the refused arm; the holder's link is on bridge 0 and is not part of this
  // wait.
  EXPECT_TRUE(waitUntil([&] { return sim->bridgeConnectionCount(1) == 0; }));
  const auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  EXPECT_TRUE(toast->message.startsWith(QStringLiteral("左臂已被 "))) << toast->message.toStdString();
  settle();
  auto* chip = testing_support::byKey<DiscoveryActionButton>(page.get(), QStringLiteral("connected-arm-left"));
  ASSERT_NE(chip, nullptr);
  // The refused attempt was still synchronising when it ended; its status text must not stay on
  // the holder's chip.
  EXPECT_FALSE(chip->text().endsWith(QStringLiteral("状态同步中"))) << chip->text().toStdString();
}

TEST_F(DiscoveryConnectFlowTest, TheConnectEntryProbesTheNewestAddresses) {
  start();
  // No record of the controller: the caller's addresses are probed.
  connectFromIps({kLocal});
  EXPECT_TRUE(c().read(core::connectedArmsProvider).contains(ArmSlot::left));
  EXPECT_EQ(connectedCalls, 1);
  EXPECT_EQ(openOverlays(), 0);
}

TEST_F(DiscoveryConnectFlowTest, AStandingProbeFailureIsShownAndConnectsNothing) {
  start();
  advertise(kLocal);
  settle();
  // The address in the browser's record replaces the one handed in by the caller, which may be out
  // of date. The unusable address here would make the probe fail if it were used.
  EXPECT_EQ(page->_latestControllerIps(controllerId(), {QStringLiteral("not-an-address")}), QStringList{kLocal});
  // The controller has no such arm: the probe refuses, the same addresses are not probed again.
  connectFromIps({QStringLiteral("not-an-address")}, QStringLiteral("SIMARM0009"));
  const auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->tone, LumaverilTone::danger);
  EXPECT_FALSE(toast->message.isEmpty());
  EXPECT_TRUE(c().read(core::connectedArmsProvider).empty());
  // Probing asks for the arm list and nothing else: no select is sent for an arm the controller
  // does not have, so no runtime is started.
  for (const std::string& type : sim->controlRequestTypes()) EXPECT_EQ(type, "list_arms");
  EXPECT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));
  EXPECT_EQ(openOverlays(), 0);
  EXPECT_EQ(connectedCalls, 0);
  EXPECT_TRUE(connectionLog().empty());
}

// The function is static and needs no page, so this is a plain test without the fixture's
// simulator.
TEST(DiscoveryProfileFromArmsList, TakesTheFirstFormThatReads) {
  const Json arm{{"arm_id", "arm_left"}, {"role", "left"},   {"sn", "SN1"},          {"model", "v4"},
                 {"mount", "upright"},  {"runtime_index", 0}, {"bridge_port", 8889}};
  const Json profile{{"schema_version", 1}, {"profile_id", "p"}, {"product_kind", "halvorn"}, {"controller_id", "rdk-1"},
                     {"arms", {arm}},       {"peripherals", Json::array()}};
  // Differs from the first profile in the controller id alone, so the id that comes back tells
  // which form was read.
  Json other = profile;
  other["controller_id"] = "rdk-2";
  // Lacks the controller id that a readable profile needs; the row that uses it expects the id to
  // be filled in from the message around it.
  Json summaryOnly = profile;
  summaryOnly.erase("controller_id");
  struct Row {
    const char* name;
    Json message;
    std::optional<QString> controllerId;
  };
  // The rows pin the order of preference. For the unreadable form, "arms" is the number 3 instead
  // of a list, so "product_profile" is passed over and "profile" gives rdk-2, although the better
  // place was filled. A message with no readable form gives no value, and an array in place of an
  // object must do the same without throwing.
  const std::vector<Row> rows = {
      {"none", Json{{"type", "arms_list"}}, std::nullopt},
      {"product_profile first", Json{{"product_profile", profile}, {"profile", other}}, QStringLiteral("rdk-1")},
      {"unreadable form skipped", Json{{"product_profile", Json{{"arms", 3}}}, {"profile", other}}, QStringLiteral("rdk-2")},
      {"nested profile of a form", Json{{"product_profile", Json{{"profile", other}}}}, QStringLiteral("rdk-2")},
      {"summary with the message's controller id",
       Json{{"controller_id", "rdk-3"}, {"product_summary", summaryOnly}}, QStringLiteral("rdk-3")},
      {"top level",
       Json{{"schema_version", 1}, {"profile_id", "p"}, {"product_kind", "halvorn"}, {"controller_id", "rdk-4"},
            {"arms", {arm}}, {"peripherals", Json::array()}},
       QStringLiteral("rdk-4")},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = DiscoveryScreen::_profileFromArmsList(row.message);
    // Comparing optionals covers both outcomes at once: a row that expects nothing passes only if
    // nothing was read.
    EXPECT_EQ(read ? std::optional<QString>(read->controllerId) : std::nullopt, row.controllerId);
  }
}

}  // namespace
