/*
 * Checks the Lumaveril dialogs by driving real widgets: a test opens a dialog in a host window,
 * clicks or sends keys, then runs the returned task to read the answer. The dialog exists as soon
 * as the show call returns, so a test can find its overlay and buttons before it runs the task. A
 * button answers through the route its builder received, while the barrier, Escape or the
 * destruction of the window ends the task with an empty optional. The preflight tests share that
 * window and also record the shell commands written. The remaining tests build frames, buttons and
 * the viewport directly and compare their colours, sizes and geometry.
 */
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/shell/operation_preflight_dialog.h"
#include "core/widgets/design_test_support.h"
#include "core/theme/lumaveril_theme.h"
#include "platform/testing/test_support.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>

using design_test::byKey;
using design_test::click;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// A confirmation dialog: "取消" answers false, "清空" answers true.
QWidget* confirmFrame(LumaverilDialogRoute& route) {
  // The button callbacks keep a reference to the route, so the route must stay alive for as long
  // as either button can be pressed.
  LumaverilDialogFrameOptions o;
  o.title = QStringLiteral("清空 GUI 日志？");
  o.body = lumaverilDialogMessage(QStringLiteral("这会清除当前 GUI 的本地日志记录，已导出的文件不受影响。"));
  LumaverilDialogButtonKeyOptions cancel, confirm;
  cancel.key = QStringLiteral("logs.clear.cancel");
  confirm.key = QStringLiteral("logs.clear.confirm");
  o.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
               LumaverilDialogButton::danger(QStringLiteral("清空"), [&route] { route.close(true); }, confirm)};
  o.maxWidth = 400;
  o.key = QStringLiteral("logs.clear.dialog");
  return new LumaverilDialogFrame(o);
}

// Gives null once no overlay is left in the window's object tree, which the tests use to see that
// a closed dialog has really been removed.
LumaverilDialogOverlay* overlayOf(QWidget* window) { return window->findChild<LumaverilDialogOverlay*>(); }

class DialogTest : public ::testing::Test {
 protected:
  // Declared before the window, so motion is already off while the window is built and stays off
  // until the window is destroyed.
  LumaverilMotionOverride still{false};
  std::unique_ptr<QWidget> window = design_test::shownWindow();
};

// Cancel is a real answer here: it yields an optional holding false, unlike a dismissal, which
// yields an empty one.
TEST_F(DialogTest, EachButtonAnswersItsValue) {
  struct Case {
    const char* key;
    bool answer;
  };
  for (const Case& c : {Case{"logs.clear.cancel", false}, Case{"logs.clear.confirm", true}}) {
    SCOPED_TRACE(c.key);
    // The task is only held at this point. It is run after the click, so runTask finds a dialog
    // that has already been told its answer.
    auto task = showLumaverilDialog<bool>(window.get(), confirmFrame);
    auto* button = byKey<LumaverilDialogButton>(window.get(), QString::fromLatin1(c.key));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    click(button);
    const std::optional<bool> answer = runTask(std::move(task));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
    // Both turns use the same keys in the same window, so the old overlay has to be gone before
    // the next turn, or byKey could return a button of the closed dialog.
    EXPECT_TRUE(waitUntil([&] { return overlayOf(window.get()) == nullptr; }));
  }
}

// Dismissing must leave the optional empty rather than false, so that a caller can tell it from
// the cancel button.
TEST_F(DialogTest, BarrierAndEscapeAnswerNothing) {
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape);
    auto task = showLumaverilDialog<bool>(window.get(), confirmFrame);
    LumaverilDialogOverlay* overlay = overlayOf(window.get());
    ASSERT_NE(overlay, nullptr);
    // A click inside the frame but not on a button does not dismiss.
    QWidget* frame = byKey(window.get(), QStringLiteral("logs.clear.dialog"));
    ASSERT_NE(frame, nullptr);
    click(overlay, frame->geometry().topLeft() + QPoint(30, 30));
    EXPECT_FALSE(overlay->isClosing());
    if (escape) {
      QTest::keyClick(overlay, Qt::Key_Escape);
    } else {
      // The viewport keeps its content at least 24 from the sides and 16 from the top, so a point
      // at (5, 5) lands on the barrier whatever the frame's size.
      click(overlay, QPoint(5, 5));
    }
    EXPECT_FALSE(runTask(std::move(task)).has_value());
  }
}

