/*
 * Reduces the platform's application states to one foreground flag and signals only when that flag
 * flips.
 */
#include "core/widgets/lumaveril/lumaveril_app_lifecycle.h"

#include <QGuiApplication>
#include <QPointer>

LumaverilAppLifecycle::LumaverilAppLifecycle(QObject* parent) : QObject(parent) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      const bool resumed = state == Qt::ApplicationActive;
      // A change between two states that are both not active, such as inactive to hidden, ends
      // here.
      if (resumed == resumed_) return;
      resumed_ = resumed;
      emit resumedChanged(resumed);
    });
  }
}

LumaverilAppLifecycle* LumaverilAppLifecycle::instance() {
  // Becomes null when the application deletes the observer, so a later call creates a new one.
  static QPointer<LumaverilAppLifecycle> lifecycle;
  if (lifecycle.isNull()) lifecycle = new LumaverilAppLifecycle(QCoreApplication::instance());
  return lifecycle;
}

bool LumaverilAppLifecycle::isResumed() { return instance()->resumed_; }
