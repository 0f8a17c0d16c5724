/*
 * Checks that an exception thrown in an event handler is caught by the application object,
 * reported to the uncaught-error sink, and does not stop later events.
 */
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "platform/ui/guarded_application.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// An object whose event handler throws, as a faulty slot would.
class ThrowingObject : public QObject {
 public:
  int handled = 0;
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) {
      // Counted before the throw, or the wait below would not see it.
      ++handled;
      throw std::runtime_error("Exception: handler failed");
    }
    return QObject::event(event);
  }
};

}  // namespace

TEST(GuardedApplication, ExceptionFromAHandlerReachesTheSinkAndTheLoopGoesOn) {
  ASSERT_NE(dynamic_cast<platform::GuardedApplication*>(QCoreApplication::instance()), nullptr);
  QStringList reports;
  auto previous = platform::setUncaughtErrorSink(
      [&](const QString& context, const QString& message) { reports << context + QStringLiteral(": ") + message; });

  ThrowingObject object;
  QCoreApplication::postEvent(&object, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&object, new QEvent(QEvent::User));
  EXPECT_TRUE(testing_support::waitUntil([&] { return object.handled == 2; }, 2s));
  // The sink refers to the local list, so it is replaced before the test ends.
  platform::setUncaughtErrorSink(previous);

  ASSERT_EQ(reports.size(), 2);
  // The thrown text began with "Exception: ", which the report drops.
  EXPECT_EQ(reports.front(), QStringLiteral("event loop: handler failed"));
}
