#include "core/widgets/lumaveril/lumaveril_motion_settings.h"

#include <QCoreApplication>
#include <QPointer>

LumaverilMotion::LumaverilMotion(QObject* parent) : QObject(parent) {}

LumaverilMotion* LumaverilMotion::instance() {
  static QPointer<LumaverilMotion> motion;
  if (motion.isNull()) {
    // Parented to the application so that it dies with it; a plain static otherwise.
    motion = new LumaverilMotion(QCoreApplication::instance());
  }
  return motion;
}

bool LumaverilMotion::animationsEnabled() { return instance()->enabled_; }

void LumaverilMotion::setAnimationsEnabled(bool enabled) {
  LumaverilMotion* motion = instance();
  if (motion->enabled_ == enabled) return;
  motion->enabled_ = enabled;
  emit motion->animationsEnabledChanged(enabled);
}
