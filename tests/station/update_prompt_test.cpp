// The desktop update prompt of a connected shell against the loopback update server: the status
// bar's button, the outcome toasts, the update dialog and the opening of the package address.

#include "core/widgets/shell/app_update_dialog.h"
#include "core/widgets/shell/control_app_discovery_top_bar.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "platform/testing/test_support.h"
#include "tests/station/update_server_shell_test.h"

#include <QTimeZone>

namespace shell_test {
namespace {

using core::AppUpdateCheckStatus;
using platform::ordered_json;

// Runs the manual and the start-up update check of a shell against the local update server and
// compares what becomes visible: busy buttons, toasts, the dialog's lines and the opened address.
// The fixture first answers the manifest with a 404, so the start-up check passes quietly and
// counts as manifest request 1; a manual check then makes it 2. Tests that need a connected shell
// therefore set their own manifest only after makeConnectedShell, while the start-up test replaces
// the 404 before it makes the shell. Toasts are recorded from the host's signal, dialogs are found
// as widgets by their key.
struct Toast {
  QString message;
  LumaverilTone tone = LumaverilTone::neutral;
  int durationMs = 0;
};

// The helpers that press the button need makeConnectedShell to have run, because they go through
// the shell's status bar.
class UpdatePromptTest : public UpdateServerShellTest {
 protected:
  // The base set-up runs first, so the 404 set here is the answer in force when a test makes its
  // shell.
  void SetUp() override {
    UpdateServerShellTest::SetUp();
    // The start-up check finds nothing to show.
    server.setResponse(kManifestPath, tools::UpdateServerResponse::json("{}", 404));
  }

