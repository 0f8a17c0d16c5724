// The desktop update check of the shell against the loopback update server: once, after the
// first frame; a found update goes to the update dialog, a failure shows nothing.

#include "core/services/app/app_update_service.h"
#include "core/widgets/shell/control_app_discovery_top_bar.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/async/shared_result.h"
#include "platform/testing/test_support.h"
#include "tests/station/update_server_shell_test.h"

namespace shell_test {
namespace {

using core::AppUpdateCheckResult;
using core::AppUpdateCheckStatus;

class StartupUpdateCheckTest : public UpdateServerShellTest {
 protected:
  void SetUp() override {
    UpdateServerShellTest::SetUp();
    hooks.showUpdateDialog = [this](const AppUpdateCheckResult& result) -> QCoro::Task<void> {
      dialogs.push_back(result);
      co_await dialogClosed->wait();
    };
  }
  void TearDown() override {
    dialogClosed->complete();
    ShellTest::TearDown();
  }

  std::vector<AppUpdateCheckResult> dialogs;
  std::shared_ptr<platform::SharedResult<void>> dialogClosed = std::make_shared<platform::SharedResult<void>>();
};

TEST_F(StartupUpdateCheckTest, OnceAfterTheFirstFrameAndTheUpdateGoesToTheDialog) {
  server.setResponse(kManifestPath, tools::UpdateServerResponse::json(jsonBody(windowsUpdateManifest("99.0.0+2000"))));
  // Built but never shown: no frame, no check.
  makeShell(QSize(1200, 800), false);
  shell->buildNow();
  settle();
  EXPECT_FALSE(shell->startupUpdateCheckDone());
  EXPECT_EQ(manifestRequests(), 0);

  shell->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shell));
  ASSERT_TRUE(testing_support::waitUntil([&] { return !dialogs.empty(); }));
  EXPECT_TRUE(shell->startupUpdateCheckDone());
  EXPECT_EQ(dialogs.front().status, AppUpdateCheckStatus::updateAvailable);
  EXPECT_TRUE(shell->isUpdateDialogOpen());

  // More frames and another explicit call run no second check.
  shell->hide();
  shell->show();
  shell->repaint();
  testing_support::runTask(shell->checkForGuiUpdateOnStartup());
  settle();
  EXPECT_EQ(manifestRequests(), 1);
  EXPECT_EQ(dialogs.size(), 1u);

  // While the dialog shows, a manual check finding the same update opens no second one.
  testing_support::runTask(shell->checkForGuiUpdateManually());
  EXPECT_EQ(manifestRequests(), 2);
  EXPECT_EQ(dialogs.size(), 1u);
  dialogClosed->complete();
  settle();
  EXPECT_FALSE(shell->isUpdateDialogOpen());
}

TEST_F(StartupUpdateCheckTest, AFailedCheckShowsNothing) {
  server.setResponse(kManifestPath, tools::UpdateServerResponse::json("{}", 404));
  makeShell();
  ASSERT_TRUE(testing_support::waitUntil([&] { return manifestRequests() == 1; }));
  settle();
  EXPECT_TRUE(shell->startupUpdateCheckDone());
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(LumaverilToastHost::of(shell)->current(), nullptr);
}

// The top bar's button: a spinner while the check runs, then the outcome as a toast.
TEST_F(StartupUpdateCheckTest, ManualCheckReportsTheOutcome) {
  server.setResponse(kManifestPath, tools::UpdateServerResponse::json(jsonBody(windowsUpdateManifest("0.0.1"))));
  makeShell();
  ASSERT_TRUE(testing_support::waitUntil([&] { return manifestRequests() == 1; }));
  auto* button = byKey<ShellIconButton>(shell, QStringLiteral("shell.check-update"));
  ASSERT_NE(button, nullptr);
  click(button);
  EXPECT_TRUE(shell->isManualUpdateCheckRunning());
  EXPECT_TRUE(button->isBusy());
  click(button);  // ignored while running
  ASSERT_TRUE(testing_support::waitUntil([&] { return !shell->isManualUpdateCheckRunning(); }));
  EXPECT_EQ(manifestRequests(), 2);
  EXPECT_FALSE(button->isBusy());
  // The checking notice shows first; the outcome follows it.
  LumaverilToastHost* toasts = LumaverilToastHost::of(shell);
  ASSERT_NE(toasts->current(), nullptr);
  EXPECT_EQ(toasts->current()->durationMs(), 1000);
  EXPECT_EQ(toasts->queuedCount(), 1);
  toasts->hideCurrent();
  settle();
  ASSERT_NE(toasts->current(), nullptr);
  EXPECT_EQ(toasts->current()->durationMs(), 4000);
  auto* pill = toasts->current()->content()->findChild<LumaverilToastPill*>();
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->message().startsWith(QStringLiteral("当前已是最新版本："))) << pill->message().toStdString();
  EXPECT_EQ(pill->tone(), LumaverilTone::success);
  EXPECT_TRUE(dialogs.empty());
}

}  // namespace
}  // namespace shell_test