TEST_F(DialogTest, NonDismissibleDialogIgnoresBarrierAndEscape) {
  LumaverilDialogOptions options;
  // This one flag switches off both ways of dismissing, the click on the barrier and the Escape
  // key.
  options.barrierDismissible = false;
  auto task = showLumaverilDialog<bool>(window.get(), confirmFrame, options);
  LumaverilDialogOverlay* overlay = overlayOf(window.get());
  ASSERT_NE(overlay, nullptr);
  click(overlay, QPoint(5, 5));
  QTest::keyClick(overlay, Qt::Key_Escape);
  // Lets the event loop run for a moment, so that a close which was merely queued by the click or
  // the key would show up in the next check.
  testing_support::spinFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(overlay->isClosing());
  // Ignoring dismissal must not lock the dialog: its own buttons still close it and deliver their
  // value.
  click(byKey(window.get(), QStringLiteral("logs.clear.confirm")));
  EXPECT_EQ(runTask(std::move(task)), std::optional<bool>(true));
}

TEST_F(DialogTest, TabStaysInsideTheDialog) {
  // A visible button in the same window but outside the dialog, giving Tab somewhere wrong to go
  // if the dialog did not hold the focus.
  auto* behind = LumaverilDialogButton::primary(QStringLiteral("背后"), [] {}, {}, window.get());
  behind->show();
  auto task = showLumaverilDialog<bool>(window.get(), confirmFrame);
  LumaverilDialogOverlay* overlay = overlayOf(window.get());
  ASSERT_NE(overlay, nullptr);
  auto* cancel = byKey<LumaverilDialogButton>(window.get(), QStringLiteral("logs.clear.cancel"));
  auto* confirm = byKey<LumaverilDialogButton>(window.get(), QStringLiteral("logs.clear.confirm"));
  // Qt reports hasFocus only for a widget in the active window, so the window is activated before
  // the focus is set and checked.
  QApplication::setActiveWindow(window.get());
  cancel->setFocus();
  ASSERT_TRUE(cancel->hasFocus());
  // Four presses are twice the number of buttons in the dialog, enough to run past the last one
  // and come round again.
  for (int i = 0; i < 4; ++i) {
    // Each key goes to the widget that holds the focus at that moment, as real typing would, so
    // the walk continues from wherever the previous Tab led.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_FALSE(behind->hasFocus());
    EXPECT_TRUE(cancel->hasFocus() || confirm->hasFocus()) << QApplication::focusWidget()->metaObject()->className();
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);  // reaches the barrier layer
  EXPECT_FALSE(runTask(std::move(task)).has_value());
}

TEST_F(DialogTest, ClosingWindowAnswersNothing) {
  auto task = showLumaverilDialog<bool>(window.get(), confirmFrame);
  // Destroys the window together with the overlay inside it while the task is still pending. The
  // task must then finish with no answer instead of waiting for a button that no longer exists.
  window.reset();
  EXPECT_FALSE(runTask(std::move(task)).has_value());
}