  // A connected shell on the joint page, after its start-up check.
  void makeConnectedShell() {
    connectFakeArm(core::ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
    makeShell(QSize(1300, 820));
    // Once request 1 has arrived, the start-up check can no longer take the response that a test
    // sets next, and later counts can start from 1.
    ASSERT_TRUE(testing_support::waitUntil([&] { return manifestRequests() == 1; }));
    settle();
    click(byKey(shell, navigationKey(ControlAppTab::joints)));
    settle();
    // barButton dereferences the status bar without a check of its own.
    ASSERT_NE(shell->statusBar(), nullptr);
  }
  // Searched below the status bar only, so that the discovery top bar's update button is not found
  // instead. Null if the bar has no such child.
  ShellIconButton* barButton() const {
    return shell->statusBar()->findChild<ShellIconButton*>(QStringLiteral("shell.check-update"));
  }

  // Runs the manual check to its end and returns the toasts it showed, in order.
  std::vector<Toast> manualCheckToasts() {
    LumaverilToastHost* host = LumaverilToastHost::of(shell);
    // Toasts left from before are dropped before recording begins, so the returned list holds this
    // check's toasts only.
    host->clear();
    settle();
    // Recorded as they are handed over: the first one's second on screen may pass before the
    // check ends on a busy machine.
    std::vector<Toast> toasts;
    // The lambda writes into the local vector by reference, so the connection has to be cut before
    // this function returns.
    const QMetaObject::Connection recording =
        QObject::connect(host, &LumaverilToastHost::added, [&](LumaverilSnackBarController* bar) {
          QWidget* content = bar != nullptr ? bar->content() : nullptr;
          if (content == nullptr) return;
          auto* pill = qobject_cast<LumaverilToastPill*>(content);
          // findChild looks at descendants only, so content that is itself the pill has to be
          // tried by the cast first.
          if (pill == nullptr) pill = content->findChild<LumaverilToastPill*>();
          if (pill != nullptr) toasts.push_back({pill->message(), pill->tone(), bar->durationMs()});
        });
    click(barButton());
    // EXPECT rather than ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(testing_support::waitUntil([&] { return !shell->isManualUpdateCheckRunning(); }));
    // Recording goes on through this settle, so an outcome toast handed over just after the
    // running flag falls is still caught.
    settle();
    QObject::disconnect(recording);
    host->clear();
    settle();
    return toasts;
  }

  QWidget* updateDialog() const { return byKey(shell, QStringLiteral("update.gui.dialog")); }
  // Empty when the dialog or the line is missing, so a comparison with the expected text fails
  // instead of dereferencing null.
  QString lineText(const QString& key) const {
    auto* p = updateDialog() != nullptr ? updateDialog()->findChild<LumaverilParagraph*>(key) : nullptr;
    return p != nullptr ? p->text() : QString();
  }
  // An overlay can still be a child of the shell while it closes; such a one is not counted. One
  // closing and one open overlay give 1.
  int openDialogs() const {
    int n = 0;
    for (auto* overlay : shell->findChildren<LumaverilDialogOverlay*>(QString(), Qt::FindDirectChildrenOnly)) {
      n += overlay->isClosing() ? 0 : 1;
    }
    return n;
  }
  // Opens the dialog through the manual check of an available update.
  void openDialogFor(const ordered_json& manifest) {
    server.setResponse(kManifestPath, tools::UpdateServerResponse::json(jsonBody(manifest)));
    click(barButton());
    // No dialog may be open before the call: the wait would end at once on the old one.
    ASSERT_TRUE(testing_support::waitUntil([&] { return updateDialog() != nullptr; }));
    settle();
  }

};

TEST_F(UpdatePromptTest, APressWhileCheckingDoesNothingAndBothButtonsSpin) {
  makeConnectedShell();
  server.setResponse(kManifestPath, tools::UpdateServerResponse::json(jsonBody(windowsUpdateManifest("0.0.1"))));
  ShellIconButton* button = barButton();
  ASSERT_NE(button, nullptr);
  click(button);
  EXPECT_TRUE(shell->isManualUpdateCheckRunning());
  EXPECT_TRUE(button->isBusy());
  EXPECT_NE(button->spinner(), nullptr);
  EXPECT_TRUE(shell->discoveryTopBar()->updateButton()->isBusy());
  click(button);
  testing_support::runTask(shell->checkForGuiUpdateManually());  // ignored as well
  ASSERT_TRUE(testing_support::waitUntil([&] { return !shell->isManualUpdateCheckRunning(); }));
  settle();
  // The start-up check made 1 and the first click 1; had the second click or the direct call got
  // through, the count would be higher.
  EXPECT_EQ(manifestRequests(), 2);
  EXPECT_FALSE(button->isBusy());
  EXPECT_FALSE(shell->discoveryTopBar()->updateButton()->isBusy());
}

TEST_F(UpdatePromptTest, EachOutcomeAsItsToast) {
  makeConnectedShell();
  // `text` is the start of the expected outcome message, `name` only labels a failure, and an
  // empty `platform` stands for a system without a platform key.
  struct Case {
    const char* name;
    tools::UpdateServerResponse response;
    std::optional<QString> platform;
    QString text;
    LumaverilTone tone;
  };
  // Newer than the running program, but with a Linux entry only: checked as "windows" it has
  // nothing to offer.
  ordered_json linuxOnly{{"version", "99.0.0"}, {"platforms", {{"linux", {{"url", "https://u.example/l.deb"}}}}}};
  // Here the windows entry exists but holds only an arm64 variant, so the platform matches and the
  // processor does not.
  ordered_json armOnly{{"version", "99.0.0"},
                       {"platforms", {{"windows", {{"variants", {{"arm64", {{"url", "https://u.example/a.exe"}}}}}}}}}};
  const Case cases[] = {
      {"up to date", tools::UpdateServerResponse::json(jsonBody(windowsUpdateManifest("0.0.1"))), QStringLiteral("windows"),
       QStringLiteral("当前已是最新版本："), LumaverilTone::success},
      {"no package for the platform", tools::UpdateServerResponse::json(jsonBody(linuxOnly)), QStringLiteral("windows"),
       QStringLiteral("当前平台暂无可用安装包"), LumaverilTone::warning},
      {"no package for the processor", tools::UpdateServerResponse::json(jsonBody(armOnly)), QStringLiteral("windows"),
       QStringLiteral("当前架构无可用更新"), LumaverilTone::warning},
      {"unsupported platform", tools::UpdateServerResponse::json(jsonBody(windowsUpdateManifest("99.0.0"))), std::nullopt,
       QStringLiteral("当前平台暂不支持 GUI 自动更新检查"), LumaverilTone::warning},
      {"server error", tools::UpdateServerResponse::json("{}", 500), QStringLiteral("windows"),
       QStringLiteral("更新服务器的应答无法使用：HTTP 500（服务器内部错误）"), LumaverilTone::warning},
      {"a version that is no version", tools::UpdateServerResponse::json(jsonBody(windowsUpdateManifest("latest"))),
       QStringLiteral("windows"), QStringLiteral("更新服务器的应答无法使用：更新清单 version “latest” 不是有效的版本号"),
       LumaverilTone::warning},
  };
  // One shell serves all cases; this works because manualCheckToasts clears the toast host before
  // and after each check.
  for (const Case& c : cases) {
    server.setResponse(kManifestPath, c.response);
    *platformKey = c.platform;
    const std::vector<Toast> toasts = manualCheckToasts();
    // ASSERT, because the two elements are indexed below: first the checking notice, then the
    // outcome.
    ASSERT_EQ(toasts.size(), 2u) << c.name;
    EXPECT_EQ(toasts[0].message, QStringLiteral("正在检查 GUI 更新...")) << c.name;
    EXPECT_EQ(toasts[0].tone, LumaverilTone::info);
    EXPECT_EQ(toasts[0].durationMs, 1000);
    // Compared by its start, since the up-to-date case fixes the text only up to the colon.
    EXPECT_TRUE(toasts[1].message.startsWith(c.text)) << c.name << ": " << toasts[1].message.toStdString();
    EXPECT_EQ(toasts[1].tone, c.tone) << c.name;
    EXPECT_EQ(toasts[1].durationMs, 4000) << c.name;
    EXPECT_EQ(openDialogs(), 0) << c.name;
  }
}

TEST_F(UpdatePromptTest, DialogLinesAndLater) {
  makeConnectedShell();
  openDialogFor(windowsUpdateManifest("99.1.0", {{"buildNumber", 2001},
                                           {"publishedAt", "2024-05-06T07:08:09.123Z"},
                                           {"releaseNotes", {"a", "b"}}}));
  // The check's notice was hidden for the dialog.
  EXPECT_EQ(LumaverilToastHost::of(shell)->current(), nullptr);
  // Built from UTC and turned into local time, so the test holds in any time zone: 07:08:09.123Z
  // reads 15:08:09 at UTC+8, with the fraction dropped.
  const QString published =
      QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC).toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
  EXPECT_TRUE(lineText(QStringLiteral("update.gui.current")).startsWith(QStringLiteral("当前版本：")));
  // Version 99.1.0 and build number 2001 are joined by a plus sign; the manifest without a build
  // number below shows plain 99.2.0.
  EXPECT_EQ(lineText(QStringLiteral("update.gui.latest")), QStringLiteral("最新版本：99.1.0+2001"));
  EXPECT_EQ(lineText(QStringLiteral("update.gui.published")), QStringLiteral("发布时间：") + published);
  // No size is passed above, so this value comes from what windowsUpdateManifest fills in itself.
  EXPECT_EQ(lineText(QStringLiteral("update.gui.size")), QStringLiteral("更新包大小：4.00 KB"));
  EXPECT_EQ(lineText(QStringLiteral("update.gui.notes-title")), QStringLiteral("更新说明"));
  EXPECT_EQ(lineText(QStringLiteral("update.gui.note.0")), QStringLiteral("• a"));
  EXPECT_EQ(lineText(QStringLiteral("update.gui.note.1")), QStringLiteral("• b"));
  auto* versions = updateDialog()->findChild<LumaverilStatusPill*>(QStringLiteral("update.gui.versions"));
  ASSERT_NE(versions, nullptr);
  // The left side is the running program's version, which the test does not fix, so only the end
  // is compared.
  EXPECT_TRUE(versions->label().endsWith(QStringLiteral(" → 99.1.0+2001")));
  EXPECT_TRUE(shell->isUpdateDialogOpen());

