/*
 * Drives a value by measured time and not by counting ticks, so a late frame makes a larger step
 * and the run keeps its length. Each timer tick passes the milliseconds since the previous one to
 * advanceBy(), where the mode decides what happens at 1: a forward run stops and completes, a
 * repeated one wraps.
 */
#include "core/widgets/lumaveril/lumaveril_animation_controller.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int kFrameIntervalMs = 16;
}

// The duration is later a divisor, so it is kept at 1 ms or more.
LumaverilAnimationController::LumaverilAnimationController(int durationMs, double initialValue,
                                                           QObject* parent)
    : QObject(parent), durationMs_(std::max(1, durationMs)), value_(std::clamp(initialValue, 0.0, 1.0)) {
  frameTimer_.setInterval(kFrameIntervalMs);
  frameTimer_.setTimerType(Qt::PreciseTimer);
  connect(&frameTimer_, &QTimer::timeout, this, &LumaverilAnimationController::onFrame);
}

void LumaverilAnimationController::setDuration(int durationMs) { durationMs_ = std::max(1, durationMs); }

void LumaverilAnimationController::setValue(double value) {
  stop();
  const double v = std::clamp(value, 0.0, 1.0);
  if (v == value_) return;
  value_ = v;
  emit valueChanged(value_);
}

void LumaverilAnimationController::forward(double from) {
  mode_ = Mode::forward;
  const double v = std::clamp(from, 0.0, 1.0);
  if (v != value_) {
    value_ = v;
    emit valueChanged(value_);
  }
  // A run that starts at 1 has nothing to animate and completes at once, inside this call.
  if (value_ >= 1.0) {
    mode_ = Mode::idle;
    frameTimer_.stop();
    emit completed();
    return;
  }
  startTicking();
}

void LumaverilAnimationController::repeat() {
  // A second call while repeating must not restart the clock, which would lose the time since the
  // last tick.
  if (mode_ == Mode::repeat) return;
  mode_ = Mode::repeat;
  startTicking();
}

void LumaverilAnimationController::stop() {
  mode_ = Mode::idle;
  frameTimer_.stop();
}

void LumaverilAnimationController::startTicking() {
  clock_.start();
  lastTickMs_ = 0;
  if (!frameTimer_.isActive()) frameTimer_.start();
}

void LumaverilAnimationController::onFrame() {
  const qint64 now = clock_.elapsed();
  const qint64 delta = now - lastTickMs_;
  lastTickMs_ = now;
  advanceBy(static_cast<double>(delta));
}

void LumaverilAnimationController::advanceBy(double ms) {
  if (mode_ == Mode::idle || ms <= 0) return;
  const double step = ms / durationMs_;
  if (mode_ == Mode::forward) {
    value_ = std::min(1.0, value_ + step);
    emit valueChanged(value_);
    if (value_ >= 1.0) {
      // Stopped before the signal, so that a handler of completed() can start a new run without
      // having it cancelled here.
      stop();
      emit completed();
    }
    return;
  }
  // The overshoot is kept: with a duration of 1000, a value of 0.95 and 100 ms more, 1.05 wraps to
  // 0.05.
  value_ = std::fmod(value_ + step, 1.0);
  emit valueChanged(value_);
}