TEST_F(DialogTest, AnimatedDialogOpensAndClosesThroughItsTransition) {
  // Overrides the fixture's setting for this test alone, since the states between open and closed
  // exist only while motion is on.
  LumaverilMotionOverride moving(true);
  auto task = showLumaverilDialog<QString>(window.get(), [](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilDialogFrameOptions o;
    o.title = QStringLiteral("标题");
    LumaverilDialogButtonPrimaryOptions ok;
    ok.key = QStringLiteral("test.ok");
    ok.autofocus = true;
    o.actions = {LumaverilDialogButton::primary(QStringLiteral("确定"), [&route] { route.close(QStringLiteral("normal")); }, ok)};
    return new LumaverilDialogFrame(o);
  });
  LumaverilDialogOverlay* overlay = overlayOf(window.get());
  ASSERT_NE(overlay, nullptr);
  // While it fades in, the frame's shadow is drawn inside the faded viewport, so it fades too.
  auto* frame = overlay->findChild<LumaverilDialogFrame*>();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(overlay->isTransitionDrawn());
  ASSERT_NE(frame->shadowHost(), nullptr);
  EXPECT_TRUE(frame->shadowHost() == overlay->dialogViewport() || overlay->dialogViewport()->isAncestorOf(frame->shadowHost()));
  // The fade has to finish first: from a value of 1.0 on, the overlay is no longer drawn through
  // its transition, and closing starts from the fully open state.
  ASSERT_TRUE(waitUntil([&] { return overlay->transitionValue() >= 1.0; }));
  EXPECT_FALSE(overlay->isTransitionDrawn());
  auto* ok = byKey<LumaverilDialogButton>(window.get(), QStringLiteral("test.ok"));
  ASSERT_NE(ok, nullptr);
  // Autofocus can be seen only if the platform made the window active, so an inactive window is
  // accepted as well.
  EXPECT_TRUE(ok->hasFocus() || !window->isActiveWindow());
  // A QPointer turns null when its object is deleted. The raw overlay pointer is used only up to
  // the checks right after the key press; once the task has run, only this one is read.
  QPointer<LumaverilDialogOverlay> gone = overlay;
  QTest::keyClick(ok, Qt::Key_Return);
  EXPECT_TRUE(overlay->isClosing());
  EXPECT_GT(overlay->transitionValue(), 0.0);  // fading out, not gone at once
  EXPECT_EQ(runTask(std::move(task)), std::optional<QString>(QStringLiteral("normal")));
  // The answer and the removal of the overlay are waited for separately, because the answer may
  // arrive before the fade-out has ended.
  EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }));
}

TEST_F(DialogTest, BarrierColourFollowsTheCallersTheme) {
  for (const LumaverilBrightness b : {LumaverilBrightness::dark, LumaverilBrightness::light}) {
    // Set on the window before the dialog opens, because the barrier takes its colour from the
    // theme of the widget that opened it.
    setLumaverilBrightnessOverride(window.get(), b);
    auto task = showLumaverilDialog<bool>(window.get(), confirmFrame);
    LumaverilDialogOverlay* overlay = overlayOf(window.get());
    ASSERT_NE(overlay, nullptr);
    // The values are in Qt's ARGB order, with the opacity in the top byte: 0x85 is 133 of 255,
    // about 52 percent, for dark, and 0x3D is 61 of 255, about 24 percent, for light.
    EXPECT_EQ(overlay->barrierColor().rgba(), b == LumaverilBrightness::dark ? 0x85000000u : 0x3D141517u);
    click(overlay, QPoint(3, 3));
    EXPECT_FALSE(runTask(std::move(task)).has_value());
  }
}

TEST(DialogFrameTest, FooterDividersAndBodyPadding) {
  struct Case {
    bool actions;
    bool dividers;
    bool footer;
    int dividerCount;
    int bottomPadding;
  };
  // A footer exists exactly when there are actions. Asking for dividers gives one, and a footer
  // adds the second, but a footer alone gives none. The bottom padding is 22 without a footer and
  // shrinks to 18 with one, or to 16 when dividers are drawn too.
  const Case cases[] = {
      {false, false, false, 0, 22},
      {false, true, false, 1, 22},
      {true, false, true, 0, 18},
      {true, true, true, 2, 16},
  };
  for (const Case& c : cases) {
    // Turns the two flags into the row's index, so a failure names its case: actions without
    // dividers is 1 * 2 + 0 = 2.
    SCOPED_TRACE(c.actions * 2 + c.dividers);
    LumaverilDialogFrameOptions o;
    o.title = QStringLiteral("标题");
    o.dividers = c.dividers;
    if (c.actions) o.actions = {LumaverilDialogButton::primary(QStringLiteral("知道了"), [] {})};
    LumaverilDialogFrame frame(o);
    EXPECT_EQ(frame.hasFooter(), c.footer);
    EXPECT_EQ(frame.dividerCount(), c.dividerCount);
    EXPECT_EQ(frame.bodyBottomPadding(), c.bottomPadding);
  }
}

