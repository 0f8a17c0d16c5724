#pragma once

// The uncaught-error sink: where errors go that nobody awaits (detached coroutines, throwing
// listeners, stream errors without an error callback). The application log takes it over.

#include <QString>

#include <exception>
#include <functional>

namespace platform {

// Receives the context of the failure (may be empty) and the error's text form.
using UncaughtErrorSink = std::function<void(const QString& context, const QString& message)>;

// Replaces the sink and returns the previous one. An empty sink restores the default, which
// prints the error with qCritical.
UncaughtErrorSink setUncaughtErrorSink(UncaughtErrorSink sink);

// The same reports with the error itself, for a handler that needs more than its text (the
// application log names the error's type). While a handler is set it receives every report
// instead of the sink; an empty handler hands reports to the sink again. Returns the previous
// handler.
using UncaughtErrorHandler = std::function<void(const QString& context, std::exception_ptr error)>;
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);

// Hands `error` to the handler, else to the sink. A sink that throws is reported with qCritical instead.
void reportUncaughtError(const QString& context, std::exception_ptr error);

}  // namespace platform
