#pragma once

// A small animation controller: a value from 0 to 1 driven over a duration, run once forward
// or repeated. Ticks come from a frame timer (about 60 per second) while it runs; tests step it
// with advanceBy() instead of waiting.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class LumaverilAnimationController : public QObject {
  Q_OBJECT

 public:
  explicit LumaverilAnimationController(int durationMs, double initialValue = 0.0,
                                        QObject* parent = nullptr);

  double value() const { return value_; }
  int durationMs() const { return durationMs_; }
  bool isAnimating() const { return mode_ != Mode::idle; }
  bool isRepeating() const { return mode_ == Mode::repeat; }

  void setDuration(int durationMs);
  // Stops and jumps to the value (clamped to 0..1); notifies when it changed.
  void setValue(double value);
  // Runs from `from` up to 1 once, then stops.
  void forward(double from = 0.0);
  // Runs 0 to 1 over and over from the current value until stopped.
  void repeat();
  // Stops where it stands.
  void stop();

  // Moves the animation on by `ms` milliseconds, as a frame tick does.
  void advanceBy(double ms);

  // Whether the frame timer runs (it runs exactly while animating).
  bool isTicking() const { return frameTimer_.isActive(); }

 signals:
  void valueChanged(double value);
  // A forward run reached 1.
  void completed();

 private:
  enum class Mode { idle, forward, repeat };
  void startTicking();
  void onFrame();

  int durationMs_;
  double value_;
  Mode mode_ = Mode::idle;
  QTimer frameTimer_;
  QElapsedTimer clock_;
  qint64 lastTickMs_ = 0;
};