// A body that can already scroll is used as the frame's scroll area itself, which avoids one
// scroll view inside another. A plain widget is put into a scroll area made by the frame.
TEST(DialogFrameTest, ScrollingBodyIsNotWrappedAgainAndLeadingReplacesBadge) {
  auto* scroll = new QScrollArea();
  LumaverilDialogFrameOptions o;
  o.title = QStringLiteral("标题");
  o.body = scroll;
  o.tone = LumaverilTone::info;
  o.showToneIcon = true;
  LumaverilDialogFrame framed(o);
  EXPECT_EQ(framed.bodyScrollArea(), scroll);
  EXPECT_TRUE(framed.hasToneBadge());

  LumaverilDialogFrameOptions withLeading;
  withLeading.title = QStringLiteral("标题");
  withLeading.showToneIcon = true;
  // The tone icon is requested as well, so this shows that a leading widget wins over the badge.
  withLeading.leading = new QWidget();
  withLeading.body = new QWidget();
  LumaverilDialogFrame leading(withLeading);
  EXPECT_FALSE(leading.hasToneBadge());
  EXPECT_NE(leading.bodyScrollArea(), nullptr);
  EXPECT_NE(leading.bodyScrollArea(), static_cast<QAbstractScrollArea*>(nullptr));
  // The options still hold the body pointer after the frame was built, so it can be compared with
  // the widget inside the scroll area.
  EXPECT_EQ(qobject_cast<QScrollArea*>(leading.bodyScrollArea())->widget(), withLeading.body);
}

TEST(DialogFrameTest, MaxHeightMakesTheBodyScroll) {
  QString longText;
  for (int i = 0; i < 60; ++i) longText += QStringLiteral("第%1行说明文字。\n").arg(i);
  LumaverilDialogFrameOptions o;
  o.title = QStringLiteral("很长的内容");
  o.body = lumaverilDialogMessage(longText);
  // Far less than sixty lines of text need, so the frame must stop growing at the limit and let
  // the body take up the shortage.
  o.maxHeight = 300;
  o.actions = {LumaverilDialogButton::primary(QStringLiteral("知道了"), [] {})};
  LumaverilDialogFrame frame(o);
  EXPECT_LE(frame.heightForWidth(420), 300);
  frame.resize(420, frame.heightForWidth(420));
  frame.show();
  // The scroll range is known only after the shown frame has been laid out, hence the wait. A
  // maximum above zero means the text is taller than its visible part.
  EXPECT_TRUE(waitUntil([&] { return frame.bodyScrollArea()->verticalScrollBar()->maximum() > 0; }));
}

TEST(DialogButtonTest, VariantColoursAndDisabledState) {
  LumaverilMotionOverride still(false);
  QWidget host;
  // The buttons are children of the host and take their theme from it, so the expected colours
  // come from the dark token set.
  setLumaverilBrightnessOverride(&host, LumaverilBrightness::dark);
  const LumaverilThemeTokens& t = LumaverilThemeTokens::dark();
  struct Case {
    LumaverilDialogButton* button;
    QColor fg;
    QColor bg;
  };
  auto noop = [] {};
  // The last two rows pass a null callback, which disables the button. Both then have the same
  // muted text on the inset fill, so the variant no longer shows.
  const Case cases[] = {
      {LumaverilDialogButton::primary(QStringLiteral("确定"), noop, {}, &host), t.onActionFill, t.actionFill},
      {LumaverilDialogButton::outlined(QStringLiteral("确定"), noop, {}, &host), t.textPrimary, Qt::transparent},
      {LumaverilDialogButton::ghost(QStringLiteral("取消"), noop, {}, &host), t.textSecondary, Qt::transparent},
      {LumaverilDialogButton::accentText(QStringLiteral("详情"), noop, {}, &host), t.accent, Qt::transparent},
      {LumaverilDialogButton::danger(QStringLiteral("清空"), noop, {}, &host), QColor::fromRgba(0xFF141517), t.danger},
      {LumaverilDialogButton::primary(QStringLiteral("升级进行中…"), nullptr, {}, &host), t.textMuted, t.inset},
      {LumaverilDialogButton::danger(QStringLiteral("清空"), nullptr, {}, &host), t.textMuted, t.inset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button->label().toStdString());
    EXPECT_EQ(c.button->foregroundColor(), c.fg);
    EXPECT_EQ(c.button->backgroundColor(), c.bg);
    EXPECT_GE(c.button->sizeHint().height(), 36);
  }
  // Compact lowers the minimum height from 36 to 30, and the result must stay below 36 to differ
  // from the normal size.
  LumaverilDialogButtonPrimaryOptions compact;
  compact.compact = true;
  auto* small = LumaverilDialogButton::primary(QStringLiteral("确定"), noop, compact, &host);
  EXPECT_GE(small->sizeHint().height(), 30);
  EXPECT_LT(small->sizeHint().height(), 36);
}

