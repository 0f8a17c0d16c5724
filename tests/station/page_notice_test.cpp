// A page's notice over its content in the real shell, as an operator sees it: the block page's
// load failure over its program's rows. Only the toast reads: the pill blurs what lies behind it
// under its fill, so that no row title shows through its message. Pictures of both themes are
// saved in the test output folder ("page-notice"); under a real X server (platform xcb) they are
// the screen's.

#include "core/models/block_program.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/providers/app_shell_providers.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/support/picture_strokes.h"
#include "tests/support/stepped_animations.h"

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QImage>
#include <QPainterPath>

#include <algorithm>
#include <vector>

namespace shell_test {
namespace {

using testing_support::waitUntil;

class PageNoticeTest : public ShellTest {
 protected:
  std::vector<platform::Override> overrides() override {
    std::vector<platform::Override> o = ShellTest::overrides();
    o.push_back(core::openFileDialogProvider.overrideWithValue(std::shared_ptr<platform::OpenFileDialog>(openDialog)));
    return o;
  }
  std::shared_ptr<platform::ScriptedOpenFileDialog> openDialog = std::make_shared<platform::ScriptedOpenFileDialog>();
};

// A program of many "返回零位" blocks: its rows fill the page where the notice comes.
core::Program rowsProgram() {
  std::vector<core::Block> blocks;
  for (int i = 0; i < 14; ++i) blocks.emplace_back(QString::number(i + 1), core::BlockType::backToZero);
  return core::Program(QStringLiteral("rows"), QStringLiteral("归零巡检"), QStringLiteral("me"), std::nullopt, blocks);
}

TEST_F(PageNoticeTest, ALoadFailureOverTheProgramRowsReadsAloneInBothThemes) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("page-notice"));
  dir.cd(QStringLiteral("page-notice"));
  const QString truncated = supportFolder.filePath(QStringLiteral("trunc.arm"));
  {
    QFile file(truncated);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const std::string whole = rowsProgram().serializeUtf8();
    file.write(QByteArray::fromStdString(whole.substr(0, whole.size() / 2)));
  }
  LumaverilMotionOverride moving(true);  // as the application runs: toasts come in and go
  makeShell(QSize(1280, 820));
  connectFakeArm(core::ArmSlot::left, QStringLiteral("SIMARM0001"), QStringLiteral("left_arm"));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::apps)));
  ASSERT_TRUE(waitUntil([&] { return shell->currentTab() == ControlAppTab::apps; }));
  for (const core::AppThemeMode mode : {core::AppThemeMode::dark, core::AppThemeMode::light}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    settle();
    const QString theme = mode == core::AppThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    QImage images[2][2];  // [over rows, over the empty page][entering, at rest]
    QPainterPath inside[2];
    for (const bool withRows : {true, false}) {
      const core::Program program =
          withRows ? rowsProgram() : core::Program(QStringLiteral("empty"), QStringLiteral("空"), QStringLiteral("me"));
      QPointer<BlockProgrammingScreen> page = new BlockProgrammingScreen(container(), program);
      shell->navigator()->push(page);
      ASSERT_TRUE(waitUntil([&] { return page && PageNavigator::isRouteCurrent(page) && page->isVisible(); }));
      settle();
      testing_support::SteppedAnimations animations;  // the notice's entrance moves when the test says
      openDialog->answer(truncated);
      click(byKey(page, QStringLiteral("blocks.open")));
      QPointer<LumaverilSnackBarController> bar;
      QPointer<LumaverilToastPill> pill;
      ASSERT_TRUE(waitUntil([&] {
        bar = LumaverilToastHost::of(shell)->current();
        pill = currentToastPill(shell);
        return bar && !bar->isClosed() && pill && pill->message().startsWith(QStringLiteral("加载失败: ")) &&
               pill->backdropCaptureCount() > 0 && !pill->backdropPending();
      }, std::chrono::seconds(30))) << (pill ? pill->message().toStdString() : std::string("no notice"));
      // The page's notices stay 2 s: this one stays while its pictures are taken (a busy machine
      // takes longer than that).
      for (QTimer* timer : bar->findChildren<QTimer*>()) timer->stop();
      const QString scene = withRows ? QStringLiteral("rows") : QStringLiteral("empty");
      // On its way in, and at rest.
      for (int moment = 0; moment < 2; ++moment) {
        ASSERT_TRUE(bar && pill);
        // (Stepped until it is well on its way: its start may wait for the turn that shows it.)
        ASSERT_TRUE(waitUntil([&] {
          animations.step(moment == 0 ? 10 : 1000);
          return moment == 0 ? bar->motionValue() >= 0.3 : bar->motionValue() >= 1.0;
        }));
        ASSERT_LT(bar->motionValue(), moment == 0 ? 1.0 : 1.1);
        if (moment == 1) ASSERT_TRUE(waitUntil([&] { return bar->content()->graphicsEffect() == nullptr; }));
        testing_support::spinFor(std::chrono::milliseconds(50));
        QImage& image = images[withRows ? 0 : 1][moment];
        image = testing_support::shownOnScreen(shell);
        image.save(dir.filePath(QStringLiteral("blocks-load-failure-%1-%2-%3.png")
                                    .arg(theme, scene, moment == 0 ? QStringLiteral("entering") : QStringLiteral("rest"))));
        const double lowered = moment == 0 ? (1 - bar->motionValue()) * 12 : 0;
        const QRectF area =
            QRectF(pill->pillRect()).translated(QPointF(pill->mapTo(shell, QPoint(0, 0))) + QPointF(0, lowered));
        inside[moment] = LumaverilToastPill::shapeFor(area.adjusted(3, 3, -3, -3), pill->cornerRadius() - 3);
      }
      // Gone (its exit too) before the next one comes.
      LumaverilToastHost::of(shell)->clear();
      ASSERT_TRUE(waitUntil([&] {
        animations.step(50);
        return LumaverilToastHost::of(shell)->current() == nullptr;
      }));
      shell->navigator()->pop();
      settle();
    }
    for (int moment = 0; moment < 2; ++moment) {
      QPoint at;
      const int stroke = testing_support::strokeOfDifference(images[0][moment], images[1][moment], inside[moment], &at);
      EXPECT_LE(stroke, 8) << theme.toStdString() << (moment == 0 ? " entering" : " at rest") << " at " << at.x()
                           << "," << at.y();
    }
  }
}

}  // namespace
}  // namespace shell_test
