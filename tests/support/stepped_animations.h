#pragma once

// Qt's animations (QVariantAnimation, QPropertyAnimation) on a clock that the test moves: while
// one of these lives, every animation of the thread stands still until step() moves it.
//
//   SteppedAnimations animations;
//   showSomethingThatAnimates();
//   animations.step(40);   // 40 ms into every running animation

#include <QAnimationDriver>

namespace testing_support {

class SteppedAnimations : public QAnimationDriver {
 public:
  SteppedAnimations() { install(); }
  ~SteppedAnimations() override { uninstall(); }
  SteppedAnimations(const SteppedAnimations&) = delete;
  SteppedAnimations& operator=(const SteppedAnimations&) = delete;

  void step(qint64 ms) {
    elapsed_ += ms;
    advance();
  }
  qint64 elapsed() const override { return elapsed_; }

 private:
  qint64 elapsed_ = 0;
};

}  // namespace testing_support