TEST(DialogButtonTest, PressScalesOnlyWhenEnabled) {
  // With motion off the scale jumps straight to its target, so it can be read right after the
  // press without waiting.
  LumaverilMotionOverride still(false);
  auto window = design_test::shownWindow(300, 200);
  int presses = 0;
  auto* enabled = LumaverilDialogButton::primary(QStringLiteral("确定"), [&] { ++presses; }, {}, window.get());
  auto* disabled = LumaverilDialogButton::primary(QStringLiteral("确定"), nullptr, {}, window.get());
  enabled->move(10, 10);
  disabled->move(10, 80);
  enabled->show();
  disabled->show();
  EXPECT_FALSE(disabled->isEnabled());

  // Press and release are sent separately, because the reduced scale is visible only while the
  // mouse button is held down.
  QTest::mousePress(enabled, Qt::LeftButton, {}, enabled->rect().center());
  EXPECT_DOUBLE_EQ(enabled->currentScale(), 0.968);
  QTest::mouseRelease(enabled, Qt::LeftButton, {}, enabled->rect().center());
  EXPECT_DOUBLE_EQ(enabled->currentScale(), 1.0);
  EXPECT_EQ(presses, 1);

  // A button without a callback must not react at all, so its scale stays at 1.0 even during the
  // press.
  QTest::mousePress(disabled, Qt::LeftButton, {}, disabled->rect().center());
  EXPECT_DOUBLE_EQ(disabled->currentScale(), 1.0);
  QTest::mouseRelease(disabled, Qt::LeftButton, {}, disabled->rect().center());
}

// ---------------------------------------------------------------------------------------------

class PreflightTest : public DialogTest {
 protected:
  // Collects the commands in the order they are written. Each test gets a new fixture and so
  // starts with an empty list.
  std::vector<AppShellCommand> written;
  // The returned function keeps a pointer to the fixture and appends to its list, so the commands
  // can still be checked after the dialog has closed.
  AppShellCommandWriter writer() {
    return [this](AppShellCommand c) { written.push_back(c); };
  }
  static OperationPreflightBlocker blocker(std::optional<OperationPreflightAction> action) {
    return {QStringLiteral("暂时不能开始固件升级"), QStringLiteral("当前 GUI 仍与机械臂保持连接。"),
            QStringLiteral("建议先安全断开连接，再执行固件升级。"), action};
  }
  // Returns the buttons from left to right as seen on screen. findChildren follows the object
  // tree, not the layout, so they are sorted by their x position, mapped to the window to stay
  // comparable under different parents.
  QList<LumaverilDialogButton*> buttons() {
    auto list = window->findChildren<LumaverilDialogButton*>();
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) {
      return a->mapTo(a->window(), QPoint()).x() < b->mapTo(b->window(), QPoint()).x();
    });
    return list;
  }
};

TEST_F(PreflightTest, WithoutActionOnlyGotItAndNoCommand) {
  auto task = showOperationPreflightDialog(window.get(), writer(), blocker(std::nullopt));
  const auto list = buttons();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0]->label(), QStringLiteral("知道了"));
  EXPECT_EQ(list[0]->variant(), LumaverilDialogButton::Variant::primary);
  click(list[0]);
  runTask(std::move(task));
  EXPECT_TRUE(written.empty());
}

