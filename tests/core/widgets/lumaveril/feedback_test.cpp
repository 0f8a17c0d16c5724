/*
 * Builds the progress dialog and bar, the confirm dialog, the JSON code view and the inline banner
 * in process and reads back their state. Pure helpers are called with fixed numbers first, and the
 * percentage and gutter width are then looked for again on a built widget. Where timing matters, a
 * scoped motion override turns animation on or off, so a changed value either has to be waited for
 * or can be read at once. The dialog and banner tests use a shown window, because they need
 * clicks, visibility or painted pixels.
 */
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/design_test_support.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/testing/test_support.h"

#include <nlohmann/json.hpp>

#include <QTextEdit>

#include <gtest/gtest.h>

using design_test::byKey;
using design_test::click;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

TEST(ProgressDialog, PercentageIsClampedAndRounded) {
  struct Case {
    double progress;
    int percent;
  };
  // 0.005 and 0.125 fall on the half: 0.5 percent is expected as 1 and 12.5 as 13, so halves round
  // up, while 0.004 gives 0.4 and then 0.
  const Case cases[] = {{1.3, 100}, {-0.2, 0}, {0.005, 1}, {0.004, 0}, {0.5, 50}, {0.125, 13}, {1.0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    EXPECT_EQ(LumaverilProgressDialog::percentFor(c.progress), c.percent);
  }
  LumaverilProgressDialogOptions o;
  o.title = QStringLiteral("固件升级中");
  o.statusText = QStringLiteral("1.2.0 → 1.3.0");
  o.progress = 1.3;
  o.detail = QStringLiteral("正在写入固件");
  o.warningText = QStringLiteral("升级期间请勿断电或拔出网线，完成后控制器将自动重启。");
  o.busyLabel = QStringLiteral("升级进行中…");
  LumaverilProgressDialog dialog(o);
  EXPECT_EQ(dialog.percentText(), QStringLiteral("100%"));
  EXPECT_DOUBLE_EQ(dialog.bar()->shownValue(), 1.0);  // first value shown at once, full bar
  dialog.setProgress(-0.2);
  EXPECT_EQ(dialog.percentText(), QStringLiteral("0%"));
  // value() is where the bar is heading, shownValue() what it draws; no motion override is set
  // here, so only the former is certain straight after the change.
  EXPECT_DOUBLE_EQ(dialog.bar()->value(), 0.0);
  // Its one button is the busy label, always disabled.
  const auto buttons = dialog.findChildren<LumaverilDialogButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->label(), QStringLiteral("升级进行中…"));
  EXPECT_FALSE(buttons[0]->isEnabled());
}

TEST(ProgressDialog, BarAnimatesToANewValue) {
  LumaverilMotionOverride moving(true);
  LumaverilProgressBar bar;
  bar.setValue(0.2);
  EXPECT_DOUBLE_EQ(bar.shownValue(), 0.2);
  bar.setValue(0.8);
  // No event has run since setValue, so the bar cannot have arrived yet.
  EXPECT_LT(bar.shownValue(), 0.8);
  // The exact comparison requires the animation to end on 0.8 itself, not merely near it.
  EXPECT_TRUE(waitUntil([&] { return bar.shownValue() == 0.8; }));
  LumaverilMotionOverride still(false);
  bar.setValue(0.4);
  EXPECT_DOUBLE_EQ(bar.shownValue(), 0.4);
}

TEST(ConfirmDialog, AnswersByButtonKeyAndNothingForTheBarrier) {
  LumaverilMotionOverride still(false);
  auto window = design_test::shownWindow();
  struct Case {
    const char* key;
    std::optional<bool> answer;
  };
  // The null key stands for a click on the barrier, which has to give an empty answer rather than
  // false, so callers can tell dismissal from cancel.
  const Case cases[] = {{"admin.save.cancel", false}, {"admin.save.confirm", true}, {nullptr, std::nullopt}};
  for (const Case& c : cases) {
    // The task is kept, not run yet: the dialog must already be in the window when this call
    // returns, because the click below looks it up at once.
    auto task = showLumaverilConfirmDialog(window.get(), QStringLiteral("保存电机参数？"),
                                           QStringLiteral("新的参数会立即写入控制器。"), QStringLiteral("保存"),
                                           QStringLiteral("admin.save.cancel"), QStringLiteral("admin.save.confirm"));
    if (c.key != nullptr) {
      click(byKey(window.get(), QString::fromLatin1(c.key)));
    } else {
      click(window->findChild<QWidget*>(QStringLiteral("lumaveril.dialog.barrier")), QPoint(3, 3));
    }
    EXPECT_EQ(runTask(std::move(task)), c.answer);
    // All passes share one window, so the old barrier has to be gone before the next dialog opens,
    // or findChild could return the wrong one.
    EXPECT_TRUE(waitUntil([&] { return window->findChild<QWidget*>(QStringLiteral("lumaveril.dialog.barrier")) == nullptr; }));
  }
}

