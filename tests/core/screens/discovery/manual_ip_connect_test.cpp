// The manual address dialog driven by its keys against the simulated controller on loopback:
// refused inputs (shipped endpoint policy, nothing reaches the controller), blanks around an
// address, a controller without an arm, an edit after a read, a read overtaken by an edit, and a
// read and connect that ends with the arm connected.

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "tests/core/screens/sim_page_fixture.h"

#include <QLineEdit>

namespace {

using sim_page::SimPageTest;
using namespace std::chrono_literals;
using discovery_test::settle;
using testing_support::click;
using testing_support::waitUntil;

// Looks up the dialog's widgets by key on each call instead of keeping pointers, so no test holds
// on to a widget of a dialog that has closed. An ASSERT inside a helper returns from that helper
// alone; the test body goes on after it.
class ManualIpConnectTest : public SimPageTest {
 public:
  // Opens the dialog from the page's card; `done` turns true when it has closed.
  void open() {
    auto* button = testing_support::byKey<QWidget>(page.get(), QStringLiteral("discovery.manual-ip"));
    ASSERT_NE(button, nullptr);
    click(button);
    settle();
    ASSERT_NE(field(), nullptr);
  }
  // Null while the dialog is closed, which is how the connect test recognises that it has gone.
  QLineEdit* field() { return inDialog<QLineEdit>(QStringLiteral("discovery.ip-input")); }
  // Replaces the whole text, then types it key by key. An empty string leaves the field blank.
  void enter(const QString& text) {
    field()->clear();
    QTest::keyClicks(field(), text);
    settle();
  }
  // Starts a read and returns without waiting for its answer, so a test can act while the read is
  // under way. The button must be enabled, hence no second read can start during the first.
  void read() {
    auto* probe = inDialog<QAbstractButton>(QStringLiteral("discovery.probe"));
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(probe->isEnabled());
    click(probe);
    settle();
  }
  // Takes a disabled read button to mean a read in progress. The dialog must be open, as the
  // lookup is dereferenced unchecked.
  bool probing() { return !inDialog<QAbstractButton>(QStringLiteral("discovery.probe"))->isEnabled(); }
  // Also serves refused addresses: if no read begins, the button is enabled already and the wait
  // ends at once.
  void readAndWait() {
    read();
    ASSERT_TRUE(waitUntil([&] { return !probing(); }, 10s));
    settle();
  }
  // An absent and a hidden error line both give an empty string, so comparing with QString() asks
  // whether an error is showing.
  QString error() {
    auto* text = inDialog<LumaverilParagraph>(QStringLiteral("discovery.manual-ip.error"));
    return text != nullptr && text->isVisible() ? text->text() : QString();
  }
  bool armShown() { return inDialog(QStringLiteral("discovery.manual-ip.arm"))->isVisible(); }
  bool connectEnabled() { return inDialog(QStringLiteral("discovery.connect"))->isEnabled(); }
};

TEST_F(ManualIpConnectTest, RefusedInputsNeverReachTheController) {
  start(false);  // the shipped endpoint policy: no loopback controller
  open();
  const QString inputs[] = {QString(), QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("0.0.0.0"),
                            QStringLiteral("::"), QStringLiteral("arm-controller.local"), QStringLiteral("10.1")};
  for (const QString& input : inputs) {
    enter(input);
    readAndWait();
    EXPECT_EQ(error(), QStringLiteral("请输入有效的设备 IP")) << input.toStdString();
    EXPECT_FALSE(armShown()) << input.toStdString();
    EXPECT_FALSE(connectEnabled()) << input.toStdString();
  }
  // Checked once for all the inputs. The connection count drops back to zero when a link closes,
  // so the recorded requests are needed to show that none came and went.
  EXPECT_TRUE(sim->controlRequestTypes().empty());
  EXPECT_EQ(sim->controlConnectionCount(), 0);
}

TEST_F(ManualIpConnectTest, BlanksAroundAnAddressAreAcceptedAndTheArmIsShown) {
  start();
  // Must precede the read, whose answer supplies the name shown.
  sim->patchArmsList(R"({"display_names": null})");
  open();
  EXPECT_FALSE(connectEnabled());
  enter(QStringLiteral("  127.0.0.1  "));
  readAndWait();
  EXPECT_EQ(error(), QString());
  ASSERT_TRUE(armShown());
  // No name of its own: the serial stands for it.
  EXPECT_EQ(inDialog<LumaverilLabel>(QStringLiteral("discovery.manual-ip.name"))->text(), QStringLiteral("机械臂 ") + serial());
  EXPECT_EQ(inDialog<LumaverilLabel>(QStringLiteral("discovery.serial"))->text(), QStringLiteral("序列号 ") + serial());
  EXPECT_EQ(inDialog<LumaverilLabel>(QStringLiteral("discovery.manual-ip.firmware"))->text(), QStringLiteral("固件 3.4.0-sim"));
  // The expected summary comes from the screen's own function with a default configuration, so its
  // wording is not fixed here.
  EXPECT_EQ(inDialog<LumaverilLabel>(QStringLiteral("discovery.manual-ip.config"))->text(),
            DiscoveryScreen::_describeDeviceConfig(core::DeviceConfig{}));
  EXPECT_TRUE(connectEnabled());
}

TEST_F(ManualIpConnectTest, AControllerWithoutAnArmShowsTheProbesMessage) {
  start();
  sim->patchArmsList(R"({"available_sns": [], "arms": []})");
  open();
  enter(QStringLiteral("127.0.0.1"));
  readAndWait();
  EXPECT_FALSE(error().isEmpty());
  // Tells a failed probe apart from a refused address without fixing the probe's wording.
  EXPECT_NE(error(), QStringLiteral("请输入有效的设备 IP"));
  EXPECT_FALSE(armShown());
  EXPECT_FALSE(connectEnabled());
}

TEST_F(ManualIpConnectTest, AnEditAfterAReadDisablesConnect) {
  start();
  open();
  enter(QStringLiteral("127.0.0.1"));
  readAndWait();
  ASSERT_TRUE(connectEnabled());
  // The cursor stands after the typed text, so this leaves "127.0.0.", which is no longer the
  // address that was read.
  QTest::keyClick(field(), Qt::Key_Backspace);
  settle();
  EXPECT_FALSE(connectEnabled());
  EXPECT_FALSE(armShown());
}

TEST_F(ManualIpConnectTest, AReadOvertakenByAnEditIsDropped) {
  start();
  // Holds the answer back long enough for the edit below to land while the read is still running.
  sim->delayReplies("list_arms", 600ms);
  open();
  enter(QStringLiteral("127.0.0.1"));
  read();
  ASSERT_TRUE(probing());
  // Moves the cursor to the end without selecting, so the next key appends instead of replacing.
  field()->end(false);
  QTest::keyClicks(field(), QStringLiteral("0"));  // "127.0.0.10" now shows
  settle();
  // The edit itself ends the read for the dialog, before the delayed answer has come.
  EXPECT_FALSE(probing());
  // The old address answers, but what it says belongs to no address shown.
  ASSERT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0 && !sim->controlRequestTypes().empty(); }, 10s));
  // Gives a late result time to reach the dialog; otherwise the checks below could pass merely
  // because it had not arrived yet.
  settle(10);
  EXPECT_FALSE(armShown());
  EXPECT_FALSE(connectEnabled());
  EXPECT_EQ(error(), QString());
  EXPECT_EQ(field()->text(), QStringLiteral("127.0.0.10"));
}