TEST_F(PreflightTest, ActionButtonWritesItsCommandAndCloses) {
  struct Case {
    OperationPreflightAction action;
    QString label;
    AppShellCommand command;
  };
  const Case cases[] = {
      {OperationPreflightAction::disconnectRobot, QStringLiteral("先断开"), AppShellCommand::disconnectRobot},
      {OperationPreflightAction::goConnectionPage, QStringLiteral("去连接页"), AppShellCommand::goConnectionPage},
  };
  for (const Case& c : cases) {
    // Without this the second turn would count the first turn's command too, and the size check
    // below would see two.
    written.clear();
    auto task = showOperationPreflightDialog(window.get(), writer(), blocker(c.action));
    const auto list = buttons();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0]->label(), c.label);  // left of "知道了"
    EXPECT_EQ(list[0]->variant(), LumaverilDialogButton::Variant::ghost);
    EXPECT_EQ(list[1]->label(), QStringLiteral("知道了"));
    click(list[0]);
    runTask(std::move(task));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], c.command);
    // buttons() searches the whole window, so an overlay left over from this turn would add its
    // two buttons to the two expected in the next.
    EXPECT_TRUE(waitUntil([&] { return overlayOf(window.get()) == nullptr; }));
  }
}

TEST_F(PreflightTest, BarrierWritesNoCommand) {
  // An action is offered here, so an empty list at the end shows that dismissing does not trigger
  // it.
  auto task = showOperationPreflightDialog(window.get(), writer(), blocker(OperationPreflightAction::goConnectionPage));
  click(overlayOf(window.get()), QPoint(4, 4));
  runTask(std::move(task));
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(core::debugName(OperationPreflightAction::goConnectionPage),
            QStringLiteral("OperationPreflightAction.goConnectionPage"));
}

// Dialogs in an ordinary column layout, at a fixed width or squeezed by a narrow parent: the
// frame is as high as its wrapped texts, so the body needs no scroll bar and no text is cut.
TEST(DialogFrameSize, WrappedTextsAreNotCutOff) {
  const QString message = QStringLiteral("这会清除当前 GUI 的本地日志记录，已导出的文件不受影响。");
  const QString warning = QStringLiteral("升级期间请勿断电或拔出网线，完成后控制器将自动重启。");
  auto makeFrame = [&] {
    LumaverilDialogFrameOptions o;
    o.title = QStringLiteral("清空 GUI 日志？");
    o.subtitle = QStringLiteral("192.168.1.20 · v1.4.2");
    o.showToneIcon = true;
    o.tone = LumaverilTone::warning;
    o.body = lumaverilDialogMessage(message);
    o.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [] {}),
                 LumaverilDialogButton::primary(QStringLiteral("清空"), [] {})};
    o.dividers = true;
    return static_cast<LumaverilDialogFrame*>(new LumaverilDialogFrame(o));
  };
  auto makeProgress = [&] {
    LumaverilProgressDialogOptions o;
    o.title = QStringLiteral("固件升级中");
    o.statusText = QStringLiteral("1.2.0.4 → 1.3.0.0");
    o.progress = 0.42;
    o.detail = QStringLiteral("正在写入固件…");
    o.warningText = warning;
    o.busyLabel = QStringLiteral("升级进行中…");
    // Cast to the frame type so that both builders return the same pointer type and the loop can
    // check either dialog in the same way.
    return static_cast<LumaverilDialogFrame*>(new LumaverilProgressDialog(o));
  };
  struct Case {
    bool progress;
    int parentWidth;
    int fixedWidth;  // 0: as wide as the parent lets it
  };
  const Case cases[] = {{false, 760, 420}, {false, 760, 300}, {false, 260, 0}, {false, 180, 0},
                        {true, 760, 440},  {true, 760, 300},  {true, 240, 0}};
  // Each size runs twice, once per layout order, because a height computed during the first,
  // squeezed layout must not survive when the parent grows.
  for (const Case& c : cases) for (const bool squeezedFirst : {false, true}) {
    SCOPED_TRACE(QStringLiteral("progress %1 parent %2 fixed %3 squeezed %4")
                     .arg(c.progress).arg(c.parentWidth).arg(c.fixedWidth).arg(squeezedFirst).toStdString());
    QWidget parent;
    auto* column = new QVBoxLayout(&parent);
    column->setContentsMargins(0, 0, 0, 0);
    LumaverilDialogFrame* frame = c.progress ? makeProgress() : makeFrame();
    if (c.fixedWidth > 0) frame->setFixedWidth(c.fixedWidth);
    column->addWidget(frame);
    // The stretch takes up what is left of the 1200 pixels, so the frame keeps its own preferred
    // height instead of being pulled taller.
    column->addStretch(1);
    if (squeezedFirst) {
      // A window that opens small and then grows.
      parent.resize(c.parentWidth, 60);
      parent.show();
      column->activate();
      // Makes the layout at 60 pixels really happen before the parent grows. Otherwise the two
      // resizes could merge and the squeezed case would test nothing extra.
      QApplication::sendPostedEvents();
      parent.resize(c.parentWidth, 1200);
    } else {
      // Laid out while hidden, then shown.
      parent.resize(c.parentWidth, 1200);
      column->activate();
      parent.show();
    }
    column->activate();
    QApplication::sendPostedEvents();

    EXPECT_EQ(frame->width(), c.fixedWidth > 0 ? c.fixedWidth : c.parentWidth);
    // The height must match the width the frame really got: a narrower frame wraps its texts onto
    // more lines and has to be taller.
    EXPECT_EQ(frame->height(), frame->heightForWidth(frame->width()));
    QAbstractScrollArea* scroll = frame->bodyScrollArea();
    ASSERT_NE(scroll, nullptr);
    // A maximum of zero means there is nothing to scroll, so the whole body fits.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    const QList<LumaverilParagraph*> paragraphs = frame->findChildren<LumaverilParagraph*>();
    ASSERT_FALSE(paragraphs.isEmpty());
    for (LumaverilParagraph* paragraph : paragraphs) {
      SCOPED_TRACE(paragraph->text().toStdString());
      // A paragraph lower than its height for this width would lose its last wrapped lines.
      EXPECT_GE(paragraph->height(), paragraph->heightForWidth(paragraph->width()));
      // Wholly inside the frame and, within the body, inside the scroll view's visible part.
      const QRect inFrame(paragraph->mapTo(frame, QPoint(0, 0)), paragraph->size());
      EXPECT_TRUE(frame->rect().contains(inFrame));
      // Only paragraphs in the body sit inside the scroll area; for the others the check against
      // the frame is enough.
      if (scroll->isAncestorOf(paragraph)) {
        const QRect inView(paragraph->mapTo(scroll->viewport(), QPoint(0, 0)), paragraph->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(inView));
      }
    }
    // Makes sure the long text was among the paragraphs checked; otherwise the loop could pass on
    // short texts alone.
    const bool hasWrappedText = std::any_of(paragraphs.begin(), paragraphs.end(), [&](LumaverilParagraph* p) {
      return p->text() == (c.progress ? warning : message);
    });
    EXPECT_TRUE(hasWrappedText);
  }
}

}  // namespace