TEST(JsonCodeView, GutterWidthsAndLineLabels) {
  // 120 is also the line count of the view built below, so the helper and the real gutter must
  // agree on 37.
  EXPECT_EQ(LumaverilJsonCodeView::gutterWidthFor(120), 37);
  EXPECT_EQ(LumaverilJsonCodeView::gutterWidthFor(9), 24);
  EXPECT_EQ(LumaverilJsonCodeView::gutterWidthFor(99), 28);
  EXPECT_EQ(LumaverilJsonCodeView::lineLabel(7), QStringLiteral("07"));
  EXPECT_EQ(LumaverilJsonCodeView::lineLabel(120), QStringLiteral("120"));

  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (int i = 0; i < 118; ++i) map["k" + std::to_string(i)] = i;  // 118 lines + braces = 120
  LumaverilJsonCodeView view(map);
  EXPECT_EQ(view.lineCount(), 120);
  EXPECT_EQ(view.gutterWidth(), 37);
  // 120 lines in 300 pixels would leave 2.5 pixels a line, so a long document cannot make the view
  // ask for its full height.
  EXPECT_LE(view.sizeHint().height(), 300);
  EXPECT_TRUE(view.editor()->isReadOnly());
}

TEST(JsonCodeView, HighlighterColoursEachKindOfToken) {
  const LumaverilThemeTokens& t = LumaverilThemeTokens::dark();
  const QString text = QStringLiteral("{\n  \"state\": \"CONFIRMED\",\n  \"id\": \"a1\",\n  \"n\": -2.5e3,\n  \"ok\": true\n}");
  const QList<LumaverilJsonSpan> spans = lumaverilJsonSpans(text, t);
  // The runs cover the text in order, without gaps.
  int at = 0;
  for (const LumaverilJsonSpan& s : spans) {
    EXPECT_EQ(s.start, at);
    at += s.length;
  }
  EXPECT_EQ(at, text.size());
  // Finds the run holding the first character of the first match, so the start of the piece
  // decides what is tested. The piece must occur in the text, as the callers dereference the
  // result.
  auto colourOf = [&](const QString& piece, int from = 0) -> const LumaverilJsonSpan* {
    const int index = text.indexOf(piece, from);
    for (const LumaverilJsonSpan& s : spans)
      if (s.start <= index && index < s.start + s.length) return &s;
    return nullptr;
  };
  EXPECT_EQ(colourOf(QStringLiteral("\"state\""))->color, lumaverilJsonKeyColor(t));
  EXPECT_EQ(colourOf(QStringLiteral(": \"CONFIRMED\""))->color, lumaverilJsonPunctuationColor(t));  // the colon
  EXPECT_EQ(colourOf(QStringLiteral("\"CONFIRMED\""))->color, t.success);
  EXPECT_EQ(colourOf(QStringLiteral("\"CONFIRMED\""))->weight, QFont::Medium);
  EXPECT_EQ(colourOf(QStringLiteral("1\""))->color, lumaverilJsonStringColor(t));  // a digit inside a string
  EXPECT_EQ(colourOf(QStringLiteral("-2.5e3"))->color, t.danger);
  // Sign, digits, point and exponent form one run: the six characters of -2.5e3.
  EXPECT_EQ(colourOf(QStringLiteral("-2.5e3"))->length, 6);
  EXPECT_EQ(colourOf(QStringLiteral("true"))->color, t.info);
  EXPECT_EQ(colourOf(QStringLiteral("}"))->color, lumaverilJsonPunctuationColor(t));
  EXPECT_EQ(lumaverilJsonStringColor(LumaverilThemeTokens::light()).rgba(), 0xFF166534u);
}

TEST(InlineBanner, ShowsItsChildBesideTheToneStripe) {
  auto window = design_test::shownWindow(500, 200);
  auto* banner = new LumaverilInlineBanner(
      new LumaverilLabel(QStringLiteral("机械臂指令失败：目标超出工作空间"), lumaverilFont(13), LumaverilLabel::primary()),
      LumaverilTone::danger, QMargins(12, 0, 12, 8), window.get());
  // No layout manages the banner, so it gets its height from its own size hint.
  banner->setGeometry(0, 20, 500, banner->sizeHint().height());
  banner->show();
  testing_support::spinFor(std::chrono::milliseconds(10));
  EXPECT_TRUE(banner->child()->isVisible());
  // A flat fill would give a single colour; more than three means that further parts were painted
  // too.
  EXPECT_GT(design_test::distinctColours(design_test::imageOf(banner)), 3);
}

}  // namespace
