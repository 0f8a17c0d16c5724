/*
 * Exercises toasts from the bare pill up to the queue that shows them in a window: form, size,
 * duration, painted pixels, order of appearance, and the diagnostic events a notice records. Pill
 * tests build the widget directly, while queue tests keep the controller that a show call returns,
 * which may turn null once its toast is gone. Motion is a scoped override: with it off, closing
 * one toast shows the next within the same call; with it on, a test has to wait for the motion to
 * finish. Theme brightness, clock and diagnostics recorder are shared state too, so tests set them
 * before building the widgets or notices that read them.
 */
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/widgets/design_test_support.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/theme/lumaveril_theme.h"
#include "platform/async/clock.h"
#include "platform/testing/test_support.h"
#include "tests/support/picture_strokes.h"
#include "tests/support/recording_diagnostics.h"
#include "tests/support/stepped_animations.h"

#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

using design_test::click;
using testing_support::RecordingDiagnostics;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// The limit counts UTF-16 code units, not glyphs or pixels, so 34 wide Chinese characters still
// make a pill. A line break makes a card at any length, and an empty message stays a pill.
TEST(ToastPill, CardFormPast34Units) {
  struct Case {
    QString message;
    bool card;
  };
  const Case cases[] = {
      {QString(34, QLatin1Char('a')), false},
      {QString(35, QLatin1Char('a')), true},
      {QString(34, QChar(0x4E2D)), false},  // 34 Chinese characters
      {QString(35, QChar(0x4E2D)), true},
      {QStringLiteral("短\n消息"), true},
      {QString(), false},
      // 17 characters outside the basic plane are 34 UTF-16 units; one more is 36.
      {QString::fromUtf8("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"), false},
      {QString::fromUtf8("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    EXPECT_EQ(LumaverilToastPill::isCardMessage(c.message), c.card);
    LumaverilToastPill pill(c.message, LumaverilTone::info, QColor(Qt::blue));
    EXPECT_EQ(pill.isCard(), c.card);
    // No layout sizes a parentless pill, so it takes its hint before its geometry is read.
    pill.resize(pill.sizeHint());
    if (c.card) {
      EXPECT_DOUBLE_EQ(pill.cornerRadius(), 12);
    } else {
      // Half the height makes the ends full half circles, whereas a card keeps a fixed radius of
      // 12 however tall it grows.
      EXPECT_DOUBLE_EQ(pill.cornerRadius(), pill.pillRect().height() / 2);
    }
  }
}

TEST(ToastPill, AtMost480WideAndActionOnlyWithCallback) {
  // At 200 wide characters the text is sure to reach the width limit, so the width can be compared
  // for equality.
  const QString longText(200, QChar(0x6D88));
  LumaverilToastPill pill(longText, LumaverilTone::warning, QColor(Qt::yellow), QStringLiteral("重试"), [] {});
  const QMargins m = LumaverilToastPill::shadowMargins();
  // The size hint includes the room for the shadow on both sides; the limit of 480 applies to the
  // pill alone.
  EXPECT_EQ(pill.sizeHint().width() - m.left() - m.right(), 480);
  EXPECT_TRUE(pill.hasAction());
  // The label is given but the callback is an empty function. The label alone makes no action, and
  // no clickable area is reserved for it.
  LumaverilToastPill noCallback(QStringLiteral("已复制 3 条日志"), LumaverilTone::success, QColor(Qt::green),
                                QStringLiteral("撤销"), {});
  EXPECT_FALSE(noCallback.hasAction());
  noCallback.resize(noCallback.sizeHint());
  EXPECT_TRUE(noCallback.actionRect().isEmpty());
}

// Danger stays 4500 ms and the other tones 3200 ms. A given duration wins in both directions:
// danger with 1000 gives 1000, neutral with 8000 gives 8000.
TEST(ToastDuration, ByToneUnlessGiven) {
  struct Case {
    LumaverilTone tone;
    std::optional<int> given;
    int expected;
  };
  const Case cases[] = {
      {LumaverilTone::danger, std::nullopt, 4500},  {LumaverilTone::neutral, std::nullopt, 3200},
      {LumaverilTone::info, std::nullopt, 3200},    {LumaverilTone::success, std::nullopt, 3200},
      {LumaverilTone::warning, std::nullopt, 3200}, {LumaverilTone::danger, 1000, 1000},
      {LumaverilTone::neutral, 8000, 8000},
  };
  QWidget context;
  for (const Case& c : cases) {
    EXPECT_EQ(lumaverilToastDurationMs(c.tone, c.given), c.expected);
    LumaverilToastOptions options;
    options.tone = c.tone;
    options.durationMs = c.given;
    LumaverilSnackBar bar = buildLumaverilToastSnackBar(&context, QStringLiteral("消息"), options);
    EXPECT_EQ(bar.durationMs, c.expected);
    // This bar never reaches a host that would take over its content, so the test deletes it.
    delete bar.content;
  }
}

// A single-line toast is a stadium: near its corner, where a superellipse would still be
// filled, the circular end has already curved away.
TEST(ToastPill, SingleLineEndsAreHalfCircles) {
  LumaverilMotionOverride still(false);
  QWidget page;
  // Lets the page count as shown, and so be laid out and painted, without opening a window on the
  // screen.
  page.setAttribute(Qt::WA_DontShowOnScreen);
  page.resize(400, 120);
  page.setAutoFillBackground(true);
  page.setPalette(QPalette(Qt::white));
  auto* pill = new LumaverilToastPill(QStringLiteral("已复制 12 条日志"), LumaverilTone::success, QColor(Qt::green),
                                      {}, {}, &page);
  pill->resize(pill->sizeHint());
  page.show();
  const QImage image = design_test::imageOf(&page);
  // The pill's rect is in its own coordinates and the picture in the page's; as a direct child,
  // its position is the whole offset.
  const QRectF shape = pill->pillRect().translated(pill->pos());
  const double r = shape.height() / 2;
  // A radius above 12 keeps the half circle distinct from the fixed corner of a card.
  ASSERT_GT(r, 12);
  const QColor fill = widget_test::pixelAt(image, shape.center().x(), shape.top() + 4);
  // This point lies 0.8 r from the centre of the end circle in both directions, about 1.13 r away
  // and thus outside it. With r = 20 it is (4, 4) from the corner and 22.6 from the centre.
  const QColor corner = widget_test::pixelAt(image, shape.left() + 0.2 * r, shape.top() + 0.2 * r);
  // At mid-height the half circle reaches the left edge, so 1.5 inside it must already be filled.
  const QColor end = widget_test::pixelAt(image, shape.left() + 1.5, shape.center().y());
  const QColor white(Qt::white);
  // The wider tolerance of 24 leaves room for the toast's shadow, which can tint the white beside
  // the curve.
  EXPECT_TRUE(widget_test::near(corner, white, 24)) << corner.name().toStdString();
  EXPECT_FALSE(widget_test::near(fill, white, 6)) << fill.name().toStdString();
  EXPECT_FALSE(widget_test::near(end, white, 6)) << end.name().toStdString();
}

// Gives each test a fresh 800 × 600 window with motion off, so the effects of a show or a close
// can be checked right after the call.
class ToastHostTest : public ::testing::Test {
 protected:
  // Declared before the window so that it is in force while the window is built and still in force
  // while it is destroyed.
  LumaverilMotionOverride still{false};
  std::unique_ptr<QWidget> window = design_test::shownWindow(800, 600);
};

// A page of rows of text under a toast, as the block page's program list lies under its notices.
class RowsPage : public QWidget {
 public:
  // Both variants build the same 14 rows, so the text is the only thing that differs between their
  // pictures.
  explicit RowsPage(bool withRows) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    // The canvas colour is read once, here, so the brightness must be set before the page is
    // built.
    palette.setColor(QPalette::Window, lvTokens(this).canvas);
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 20, 40, 20);
    column->setSpacing(6);
    for (int i = 0; i < 14; ++i) {
      auto* row = new QWidget;
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(12, 4, 12, 4);
      auto* title = new LumaverilLabel(QStringLiteral("返回零位 返回零位 返回零位 返回零位 返回零位 返回零位"),
                                       lumaverilFont(14, QFont::DemiBold), LumaverilLabel::primary());
      title->setVisible(withRows);
      line->addWidget(title);
      column->addWidget(row);
    }
  }
};