TEST_F(ManualIpConnectTest, AReadAndConnectEndsWithTheArmConnected) {
  start();
  open();
  enter(QStringLiteral("127.0.0.1"));
  readAndWait();
  ASSERT_TRUE(connectEnabled());
  click(inDialog(QStringLiteral("discovery.connect")));
  settle();
  EXPECT_EQ(field(), nullptr);  // the dialog closed
  // The dialog closes before the connection is necessarily up, so the status is waited for
  // separately.
  ASSERT_TRUE(waitUntil([&] { return c().read(core::connectionStatusProvider) == QStringLiteral("已连接"); }, 15s));
  const auto arm = c().read(core::connectedArmInstancesProvider).value(armId());
  ASSERT_TRUE(arm.has_value());
  EXPECT_EQ(arm->serial, serial());
  EXPECT_EQ(arm->ip, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(arm->hostDisplayName, QStringLiteral("127.0.0.1"));
}

TEST_F(ManualIpConnectTest, TheDeviceConfigurationOpensFromTheDialogAndItsSummaryFollows) {
  start();
  open();
  enter(QStringLiteral("127.0.0.1"));
  readAndWait();
  click(inDialog(QStringLiteral("discovery.config")));
  settle();
  ASSERT_TRUE(dialogOpen(QStringLiteral("settings.dialog")));
  click(inDialog(QStringLiteral("settings.developer")));
  settle();
  click(inDialog(QStringLiteral("settings.save")));
  ASSERT_TRUE(waitUntil([&] { return !dialogOpen(QStringLiteral("settings.dialog")); }));
  settle();
  // Only the ending is compared, because developer mode is the last part of the summary.
  EXPECT_TRUE(inDialog<LumaverilLabel>(QStringLiteral("discovery.manual-ip.config"))->text().endsWith(QStringLiteral("开发者模式")));
  // Saving the configuration does not discard the read: the address is unchanged, so connect stays
  // available.
  EXPECT_TRUE(connectEnabled());
}

TEST_F(ManualIpConnectTest, ScreenshotsInBothThemes) {
  start();
  open();
  enter(QStringLiteral("127.0.0.1"));
  readAndWait();
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    settle();
    const QString name = brightness == LumaverilBrightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    page->window()->grab().save(testing_support::artefactDir().filePath(QStringLiteral("manual_ip_dialog_") + name + QStringLiteral(".png")));
  }
  // The theme mode is a shared instance, so a dark setting left here would carry over into later
  // tests in the same process.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

}  // namespace