  click(byKey(updateDialog(), QStringLiteral("update.gui.later")));
  ASSERT_TRUE(testing_support::waitUntil([&] { return !shell->isUpdateDialogOpen(); }));
  // The flag and the widget are checked separately; the dialog must also be gone before
  // openDialogFor is used again.
  settle(30);
  EXPECT_EQ(updateDialog(), nullptr);
  EXPECT_TRUE(launcher->opened().isEmpty());

  // Without notes, time and size those lines are absent.
  ordered_json bare{{"version", "99.2.0"}, {"platforms", {{"windows", {{"url", "https://u.example/win.exe"}}}}}};
  openDialogFor(bare);
  EXPECT_EQ(lineText(QStringLiteral("update.gui.latest")), QStringLiteral("最新版本：99.2.0"));
  // Looked up as widgets, because lineText returns an empty string both for an absent line and for
  // an empty one.
  for (const char* key : {"update.gui.published", "update.gui.size", "update.gui.notes-title", "update.gui.note.0"}) {
    EXPECT_EQ(updateDialog()->findChild<QWidget*>(QString::fromLatin1(key)), nullptr) << key;
  }
}

TEST_F(UpdatePromptTest, GoToTheUpdateOpensTheAddressOrSaysWhyNot) {
  makeConnectedShell();
  openDialogFor(windowsUpdateManifest("99.0.0"));
  click(byKey(updateDialog(), QStringLiteral("update.gui.open")));
  ASSERT_TRUE(testing_support::waitUntil([&] { return !launcher->opened().isEmpty(); }));
  EXPECT_EQ(launcher->opened(), (QList<QUrl>{QUrl(QStringLiteral("https://u.example/win.exe"))}));
  settle(30);
  EXPECT_EQ(updateDialog(), nullptr);
  EXPECT_FALSE(shell->isUpdateDialogOpen());

  // A launcher that cannot open: the dialog is gone and a danger toast says so.
  launcher->setResult(false);
  // Cleared so that the danger toast awaited below can only come from this second attempt.
  LumaverilToastHost::of(shell)->clear();
  openDialogFor(windowsUpdateManifest("99.0.0"));
  click(byKey(updateDialog(), QStringLiteral("update.gui.open")));
  // Waits for the tone and not just for a toast, since another notice may be the current one
  // first.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    LumaverilToastPill* pill = currentToastPill(shell);
    return pill != nullptr && pill->tone() == LumaverilTone::danger;
  }));
  LumaverilToastPill* pill = currentToastPill(shell);
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->message(), QStringLiteral("打开更新链接失败：无法打开更新链接"));
  EXPECT_EQ(openDialogs(), 0);
}