// A toast over the texts of a page: only the toast reads, at rest and while it comes in. Its pill
// blurs what lies behind it (sigma 20) under its fill (D4 of its colour in the dark theme, DC in
// the light one), and that frosted glass stands at full strength from the first frame on, while
// the fill and the message fade in: inside the pill, the picture over rows of text and the one
// over the bare page differ by a haze at most, never by the strokes of the text beneath.
TEST(ToastOverContent, OnlyTheToastReadsInBothThemes) {
  LumaverilMotionOverride moving(true);
  const QString message = QStringLiteral("加载失败: 文件“trunc.arm”不是有效的 JSON（第 1 行第 106 列有误）");
  for (const LumaverilBrightness brightness : {LumaverilBrightness::dark, LumaverilBrightness::light}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    const QString theme = brightness == LumaverilBrightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
    // [scene][moment]: over rows / over the bare page; on its way in / at rest.
    QImage images[2][2];
    // One mask per moment serves both scenes: the bare pass overwrites that of the rows pass. This
    // holds because both use the same window size, message and animation steps.
    QPainterPath inside[2];
    for (const bool withRows : {true, false}) {
      // Animations advance by explicit steps rather than by elapsed time, so both scenes can be
      // pictured at the same progress.
      testing_support::SteppedAnimations animations;
      auto window = std::make_unique<RowsPage>(withRows);
      window->resize(900, 640);
      window->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      LumaverilToastOptions options;
      // Ten minutes, so that the toast cannot expire during the waits below.
      options.durationMs = 600000;
      auto toast = showDiagnosticSnackBar(window.get(), QStringLiteral("blocks.notice"), message,
                                          lumaverilToastNoticeBuilder(window.get(), message, options));
      ASSERT_TRUE(toast);
      // The diagnostic builder wraps the pill in a content widget, so it has to be searched for; a
      // plain toast's content is the pill itself.
      auto* pill = toast->content()->findChild<LumaverilToastPill*>();
      ASSERT_NE(pill, nullptr);
      // The backdrop is captured after the toast is shown. A picture taken before that would not
      // show the blur under test.
      ASSERT_TRUE(waitUntil([&] { return pill->backdropCaptureCount() > 0 && !pill->backdropPending(); })) << theme.toStdString();
      const QString scene = withRows ? QStringLiteral("rows") : QStringLiteral("bare");
      for (int moment = 0; moment < 2; ++moment) {
        // (Stepped until it is well on its way: its start may wait for the turn that shows it.)
        ASSERT_TRUE(waitUntil([&] {
          // Small steps stop the entrance soon after 0.3, while steps of 1000 carry it to its end.
          animations.step(moment == 0 ? 10 : 1000);
          return moment == 0 ? toast->motionValue() >= 0.3 : toast->motionValue() >= 1.0;
        }));
        // Guards against a step that overshot: the entering picture is only worth comparing while
        // the motion is still under way.
        ASSERT_LT(toast->motionValue(), moment == 0 ? 1.0 : 1.1);
        // The effect that draws the entrance may be taken off a little after the motion reaches 1,
        // so the resting picture waits for it.
        if (moment == 1) ASSERT_TRUE(waitUntil([&] { return toast->content()->graphicsEffect() == nullptr; }));
        testing_support::spinFor(std::chrono::milliseconds(30));
        QImage& image = images[withRows ? 0 : 1][moment];
        image = testing_support::shownOnScreen(window.get());
        // Saved before the comparison, so the pictures are there to look at when it fails, for
        // example toast_over_rows_dark_bare_rest.png.
        image.save(testing_support::artefactDir().filePath(
            QStringLiteral("toast_over_rows_%1_%2_%3.png").arg(theme, scene, moment == 0 ? QStringLiteral("entering") : QStringLiteral("rest"))));
        // The pill where it stands at this moment (lower by the rise while it comes in).
        const double lowered = moment == 0 ? (1 - toast->motionValue()) * 12 : 0;
        // The widget already stands at its resting place and only its painting is lowered, so the
        // offset is added by hand: at a motion value of 0.3 it is 0.7 × 12 = 8.4.
        const QRectF area = QRectF(pill->pillRect()).translated(QPointF(pill->mapTo(window.get(), QPoint(0, 0))) + QPointF(0, lowered));
        // Shrinking by 3 on each side leaves the blended rim out of the comparison; taking the
        // same 3 off the radius keeps the inner outline parallel to the outer one.
        inside[moment] = LumaverilToastPill::shapeFor(area.adjusted(3, 3, -3, -3), pill->cornerRadius() - 3);
      }
      toast->close();
    }
    for (int moment = 0; moment < 2; ++moment) {
      QPoint at;
      // Compares the two scenes at the same moment, within the mask only, and reports where they
      // differ most.
      const int stroke = testing_support::strokeOfDifference(images[0][moment], images[1][moment], inside[moment], &at);
      EXPECT_LE(stroke, 8) << theme.toStdString() << (moment == 0 ? " entering" : " at rest") << " at " << at.x()
                           << "," << at.y();
    }
  }
  // The theme mode is one shared instance, so it is put back to light whatever order the loop
  // above uses.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

// A toast comes in (fading and rising), and once closed leaves before the next one shows.
TEST(ToastMotion, ComesInAndLeavesBeforeTheNext) {
  LumaverilMotionOverride moving(true);
  auto window = design_test::shownWindow(800, 600);
  LumaverilShowToastOptions longer;
  longer.durationMs = 60000;
  auto first = showLumaverilToast(window.get(), QStringLiteral("GUI 日志已清空"), LumaverilTone::success, longer);
  auto second = showLumaverilToast(window.get(), QStringLiteral("已导出 12 条日志"), LumaverilTone::info, longer);
  ASSERT_TRUE(first && second);
  // No event loop turn has run since the call, so the entrance has barely begun.
  EXPECT_LT(first->motionValue(), 0.5);
  EXPECT_NE(first->content()->graphicsEffect(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return first->motionValue() >= 1.0; }));
  EXPECT_EQ(first->content()->graphicsEffect(), nullptr);  // at rest it is drawn directly

  // The content may be deleted once it has left, so it is held by a pointer that then turns null.
  QPointer<QWidget> firstContent = first->content();
  first->close(QStringLiteral("hide"));
  // The controller counts as closed at once, while its content stays visible for the exit. The
  // second toast waits for that exit, not for the closed flag.
  EXPECT_TRUE(first->isClosed());
  EXPECT_TRUE(firstContent->isVisible());  // still leaving
  EXPECT_FALSE(second->isVisible());
  ASSERT_TRUE(waitUntil([&] { return second && second->isVisible(); }));
  EXPECT_TRUE(firstContent.isNull() || !firstContent->isVisible());
  second->close();
}

