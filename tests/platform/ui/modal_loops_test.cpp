// The modal widgets' own event loops ended on the way out: a message box run from inside a
// dialog's exec(), a menu run from inside a dialog, a popup and a window-modal dialog that runs no
// loop of its own. Each ends without an answer, the innermost first, and the wait completes only
// once every loop they ran has returned, so that nothing deletes a widget whose loop still runs.

#include "platform/ui/modal_loops.h"

#include "platform/async/detach.h"
#include "platform/testing/test_support.h"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Starts the unwinding from a timer once `ready` holds, that is from inside whatever loop turns
// then; `done` gets its answer and the loop level it completed at.
struct Unwinding {
  std::optional<bool> answer;
  int levelAtTheEnd = -1;

  void startWhen(std::function<bool()> ready, QObject* context) {
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, ready = std::move(ready)] {
      if (!ready()) return;
      poll->stop();
      poll->deleteLater();
      platform::detach(
          [](Unwinding* self) -> QCoro::Task<void> {
            self->answer = co_await unwindModalLoops(5s);
            self->levelAtTheEnd = eventLoopLevel();
          }(this),
          QStringLiteral("modal unwinding"));
    });
    poll->start(5);
  }
};

TEST(ModalLoopsTest, NestedLoopsEndInnermostFirstAndHaveReturnedWhenTheWaitCompletes) {
  QWidget window;
  window.show();
  std::vector<std::string> ended;
  Unwinding unwinding;
  int outerLevel = -1;

  // A dialog in exec(); from inside it, a message box in exec(); from inside that, a menu in exec().
  QDialog dialog(&window);
  QObject::connect(&dialog, &QDialog::finished, [&](int result) {
    ended.push_back("dialog " + std::to_string(result));
  });
  QTimer::singleShot(0, &dialog, [&] {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("打开程序"), QStringLiteral("文件未找到"), QMessageBox::Ok, &dialog);
    QTimer::singleShot(0, &box, [&] {
      QMenu menu(&box);
      menu.addAction(QStringLiteral("显示隐藏文件"));
      unwinding.startWhen([] { return QApplication::activePopupWidget() != nullptr; }, &window);
      menu.exec(box.mapToGlobal(QPoint(5, 5)));
      ended.push_back("menu");
    });
    const int result = box.exec();
    ended.push_back("box " + std::to_string(result));
  });
  outerLevel = eventLoopLevel();
  const int result = dialog.exec();
  ended.push_back("dialog exec " + std::to_string(result));

  ASSERT_TRUE(testing_support::waitUntil([&] { return unwinding.answer.has_value(); }, 10s));
  EXPECT_TRUE(*unwinding.answer);
  // Each loop returned before the one around it was ended; the wait completed below them all.
  EXPECT_EQ(ended, (std::vector<std::string>{"menu", "box 0", "dialog 0", "dialog exec 0"}));
  EXPECT_LE(unwinding.levelAtTheEnd, outerLevel + 1);
  EXPECT_EQ(innermostModalWidget(), nullptr);
}

// Widgets that run no loop of their own (a window-modal dialog opened with open(), a popup menu)
// are ended too; with nothing open the wait completes at once, on the same level.
TEST(ModalLoopsTest, DialogsAndPopupsWithoutALoopOfTheirOwnAreEndedToo) {
  QWidget window;
  window.show();
  QPointer<QDialog> dialog = new QDialog(&window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  std::optional<int> answered;
  QObject::connect(dialog, &QDialog::finished, [&](int result) { answered = result; });
  dialog->open();
  auto* menu = new QMenu(&window);
  menu->addAction(QStringLiteral("小"));
  menu->popup(window.mapToGlobal(QPoint(10, 10)));
  ASSERT_TRUE(testing_support::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));

  EXPECT_TRUE(testing_support::runTask(unwindModalLoops(5s)));
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(answered, QDialog::Rejected);
  testing_support::waitUntil([&] { return dialog.isNull(); }, 2s);
  EXPECT_TRUE(dialog.isNull());  // deleted on close, at this level
  EXPECT_EQ(innermostModalWidget(), nullptr);

  EXPECT_TRUE(testing_support::runTask(unwindModalLoops(5s)));
}

}  // namespace
}  // namespace platform