TEST_F(UpdatePromptTest, TheStartupCheckOpensNoSecondDialog) {
  // Set before the shell exists, because the start-up check has to meet this manifest instead of
  // the fixture's 404.
  server.setResponse(kManifestPath, tools::UpdateServerResponse::json(jsonBody(windowsUpdateManifest("99.0.0"))));
  // The start-up check shows the dialog; a manual check finding the same update adds none, and
  // neither does a start-up check run again.
  makeShell(QSize(1300, 820));
  ASSERT_TRUE(testing_support::waitUntil([&] { return updateDialog() != nullptr; }));
  settle();
  EXPECT_EQ(openDialogs(), 1);
  testing_support::runTask(shell->checkForGuiUpdateManually());
  settle();
  // The manual check does ask the server again, 1 + 1 = 2; only its second dialog is held back.
  EXPECT_EQ(manifestRequests(), 2);
  EXPECT_EQ(openDialogs(), 1);
  // Calls the showing step directly, without a check: an open dialog keeps another out whatever
  // the result holds.
  testing_support::runTask(shell->showGuiUpdateDialog(core::AppUpdateCheckResult{}));
  EXPECT_EQ(openDialogs(), 1);
  click(byKey(updateDialog(), QStringLiteral("update.gui.later")));
  ASSERT_TRUE(testing_support::waitUntil([&] { return !shell->isUpdateDialogOpen(); }));
}

TEST(UpdateDialogTextTest, PublicationTimeIsLocalWithoutFraction) {
  // Milliseconds times 1000 give microseconds, so the .123 s end up as 123000 in the last six
  // digits.
  const qint64 micros = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 123), Qt::UTC).toMSecsSinceEpoch() * 1000;
  // The integer division by 1'000'000 drops those six digits, leaving the whole second 07:08:09
  // UTC as the expected time.
  EXPECT_EQ(formatUpdatePublicationTime(micros),
            QDateTime::fromSecsSinceEpoch(micros / 1'000'000).toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
  EXPECT_FALSE(formatUpdatePublicationTime(micros).contains(u'.'));
}

}  // namespace
}  // namespace shell_test
