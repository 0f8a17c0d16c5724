#pragma once

// The event loops that modal widgets run on the UI thread inside one another: a dialog's exec(),
// a message box the toolkit shows from inside a dialog (a file dialog's "file not found", its
// overwrite question), a menu's exec() (a file dialog's context menu). A widget whose own loop
// still runs must never be destroyed: the loop returns into freed memory. Before an exit deletes
// pages or the window, it ends these loops, innermost first, and waits until they have returned.
//
//   if (!co_await platform::unwindModalLoops(std::chrono::seconds(2))) { ... one did not end ... }
//
// Everything here runs on the UI thread.

#include <QCoro/QCoroTask>

#include <chrono>

class QWidget;

namespace platform {

// The event loops running on the calling thread now (QThread::loopLevel): 1 in the application's
// own loop, one more inside each nested one.
int eventLoopLevel();

// The innermost modal widget open now: an open popup (a menu, a combo box's list), else the
// active modal widget (a dialog or message box, application- or window-modal), else none.
QWidget* innermostModalWidget();

// Ends `widget` without an answer: a dialog (message boxes included) with QDialog::Rejected, a
// popup or any other widget by closing it.
void dismissModalWidget(QWidget* widget);

// Ends every modal widget open now and those that show up meanwhile, the innermost first and one
// a turn (so that each nested loop returns before the widget around it is ended, and before
// anything deletes it), and completes once none is open and the calling thread's loop level has
// stayed the same for a turn: every loop they ran has returned. True then; false when `limit`
// (monotonic real time) passed first.
QCoro::Task<bool> unwindModalLoops(std::chrono::milliseconds limit);

}  // namespace platform
