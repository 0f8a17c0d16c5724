#include "platform/async/run_in_background.h"

#include "platform/async/shared_result.h"

#include <QCoreApplication>
#include <QFutureWatcher>

namespace platform {

QThreadPool& backgroundPool() {
  // Like Qt's global pool: the application object's end waits for work still running on it
  // (the work may use what the application holds), and the process's end waits too where there
  // is no application object.
  static QThreadPool pool;
  static const bool waitsWithTheApplication = [] {
    qAddPostRoutine([] { pool.waitForDone(); });
    return true;
  }();
  (void)waitsWithTheApplication;
  return pool;
}

}  // namespace platform

namespace platform::detail {

QCoro::Task<void> afterBackgroundWork(QFuture<void> future) {
  // The watcher signals on a later turn even when the work is already done; the coroutine resumes
  // one turn after that, once the watcher has finished its signal (it is destroyed with this frame).
  SharedResult<void> done(Resume::NextTurn);
  QFutureWatcher<void> watcher;
  QObject::connect(&watcher, &QFutureWatcherBase::finished, [&done] { done.complete(); });
  watcher.setFuture(future);
  co_await done.wait();
}

}  // namespace platform::detail
