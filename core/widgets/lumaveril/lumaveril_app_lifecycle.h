#pragma once

// Whether the application is in the foreground, as the platform reports it through
// QGuiApplication::applicationStateChanged: only an active application counts (a window of
// another program in front, a minimised or suspended application do not). It starts in the
// foreground and changes with the platform's reports, so motion runs until told otherwise.

#include <QObject>

class LumaverilAppLifecycle : public QObject {
  Q_OBJECT

 public:
  // The one observer of the process (created on first use, owned by the application).
  static LumaverilAppLifecycle* instance();
  static bool isResumed();

 signals:
  void resumedChanged(bool resumed);

 private:
  explicit LumaverilAppLifecycle(QObject* parent);
  bool resumed_ = true;
};
