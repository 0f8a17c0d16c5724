#include "platform/async/run_in_background.h"

#include "platform/async/shared_result.h"

#include <QFutureWatcher>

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
