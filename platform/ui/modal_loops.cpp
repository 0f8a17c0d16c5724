#include "platform/ui/modal_loops.h"

#include "platform/async/next_turn.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <limits>

namespace platform {

int eventLoopLevel() { return QThread::currentThread()->loopLevel(); }

QWidget* innermostModalWidget() {
  if (QWidget* popup = QApplication::activePopupWidget()) return popup;
  return QApplication::activeModalWidget();
}

void dismissModalWidget(QWidget* widget) {
  if (widget == nullptr) return;
  if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && !dialog->isHidden()) {
    // done() ends a message box too, also one without an escape button (which refuses close()).
    dialog->done(QDialog::Rejected);
    return;
  }
  widget->close();
}

QCoro::Task<bool> unwindModalLoops(std::chrono::milliseconds limit) {
  QElapsedTimer elapsed;
  elapsed.start();
  int lastLevel = std::numeric_limits<int>::max();
  while (true) {
    if (QWidget* open = innermostModalWidget()) {
      // (A widget that did not go at the first dismissal is asked again on every later turn.)
      dismissModalWidget(open);
      lastLevel = std::numeric_limits<int>::max();
    } else {
      const int level = eventLoopLevel();
      if (level >= lastLevel) co_return true;
      lastLevel = level;
    }
    if (elapsed.elapsed() >= limit.count()) co_return false;
    // The loop of what was dismissed returns once this turn ends; the next turn runs below it.
    co_await nextTurn();
  }
}

}  // namespace platform
