#include "platform/async/detach.h"
#include "platform/async/detached_tasks.h"

#include "platform/text/text_form.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <atomic>
#include <utility>

namespace platform {

namespace {
void defaultSink(const QString& context, const QString& message) {
  if (context.isEmpty()) {
    qCritical("Uncaught error: %s", qUtf8Printable(message));
  } else {
    qCritical("Uncaught error in %s: %s", qUtf8Printable(context), qUtf8Printable(message));
  }
}

UncaughtErrorSink& currentSink() {
  static UncaughtErrorSink sink = defaultSink;
  return sink;
}

UncaughtErrorHandler& currentHandler() {
  static UncaughtErrorHandler handler;
  return handler;
}
}  // namespace

UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler) {
  return std::exchange(currentHandler(), std::move(handler));
}

UncaughtErrorSink setUncaughtErrorSink(UncaughtErrorSink sink) {
  if (!sink) sink = defaultSink;
  return std::exchange(currentSink(), std::move(sink));
}

void reportUncaughtError(const QString& context, std::exception_ptr error) {
  if (UncaughtErrorHandler handler = currentHandler()) {  // a copy, as below
    try {
      handler(context, error);
      return;
    } catch (...) {
      defaultSink(context, errorText(error));
      defaultSink(QStringLiteral("uncaught-error handler"), errorText(std::current_exception()));
      return;
    }
  }
  const QString message = errorText(error);
  // A copy: the sink may replace itself while it runs.
  UncaughtErrorSink sink = currentSink();
  try {
    sink(context, message);
  } catch (...) {
    defaultSink(context, message);
    defaultSink(QStringLiteral("uncaught-error sink"), errorText(std::current_exception()));
  }
}

namespace {
std::atomic<std::size_t> liveTasks{0};

// Lives in a detached coroutine's frame: counts the coroutine while it runs. A frame that never
// ends keeps its count, which is what an exit's drain waits on.
class LiveTask {
 public:
  LiveTask() { liveTasks.fetch_add(1, std::memory_order_relaxed); }
  ~LiveTask() { liveTasks.fetch_sub(1, std::memory_order_acq_rel); }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
};
}  // namespace

std::size_t liveDetachedTasks() { return liveTasks.load(std::memory_order_acquire); }

bool drainDetachedTasks(std::chrono::milliseconds bound) {
  if (liveDetachedTasks() == 0) return true;
  if (QCoreApplication::instance() == nullptr || QAbstractEventDispatcher::instance() == nullptr) return false;
  // Not a QEventLoop: after QCoreApplication::exit outside the application's loop a new loop
  // returns at once. A ticking timer bounds each wait for events.
  QTimer tick;
  tick.start(std::chrono::milliseconds(10));
  QElapsedTimer since;
  since.start();
  while (liveDetachedTasks() > 0 && since.elapsed() < bound.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return liveDetachedTasks() == 0;
}

namespace detail {
QCoro::Task<void> guardDetached(std::function<QCoro::Task<void>()> start, QString context) {
  const LiveTask live;
  try {
    co_await start();
  } catch (...) {
    reportUncaughtError(context, std::current_exception());
  }
}
}  // namespace detail

namespace {
QCoro::Task<void> guardTask(QCoro::Task<void> task, QString context) {
  const LiveTask live;
  try {
    co_await std::move(task);
  } catch (...) {
    reportUncaughtError(context, std::current_exception());
  }
}
}  // namespace

void detach(QCoro::Task<void>&& task, QString context) {
  // The returned task is dropped at once; the coroutine runs on and frees itself at its end.
  guardTask(std::move(task), std::move(context));
}

}  // namespace platform
