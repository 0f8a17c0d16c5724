#include "core/widgets/lumaveril/lumaveril_pulse_clock.h"

#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

LumaverilPulseClock::LumaverilPulseClock(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  // A step may come a few milliseconds late or early: the phase follows the elapsed time, not
  // the count of steps, and a coarse timer lets the wake-up share a turn with other timers.
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, &LumaverilPulseClock::onTick);
}

LumaverilPulseClock* LumaverilPulseClock::instance() {
  static QPointer<LumaverilPulseClock> clock;
  if (clock.isNull()) {
    // Parented to the application so that it dies with it; a plain static otherwise.
    clock = new LumaverilPulseClock(QCoreApplication::instance());
  }
  return clock;
}

void LumaverilPulseClock::add(LumaverilPulseDot* dot) {
  if (std::find(dots_.begin(), dots_.end(), dot) != dots_.end()) return;
  dots_.emplace_back(dot);
  if (!timer_.isActive()) start();
}

void LumaverilPulseClock::remove(LumaverilPulseDot* dot) {
  std::erase_if(dots_, [dot](const QPointer<LumaverilPulseDot>& d) { return d.isNull() || d.data() == dot; });
  if (dots_.empty()) timer_.stop();
}

void LumaverilPulseClock::setHeld(bool held) {
  held_ = held;
  if (held_) {
    timer_.stop();
  } else {
    start();
  }
}

void LumaverilPulseClock::start() {
  clock_.start();
  scheduleNext();
}

void LumaverilPulseClock::scheduleNext() {
  if (held_ || dots_.empty()) {
    timer_.stop();
    return;
  }
  double radius = 0;
  for (const QPointer<LumaverilPulseDot>& dot : dots_) {
    if (dot) radius = std::max(radius, dot->dotSize() / 2);
  }
  timer_.start(waitAfter(value_, radius));
}

int LumaverilPulseClock::waitAfter(double value, double radius) {
  const auto msUntil = [value](double later) {
    return std::max(1, static_cast<int>(std::ceil((later - value) * kPeriodMs)));
  };
  const double faded = LumaverilPulseDot::haloFadedFrom();
  if (value >= faded) return msUntil(1.0);
  const int untilFaded = msUntil(faded);
  const std::optional<LumaverilPulseDot::HaloLook> now = LumaverilPulseDot::haloLook(radius, value);
  for (int wait = kStepMs; wait < untilFaded; wait += kStepGrainMs) {
    const auto then = LumaverilPulseDot::haloLook(radius, value + static_cast<double>(wait) / kPeriodMs);
    if (!now || !then || std::abs(then->alpha255 - now->alpha255) >= kVisibleAlphaStep ||
        std::abs(then->radius16 - now->radius16) >= kVisibleEdgeStep16) {
      return wait;
    }
  }
  return untilFaded;
}

void LumaverilPulseClock::onTick() {
  const qint64 elapsed = clock_.restart();
  value_ = std::fmod(value_ + static_cast<double>(elapsed) / kPeriodMs, 1.0);
  stepDots();
  scheduleNext();
}

void LumaverilPulseClock::advanceBy(double ms) {
  if (ms <= 0) return;
  value_ = std::fmod(value_ + ms / kPeriodMs, 1.0);
  stepDots();
}

void LumaverilPulseClock::stepDots() {
  // A copy: a dot that repaints may hide another and so take it off the list.
  const std::vector<QPointer<LumaverilPulseDot>> dots = dots_;
  for (const QPointer<LumaverilPulseDot>& dot : dots) {
    if (dot) dot->stepHalo();
  }
  std::erase_if(dots_, [](const QPointer<LumaverilPulseDot>& d) { return d.isNull(); });
}
