/*
 * Wraps a call in a custom event and posts it at high priority to a receiver object, whose event()
 * runs it on delivery.
 */
#include "platform/async/post_ahead.h"

#include "platform/async/uncaught_error.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <exception>
#include <utility>

namespace platform {

namespace {

class CallEvent final : public QEvent {
 public:
  explicit CallEvent(std::function<void()> call) : QEvent(type()), call_(std::move(call)) {}
  static QEvent::Type type() {
    // Registered once, on first use, so posting and the check in event() compare the same number.
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  void run() {
    // Caught here because Qt does not support exceptions passing through its event loop.
    try {
      call_();
    } catch (...) {
      reportUncaughtError(QStringLiteral("postAheadOfQueue"), std::current_exception());
    }
  }

 private:
  std::function<void()> call_;
};

// Receives the posted calls; a child of the application object.
class CallReceiver final : public QObject {
 public:
  using QObject::QObject;
  bool event(QEvent* event) override {
    if (event->type() != CallEvent::type()) return QObject::event(event);
    static_cast<CallEvent*>(event)->run();
    return true;
  }
};

}  // namespace

void postAheadOfQueue(std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !call) return;
  // The application deletes its child receiver, which nulls this pointer; a later application
  // object then gets a new receiver.
  static QPointer<CallReceiver> receiver;
  if (!receiver) receiver = new CallReceiver(app);
  QCoreApplication::postEvent(receiver, new CallEvent(std::move(call)), Qt::HighEventPriority);
}

}  // namespace platform
