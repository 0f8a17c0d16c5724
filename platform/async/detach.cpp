#include "platform/async/detach.h"

#include "platform/text/text_form.h"

#include <QtGlobal>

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

namespace detail {
QCoro::Task<void> guardDetached(std::function<QCoro::Task<void>()> start, QString context) {
  try {
    co_await start();
  } catch (...) {
    reportUncaughtError(context, std::current_exception());
  }
}
}  // namespace detail

namespace {
QCoro::Task<void> guardTask(QCoro::Task<void> task, QString context) {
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