TEST_F(ToastHostTest, ShowsOneAtATimeAtTheBottomCentre) {
  LumaverilShowToastOptions longer;
  longer.durationMs = 60000;
  auto first = showLumaverilToast(window.get(), QStringLiteral("GUI 日志已清空"), LumaverilTone::success, longer);
  auto second = showLumaverilToast(window.get(), QStringLiteral("已导出 12 条日志"), LumaverilTone::info, longer);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(second->isVisible());
  QWidget* content = first->content();
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->isVisible());
  // The content includes the shadow margins, so the visible pill is taken from its rect and moved
  // by the content's position in the window.
  const QRect pill = static_cast<LumaverilToastPill*>(content)->pillRect().toAlignedRect().translated(content->pos());
  EXPECT_NEAR(pill.center().x(), 400, 1);
  // QRect::bottom() is one less than the real lower edge, hence the + 1: the pill ends 16 above
  // the window's bottom, at 584.
  EXPECT_NEAR(pill.bottom() + 1, 600 - 16, 1);

  // With motion off, the current toast leaves and the next one shows before this call returns.
  LumaverilToastHost::of(window.get())->hideCurrent();
  EXPECT_TRUE(first.isNull() || first->isClosed());
  EXPECT_TRUE(second->isVisible());
  LumaverilToastHost::of(window.get())->clear();
  EXPECT_TRUE(second.isNull() || second->closeReason() == QStringLiteral("remove"));
}