namespace {

// A page that builds its own layer reuses the viewport: content centred 24 from the sides and
// 16 from top and bottom, raised by a keyboard's inset.
TEST(DialogViewport, CentresItsContentAndRisesWithTheKeyboard) {
  LumaverilMotionOverride still(false);
  QWidget layer;
  // The layer goes through showing and layout as usual, but no window appears on the screen.
  layer.setAttribute(Qt::WA_DontShowOnScreen);
  layer.resize(600, 400);
  layer.show();
  auto* content = new QWidget();
  content->setFixedSize(200, 100);
  LumaverilDialogViewport* viewport = buildLumaverilDialogViewport(content, &layer);
  viewport->setParent(&layer);
  viewport->setGeometry(layer.rect());
  viewport->show();
  // The area is 600 - 2 * 24 = 552 wide and 400 - 2 * 16 = 368 high. The content is centred in it,
  // at x = 24 + (552 - 200) / 2 = 200 and y = 16 + (368 - 100) / 2 = 150.
  EXPECT_EQ(viewport->contentArea(), QRect(24, 16, 552, 368));
  EXPECT_EQ(content->geometry(), QRect(200, 150, 200, 100));
  // The inset comes off the bottom only: the height falls to 368 - 120 = 248, and the content
  // moves up to y = 16 + (248 - 100) / 2 = 90 with its size unchanged.
  viewport->setBottomInset(120);
  EXPECT_EQ(viewport->contentArea(), QRect(24, 16, 552, 248));
  EXPECT_EQ(content->geometry(), QRect(200, 90, 200, 100));
}

}  // namespace
