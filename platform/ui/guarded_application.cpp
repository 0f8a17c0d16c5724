/*
 * Overrides Qt's event delivery with a catch-all: what a handler throws is reported, and the event
 * counts as not handled, so the loop goes on.
 */
#include "platform/ui/guarded_application.h"

#include "platform/async/detach.h"

#include <exception>

namespace platform {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    reportUncaughtError(QStringLiteral("event loop"), std::current_exception());
    return false;
  }
}

}  // namespace platform