// A notice that waits behind another is asked whether it still holds when its turn comes (not
// when it was queued): one that no longer does goes unseen, and the one after it follows.
TEST_F(ToastHostTest, AQueuedNoticeThatNoLongerHoldsIsDroppedWhenItsTurnComes) {
  LumaverilToastHost* host = LumaverilToastHost::of(window.get());
  // Goes to the host directly, with the full toast options, because the stillTrue check is set
  // there. A null check means the notice is shown without being asked.
  const auto queue = [&](const QString& message, std::function<bool()> stillTrue) {
    LumaverilToastOptions options;
    options.tone = LumaverilTone::danger;
    options.durationMs = 60000;
    options.stillTrue = std::move(stillTrue);
    return host->show(buildLumaverilToastSnackBar(window.get(), message, options));
  };
  bool armMoving = true;
  int asked = 0;
  auto first = queue(QStringLiteral("目标位姿不可达"), nullptr);
  auto outdated = queue(QStringLiteral("机械臂可能仍在运动"), [&] {
    ++asked;
    return armMoving;
  });
  auto kept = queue(QStringLiteral("机械臂可能仍在运动"), [&] { return true; });
  ASSERT_TRUE(first && outdated && kept);
  EXPECT_EQ(asked, 0) << "asked before its turn";
  bool outdatedSeen = false;
  QObject::connect(outdated, &LumaverilSnackBarController::becameVisible, [&] { outdatedSeen = true; });
  // Taken before the notice is dropped, since its controller may be gone afterwards.
  auto outdatedClosed = outdated->closed();

  armMoving = false;
  // One call does it all: the first toast goes, the second is asked once, answers false and closes
  // with "remove", and the third shows.
  host->hideCurrent();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(outdatedSeen);
  EXPECT_EQ(runTask(std::move(outdatedClosed)), QStringLiteral("remove"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->isVisible());
  EXPECT_EQ(host->current(), kept.data());
  EXPECT_EQ(host->queuedCount(), 0);

  // Still true at its turn: shown as before.
  armMoving = true;
  auto holds = queue(QStringLiteral("机械臂可能仍在运动"), [&] { return armMoving; });
  host->hideCurrent();
  ASSERT_TRUE(holds);
  EXPECT_TRUE(holds->isVisible());
  host->clear();
}

TEST_F(ToastHostTest, ClosesByItselfWhenItsDurationEnds) {
  LumaverilShowToastOptions options;
  options.durationMs = 15;  // shortened for the test
  auto toast = showLumaverilToast(window.get(), QStringLiteral("复制失败：剪贴板不可用"), LumaverilTone::danger, options);
  ASSERT_TRUE(toast);
  // The task ends with the reason for the close; "timeout" sets an expired toast apart from one
  // closed by its action or by the host.
  EXPECT_EQ(runTask(toast->closed()), QStringLiteral("timeout"));
}

TEST_F(ToastHostTest, ActionRunsItsCallbackAndCloses) {
  int runs = 0;
  LumaverilShowToastOptions options;
  options.actionLabel = QStringLiteral("重试");
  options.onAction = [&] { ++runs; };
  options.durationMs = 60000;
  auto toast = showLumaverilToast(window.get(), QStringLiteral("导出失败：磁盘已满"), LumaverilTone::danger, options);
  ASSERT_TRUE(toast);
  auto* pill = static_cast<LumaverilToastPill*>(toast->content());
  ASSERT_TRUE(pill->hasAction());
  // The click closes the toast, so the task that yields the reason is fetched first.
  auto closed = toast->closed();
  click(pill, pill->actionRect().center().toPoint());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(runTask(std::move(closed)), QStringLiteral("action"));
}

TEST_F(ToastHostTest, OpenDialogStaysAboveANewToast) {
  LumaverilMotionOverride still(false);
  auto dialog = showLumaverilDialog<bool>(window.get(), [](LumaverilDialogRoute&) { return new QWidget(); });
  auto* overlay = window->findChild<LumaverilDialogOverlay*>();
  ASSERT_NE(overlay, nullptr);
  LumaverilShowToastOptions longer;
  longer.durationMs = 60000;
  auto toast = showLumaverilToast(window.get(), QStringLiteral("已保存"), LumaverilTone::success, longer);
  ASSERT_TRUE(toast);
  // Qt keeps sibling widgets in stacking order, the later ones on top, so a lower index means the
  // toast lies beneath the overlay even though it was shown later.
  const QObjectList stack = window->children();
  EXPECT_LT(stack.indexOf(toast->content()), stack.indexOf(overlay));
  // A click near the overlay's corner falls outside the dialog and dismisses it, which ends the
  // task without a value.
  design_test::click(overlay, QPoint(2, 2));
  EXPECT_FALSE(runTask(std::move(dialog)).has_value());
  toast->close();
}

TEST_F(ToastHostTest, DiagnosticNoticeRecordsVisibleAndClosed) {
  // A clock that stands still makes the time part of the notice id predictable and gives both
  // notices the same one.
  platform::ManualClock clock(1'700'000'000'000'000);
  platform::ScopedClockOverride useClock(clock);
  RecordingDiagnostics::Installed recorder;

  LumaverilToastOptions options;
  options.tone = LumaverilTone::success;
  options.durationMs = 60000;
  auto first = showDiagnosticSnackBar(window.get(), QStringLiteral("logs.notice"), QStringLiteral("GUI 日志已清空"),
                                      lumaverilToastNoticeBuilder(window.get(), QStringLiteral("GUI 日志已清空"), options));
  auto second = showDiagnosticSnackBar(window.get(), QStringLiteral("logs.notice"), QStringLiteral("已复制 2 条日志"),
                                       lumaverilToastNoticeBuilder(window.get(), QStringLiteral("已复制 2 条日志"), options));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(recorder->events.size(), 1u);  // the second waits for the first
  const auto& visible = recorder->events[0];
  EXPECT_EQ(visible.kind, QStringLiteral("snackbar_visible"));
  const std::string noticeId = visible.data["notice_id"].get<std::string>();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test;
  // what follows the dash is left open.
  EXPECT_EQ(noticeId.rfind("1700000000000000-", 0), 0u);
  EXPECT_EQ(visible.data["control_family"], "logs.notice.dismiss");
  EXPECT_EQ(visible.data["control_id"], "logs.notice." + noticeId + ".dismiss");
  EXPECT_EQ(visible.data["message"], "GUI 日志已清空");
  // The keys must keep the order in which they were written. Sorted by name, message would come
  // before notice_id.
  const std::vector<std::string> keys = {"control_family", "control_id", "notice_id", "message"};
  std::vector<std::string> order;
  for (auto it = visible.data.begin(); it != visible.data.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, keys);

  // The content carries the control id as its key.
  auto* content = qobject_cast<DiagnosticSnackBarContent*>(first->content());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->controlId(), QString::fromStdString("logs.notice." + noticeId + ".dismiss"));
  // The control id is also the object name, by which findChild looks a widget up.
  EXPECT_NE(window->findChild<QWidget*>(content->controlId()), nullptr);

  // The recorder closes meanwhile: the close event still goes to it.
  runTask(recorder->close());
  EXPECT_EQ(core::GuiDiagnostics::current(), nullptr);
  // This close records two events in a row: the end of the first notice, then the appearance of
  // the second. Both reach the recorder although it is no longer the current one.
  first->close(QStringLiteral("dismiss"));
  ASSERT_EQ(recorder->events.size(), 3u);
  EXPECT_EQ(recorder->events[1].kind, QStringLiteral("snackbar_closed"));
  EXPECT_EQ(recorder->events[1].data["reason"], "dismiss");
  EXPECT_EQ(recorder->events[1].data["notice_id"], noticeId);
  // The second notice became visible; same microsecond, different id through the counter.
  EXPECT_EQ(recorder->events[2].kind, QStringLiteral("snackbar_visible"));
  EXPECT_NE(recorder->events[2].data["notice_id"], noticeId);
  second->close(QStringLiteral("hide"));
}

TEST_F(ToastHostTest, DiagnosticNoticeWithoutRecorderRecordsNothingAndStillShows) {
  // The current recorder is global, so the test first makes sure that none is installed.
  ASSERT_EQ(core::GuiDiagnostics::current(), nullptr);
  auto notice = showDiagnosticSnackBar(window.get(), QStringLiteral("shell.notice"), QStringLiteral("断开失败"),
                                       lumaverilToastNoticeBuilder(window.get(), QStringLiteral("断开失败")));
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->isVisible());
  notice->close(QStringLiteral("hide"));
}

}  // namespace
