#pragma once

// The one clock of the pulsing status dots' halos. Every pulsing dot of the process reads its
// phase here, so the dots breathe in step, and one timer steps them all: their repaints fall
// into one paint cycle per step instead of one cycle per dot and tick.
//
// The halo is slow (one breath every 2.4 s) and mostly fading: the clock steps when the halo has
// changed by what the eye sees (3 of 255 alpha levels or a quarter pixel of its edge), at most
// 20 times a second (early in a breath, where it grows fast), less often as it fades, and it
// sleeps through the part of each period in which the halo has faded out. It runs only while a
// dot pulses.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <vector>

class LumaverilPulseDot;

class LumaverilPulseClock : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPeriodMs = 2400;
  // The shortest step, and the grain of the longer ones.
  static constexpr int kStepMs = 50;
  static constexpr int kStepGrainMs = 10;
  // What a step waits for: this much change of the halo's alpha (of 255) or of its edge (in
  // sixteenths of a pixel).
  static constexpr int kVisibleAlphaStep = 3;
  static constexpr int kVisibleEdgeStep16 = 4;

  // The one clock of the process (created on first use, owned by the application).
  static LumaverilPulseClock* instance();

  // Where the halos stand in their period, 0 ≤ value < 1.
  double value() const { return value_; }
  // Whether its timer runs (exactly while a dot pulses and the clock is not held).
  bool isTicking() const { return timer_.isActive(); }
  int pulsingDots() const { return static_cast<int>(dots_.size()); }

  // A dot starts or stops pulsing.
  void add(LumaverilPulseDot* dot);
  void remove(LumaverilPulseDot* dot);

  // Moves the halos on by `ms` milliseconds and steps every pulsing dot, as a tick does.
  void advanceBy(double ms);
  // How long the clock waits after a step at `value` for dots of up to `radius`: while the halo
  // shows, until it has changed visibly (at least kStepMs, at most until it has faded out);
  // once it has faded out, until the next breath begins.
  static int waitAfter(double value, double radius);

  // Tests: while held, time stands still for the halos but for advanceBy() (the timer is off).
  void setHeld(bool held);

 private:
  explicit LumaverilPulseClock(QObject* parent);
  void start();
  void scheduleNext();
  void onTick();
  void stepDots();

  std::vector<QPointer<LumaverilPulseDot>> dots_;
  double value_ = 0.0;
  bool held_ = false;
  QTimer timer_;
  QElapsedTimer clock_;
};

// Holds the pulse clock while in scope (tests that step the halos themselves).
class LumaverilPulseClockHold {
 public:
  LumaverilPulseClockHold() { LumaverilPulseClock::instance()->setHeld(true); }
  ~LumaverilPulseClockHold() { LumaverilPulseClock::instance()->setHeld(false); }
  LumaverilPulseClockHold(const LumaverilPulseClockHold&) = delete;
  LumaverilPulseClockHold& operator=(const LumaverilPulseClockHold&) = delete;
};
