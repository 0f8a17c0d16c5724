#pragma once

// Process-wide motion switch of the design system. When animations are disabled every
// animated component snaps to its end state or stands still.

#include <QObject>

class LumaverilMotion : public QObject {
  Q_OBJECT

 public:
  // The one notifier of the process (created on first use, owned by the application).
  static LumaverilMotion* instance();

  static bool animationsEnabled();
  // Switches animations on or off; notifies animationsEnabledChanged only on a real change.
  static void setAnimationsEnabled(bool enabled);

 signals:
  void animationsEnabledChanged(bool enabled);

 private:
  explicit LumaverilMotion(QObject* parent = nullptr);
  bool enabled_ = true;
};

// Restores the motion switch when it goes out of scope (tests, offscreen renders).
class LumaverilMotionOverride {
 public:
  explicit LumaverilMotionOverride(bool enabled)
      : previous_(LumaverilMotion::animationsEnabled()) {
    LumaverilMotion::setAnimationsEnabled(enabled);
  }
  ~LumaverilMotionOverride() { LumaverilMotion::setAnimationsEnabled(previous_); }
  LumaverilMotionOverride(const LumaverilMotionOverride&) = delete;
  LumaverilMotionOverride& operator=(const LumaverilMotionOverride&) = delete;

 private:
  bool previous_;
};
