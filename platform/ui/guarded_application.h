#pragma once

#include <QApplication>

namespace platform {

// The application object of the process. It is the last guard of the event loop: an exception
// that escapes an event handler or slot is handed to the uncaught-error sink instead of
// unwinding through Qt (which would end the process).
class GuardedApplication : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace platform
