// The connection page's connecting pieces: its connecting dialog, the single-arm choice, the
// model transfer it makes per attempt and the record of the arm connected last.

#include "core/providers/application_support_folder_provider.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/discovery/robot_quick_access_service.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/discovery/discovery_test_support.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using discovery_test::FakeBrowser;
using discovery_test::settle;
using testing_support::runTask;

// Each test gets its own provider scope and a shown page. The overrides give it a fake mDNS
// browser, a temporary support folder and a loopback transfer origin, so no test depends on a real
// arm or on records left by another test.
class DiscoveryConnectingTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    core::UrdfTransferServiceOptions options;
    options.origin = QUrl(QStringLiteral("https://127.0.0.1:1/"));
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(
            platform::MdnsBrowserFactory([](const QString&) { return std::make_shared<FakeBrowser>(); })),
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::urdfTransferServiceOptionsProvider.overrideWithValue(options)});
    // The page is built only after the scope, so the overrides are already in force for whatever
    // it looks up.
    page = std::make_unique<DiscoveryScreen>(key, false, [] {});
    page->resize(1200, 800);
    page->show();
    settle();
  }
  void TearDown() override {
    // Teardown runs in reverse: the page goes first, and the events it leaves behind are settled
    // while the overrides still exist. Dropping the scope earlier could let late work read
    // providers without them.
    page.reset();
    settle();
    scope.reset();
  }
  int openOverlays() {
    int open = 0;
    // An overlay that is closing can still be a child of the window, so it is left out of the
    // count. A dismissed dialog therefore counts as 0 at once.
    for (auto* overlay : page->window()->findChildren<LumaverilDialogOverlay*>()) {
      if (!overlay->isClosing()) ++open;
    }
    return open;
  }

  // Declared before the page, so it is set before the page is built and, as members are destroyed
  // in reverse order, outlives it.
  LumaverilMotionOverride still{false};
  std::shared_ptr<ConnectionPageKey> key = std::make_shared<ConnectionPageKey>();
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;
};

TEST_F(DiscoveryConnectingTest, TwoShowsGiveOneDialogThatDismissCloses) {
  page->_showConnectingDialog(QStringLiteral("SIMARM0001"), QStringLiteral("SIMARM0001"));
  // The second show must reuse the open dialog: the count stays at 1 while the message becomes the
  // one passed here.
  page->_showConnectingDialog(QStringLiteral("SIMARM0001"), QStringLiteral("SIMARM0001"), QStringLiteral("正在选择机械臂..."));
  EXPECT_EQ(openOverlays(), 1);
  EXPECT_EQ(page->connectingDialog().message(), QStringLiteral("正在选择机械臂..."));
  page->_updateConnectingDialogMessage(QStringLiteral("正在等待机械臂状态..."));
  EXPECT_EQ(page->connectingDialog().message(), QStringLiteral("正在等待机械臂状态..."));
  page->_dismissConnectingDialog();
  EXPECT_EQ(openOverlays(), 0);
  page->_dismissConnectingDialog();  // already closed: nothing
  // A disposed page opens nothing.
  page->dispose();
  page->_showConnectingDialog(QStringLiteral("A"), QStringLiteral("SN"));
  EXPECT_EQ(openOverlays(), 0);
}

TEST_F(DiscoveryConnectingTest, ChoiceCancelAnswersNothing) {
  // The task is kept and finished only after the click. Running it to its end here would wait for
  // an answer that nobody has given yet.
  auto choice = page->_chooseSingleArmSetup(QStringLiteral("SIMARM0001"));
  auto* cancel = page->window()->findChild<LumaverilDialogButton*>(QStringLiteral("discovery.setup.cancel"));
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(runTask(std::move(choice)), std::nullopt);
}

TEST_F(DiscoveryConnectingTest, MarkLastConnectedSavesTheRecord) {
  runTask(page->_markLastConnected(QStringLiteral("SIMARM0001"), QStringLiteral("rdk-5a3c9e0f12b4d678")));
  EXPECT_EQ(page->lastConnectedSerial(), QStringLiteral("SIMARM0001"));
  // Loading through the service checks what was stored, not just the value the page holds in
  // memory.
  const auto service = platform::rootContainer().read(core::robotQuickAccessServiceProvider);
  const core::RobotQuickAccessState saved = runTask(service->loadState());
  EXPECT_EQ(saved.lastConnectedSerial, QStringLiteral("SIMARM0001"));
  EXPECT_EQ(saved.lastConnectedControllerId, QStringLiteral("rdk-5a3c9e0f12b4d678"));

  // A save that cannot replace the file reaches the caller.
  const QString file = service->storageFile();
  // The file has to go first, because mkpath cannot create a directory where a regular file
  // stands. The directory then blocks the next save.
  QFile::remove(file);
  ASSERT_TRUE(QDir().mkpath(file));
  EXPECT_ANY_THROW(runTask(page->_markLastConnected(QStringLiteral("SIMARM0002"), QStringLiteral("rdk-1"))));
  // The page takes the new serial even though the save threw, so its memory and the stored record
  // can differ after a failure.
  EXPECT_EQ(page->lastConnectedSerial(), QStringLiteral("SIMARM0002"));
}

TEST_F(DiscoveryConnectingTest, EachAttemptGetsItsOwnModelTransfer) {
  const auto first = page->createUrdfTransferService();
  const auto second = page->createUrdfTransferService();
  // A fatal check, since first is dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // The origin comes from the options in force: nothing listens there.
  EXPECT_THROW(runTask(first->download(QStringLiteral("SIMARM0001"))), core::ArmReplacementProtocolException);
}

}  // namespace
