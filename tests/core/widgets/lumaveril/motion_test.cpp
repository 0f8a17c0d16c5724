#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_animation_controller.h"
#include "core/widgets/lumaveril/lumaveril_curves.h"
#include "core/widgets/lumaveril/lumaveril_interactive_scale.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_pulse_clock.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "platform/testing/test_support.h"
#include "tests/core/widgets/widget_test_support.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

void enter(QWidget* w) {
  QEnterEvent e(QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)), w->mapToGlobal(QPointF(2, 2)));
  QCoreApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QCoreApplication::sendEvent(w, &e);
}

QWidget* box() {
  auto* w = new QWidget();
  w->setFixedSize(80, 30);
  return w;
}

LumaverilInteractiveScaleOptions pressOptions(double pressed = 0.94, double lift = 0.0) {
  LumaverilInteractiveScaleOptions o;
  o.pressedScale = pressed;
  o.hoverLift = lift;
  return o;
}

TEST(MotionSwitch, NotifiesOnlyOnARealChangeAndTheOverrideRestores) {
  LumaverilMotion::setAnimationsEnabled(true);
  QSignalSpy spy(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged);
  LumaverilMotion::setAnimationsEnabled(true);
  EXPECT_EQ(spy.count(), 0);
  {
    LumaverilMotionOverride off(false);
    EXPECT_FALSE(LumaverilMotion::animationsEnabled());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(spy.at(0).at(0).toBool());
  }
  EXPECT_TRUE(LumaverilMotion::animationsEnabled());
  EXPECT_EQ(spy.count(), 2);
}

TEST(AnimationController, ForwardStopsAtOneAndRepeatWraps) {
  LumaverilAnimationController c(100);
  QSignalSpy done(&c, &LumaverilAnimationController::completed);
  c.forward();
  EXPECT_TRUE(c.isTicking());
  c.advanceBy(40);
  EXPECT_DOUBLE_EQ(c.value(), 0.4);
  c.advanceBy(100);
  EXPECT_DOUBLE_EQ(c.value(), 1.0);
  EXPECT_FALSE(c.isAnimating());
  EXPECT_FALSE(c.isTicking());
  EXPECT_EQ(done.count(), 1);

  c.setValue(0.0);
  c.repeat();
  c.advanceBy(130);
  EXPECT_NEAR(c.value(), 0.3, 1e-9);
  EXPECT_TRUE(c.isRepeating());
  c.stop();
  c.advanceBy(50);
  EXPECT_NEAR(c.value(), 0.3, 1e-9);
  EXPECT_FALSE(c.isTicking());
}

TEST(InteractiveScale, PressShrinksIn55MsAndReleaseReturnsIn115MsWithoutAJump) {
  LumaverilMotionOverride motion(true);
  LumaverilInteractiveScale scale(box(), pressOptions(0.94));
  scale.show();
  QWidget* content = scale.content();
  ASSERT_NE(content, nullptr);

  QTest::mousePress(content, Qt::LeftButton);
  EXPECT_TRUE(scale.isPressed());
  EXPECT_EQ(scale.animation()->durationMs(), 55);
  scale.animation()->advanceBy(20);
  const double midway = scale.currentScale();
  EXPECT_LT(midway, 1.0);
  EXPECT_GT(midway, 0.94);

  // Release midway: continues from the scale reached, back to 1 in 115 ms.
  QTest::mouseRelease(content, Qt::LeftButton);
  EXPECT_FALSE(scale.isPressed());
  EXPECT_DOUBLE_EQ(scale.currentScale(), midway);
  EXPECT_EQ(scale.animation()->durationMs(), 115);
  scale.animation()->advanceBy(60);
  EXPECT_GT(scale.currentScale(), midway);
  scale.animation()->advanceBy(55);
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);

  // A full press reaches the pressed scale; the curve is ease-out-quart.
  QTest::mousePress(content, Qt::LeftButton);
  scale.animation()->advanceBy(27.5);
  EXPECT_NEAR(scale.currentScale(), 1.0 + (0.94 - 1.0) * lumaveril_curves::easeOutQuart(0.5), 1e-9);
  scale.animation()->advanceBy(27.5);
  EXPECT_DOUBLE_EQ(scale.currentScale(), 0.94);
  QTest::mouseRelease(content, Qt::LeftButton);
}

TEST(InteractiveScale, HoverLiftGivesWayToThePressAndComesBackAfterRelease) {
  LumaverilMotionOverride motion(true);
  LumaverilInteractiveScale scale(box(), pressOptions(0.972, -1.5));
  scale.show();
  enter(&scale);
  EXPECT_TRUE(scale.isHovered());
  EXPECT_DOUBLE_EQ(scale.targetLift(), -1.5);
  scale.animation()->advanceBy(115);
  EXPECT_DOUBLE_EQ(scale.currentLift(), -1.5);
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);  // hover keeps scale 1

  QTest::mousePress(scale.content(), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(scale.targetLift(), 0.0);
  EXPECT_DOUBLE_EQ(scale.targetScale(), 0.972);
  scale.animation()->advanceBy(55);
  EXPECT_DOUBLE_EQ(scale.currentLift(), 0.0);
  EXPECT_DOUBLE_EQ(scale.currentScale(), 0.972);

  QTest::mouseRelease(scale.content(), Qt::LeftButton);
  scale.animation()->advanceBy(115);
  EXPECT_DOUBLE_EQ(scale.currentLift(), -1.5);
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);

  leave(&scale);
  EXPECT_FALSE(scale.isHovered());
  scale.animation()->advanceBy(115);
  EXPECT_DOUBLE_EQ(scale.currentLift(), 0.0);
}

TEST(InteractiveScale, LeavingWhilePressedReturnsToRest) {
  LumaverilMotionOverride motion(true);
  LumaverilInteractiveScale scale(box(), pressOptions());
  scale.show();
  enter(&scale);
  QTest::mousePress(scale.content(), Qt::LeftButton);
  leave(&scale);
  EXPECT_FALSE(scale.isPressed());
  EXPECT_FALSE(scale.isHovered());
  scale.animation()->advanceBy(200);
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);
}

TEST(InteractiveScale, HidingStopsTheAnimationAtRest) {
  LumaverilMotionOverride motion(true);
  LumaverilInteractiveScale scale(box(), pressOptions());
  scale.show();
  QTest::mousePress(scale.content(), Qt::LeftButton);
  ASSERT_TRUE(scale.animation()->isTicking());
  scale.hide();
  EXPECT_FALSE(scale.isPressed());
  EXPECT_FALSE(scale.animation()->isTicking());
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);
}

TEST(InteractiveScale, DisabledIgnoresThePointerAndTheBuilderSeesFalse) {
  LumaverilMotionOverride motion(true);
  std::vector<std::pair<bool, bool>> seen;
  auto* child = box();
  LumaverilInteractiveScaleOptions options = pressOptions(0.94, -1.2);
  options.enabled = false;
  LumaverilInteractiveScale scale(
      [&seen](bool hovered, bool pressed) -> QWidget* {
        seen.emplace_back(hovered, pressed);
        return nullptr;  // keep the child
      },
      child, options);
  scale.show();
  EXPECT_NE(scale.cursor().shape(), Qt::PointingHandCursor);  // the inherited cursor
  enter(&scale);
  QTest::mousePress(child, Qt::LeftButton);
  EXPECT_FALSE(scale.isHovered());
  EXPECT_FALSE(scale.isPressed());
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);
  EXPECT_FALSE(scale.animation()->isAnimating());
  for (const auto& [h, p] : seen) {
    EXPECT_FALSE(h);
    EXPECT_FALSE(p);
  }
  EXPECT_EQ(scale.content(), child);
  QTest::mouseRelease(child, Qt::LeftButton);

  // Enabled again: the builder now sees the flags, and the cursor is the click cursor.
  scale.setScaleEnabled(true);
  EXPECT_EQ(scale.cursor().shape(), Qt::PointingHandCursor);
  enter(&scale);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(true, false));
}

TEST(InteractiveScale, BuilderContentReplacesTheChildAndFollowsTheFlags) {
  LumaverilMotionOverride motion(true);
  auto* child = box();
  QWidget* pressedContent = nullptr;
  LumaverilInteractiveScale scale(
      [&pressedContent](bool, bool pressed) -> QWidget* {
        if (!pressed) return nullptr;
        pressedContent = box();
        pressedContent->setObjectName(QStringLiteral("pressed-content"));
        return pressedContent;
      },
      child, pressOptions());
  scale.show();
  EXPECT_EQ(scale.content(), child);
  QTest::mousePress(child, Qt::LeftButton);
  ASSERT_NE(pressedContent, nullptr);
  EXPECT_EQ(scale.content(), pressedContent);
  EXPECT_TRUE(pressedContent->isVisible());
  QTest::mouseRelease(pressedContent, Qt::LeftButton);
  EXPECT_EQ(scale.content(), child);
  EXPECT_TRUE(child->isVisible());
}

TEST(InteractiveScale, DisablingWhilePressedOrTurningMotionOffSnapsToRest) {
  LumaverilMotionOverride motion(true);
  LumaverilInteractiveScale scale(box(), pressOptions());
  scale.show();
  QTest::mousePress(scale.content(), Qt::LeftButton);
  scale.animation()->advanceBy(30);
  ASSERT_LT(scale.currentScale(), 1.0);
  LumaverilMotion::setAnimationsEnabled(false);
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);
  EXPECT_FALSE(scale.animation()->isAnimating());

  // With motion off every change stays at rest.
  QTest::mouseRelease(scale.content(), Qt::LeftButton);
  QTest::mousePress(scale.content(), Qt::LeftButton);
  EXPECT_TRUE(scale.isPressed());
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);
  QTest::mouseRelease(scale.content(), Qt::LeftButton);

  LumaverilMotion::setAnimationsEnabled(true);
  enter(&scale);
  QTest::mousePress(scale.content(), Qt::LeftButton);
  scale.animation()->advanceBy(20);
  scale.setScaleEnabled(false);
  EXPECT_FALSE(scale.isPressed());
  EXPECT_FALSE(scale.isHovered());
  EXPECT_DOUBLE_EQ(scale.currentScale(), 1.0);
}

// A content widget that paints itself red.
class RedBlock : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::red); }
};

TEST(InteractiveScale, DrawsThePressedContentScaledAboutItsCentre) {
  LumaverilMotionOverride motion(true);
  QWidget host;
  host.setFixedSize(120, 60);
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(20, 15, 20, 15);
  auto* content = new RedBlock();
  content->setFixedSize(80, 30);
  auto* scale = new LumaverilInteractiveScale(content, pressOptions(0.8));
  layout->addWidget(scale);
  host.show();
  layout->activate();

  auto redAt = [&](const QImage& image, int x, int y) { return image.pixelColor(x, y) == QColor(Qt::red); };
  const QPoint corner = scale->mapTo(&host, QPoint(1, 1));
  const QPoint centre = scale->mapTo(&host, QPoint(40, 15));
  QImage rest = host.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_TRUE(redAt(rest, corner.x(), corner.y()));

  QTest::mousePress(content, Qt::LeftButton);
  scale->animation()->advanceBy(55);
  QImage pressed = host.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_FALSE(redAt(pressed, corner.x(), corner.y()));  // the corner moved inwards
  EXPECT_TRUE(redAt(pressed, centre.x(), centre.y()));
  QTest::mouseRelease(content, Qt::LeftButton);
}

TEST(PulseDot, PulsesOnlyWhileActiveVisibleAndAllowed) {
  LumaverilMotionOverride motion(true);
  LumaverilPulseClock* clock = LumaverilPulseClock::instance();
  ASSERT_EQ(clock->pulsingDots(), 0);
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* dot = new LumaverilPulseDot(Qt::green, 7, true);
  layout->addWidget(dot);
  EXPECT_EQ(dot->size(), QSize(11, 11));

  // Active on a page that is not shown: the clock does not run until it shows.
  EXPECT_FALSE(dot->isPulsing());
  EXPECT_FALSE(clock->isTicking());
  page.show();
  EXPECT_TRUE(dot->isPulsing());
  EXPECT_TRUE(clock->isTicking());
  EXPECT_EQ(clock->pulsingDots(), 1);

  // A breath takes 2.4 s.
  {
    LumaverilPulseClockHold hold;
    EXPECT_FALSE(clock->isTicking());
    const double from = clock->value();
    clock->advanceBy(600);
    EXPECT_NEAR(std::fmod(clock->value() - from + 1.0, 1.0), 0.25, 1e-9);
  }
  EXPECT_TRUE(clock->isTicking());
  page.hide();
  EXPECT_FALSE(clock->isTicking());
  page.show();
  EXPECT_TRUE(clock->isTicking());

  // Made inactive: off the clock at once.
  dot->setActive(false);
  EXPECT_FALSE(dot->isPulsing());
  EXPECT_FALSE(clock->isTicking());

  // Animations disabled: an active dot stands still.
  dot->setActive(true);
  EXPECT_TRUE(clock->isTicking());
  LumaverilMotion::setAnimationsEnabled(false);
  EXPECT_FALSE(dot->isPulsing());
  EXPECT_FALSE(clock->isTicking());

  // A pulsing dot that is deleted leaves the clock.
  LumaverilMotion::setAnimationsEnabled(true);
  EXPECT_TRUE(clock->isTicking());
  delete dot;
  EXPECT_EQ(clock->pulsingDots(), 0);
  EXPECT_FALSE(clock->isTicking());
}

// The clock steps when the halo has changed by what the eye sees: 20 times a second early in a
// breath, where the halo grows fast, less often as it fades, never past the moment it has faded
// out, and not at all from then until the next breath.
TEST(PulseDot, TheClockStepsAsTheHaloChangesVisiblyAndSleepsWhileItHasFaded) {
  const double faded = LumaverilPulseDot::haloFadedFrom();
  const double radius = 3.25;
  const double period = LumaverilPulseClock::kPeriodMs;
  const auto look = [&](double value) { return LumaverilPulseDot::haloLook(radius, value); };
  ASSERT_TRUE(look(faded - 1e-6).has_value());
  ASSERT_FALSE(look(faded + 1e-6).has_value());
  const auto visiblyApart = [](const auto& a, const auto& b) {
    return !a || !b || std::abs(a->alpha255 - b->alpha255) >= 3 || std::abs(a->radius16 - b->radius16) >= 4;
  };

  EXPECT_EQ(LumaverilPulseClock::waitAfter(0.0, radius), 50);
  EXPECT_GE(LumaverilPulseClock::waitAfter(0.6, radius), 100);
  int longer = 0;
  for (double value = 0.0; value < faded; value += 0.005) {
    const int wait = LumaverilPulseClock::waitAfter(value, radius);
    const double then = value + wait / period;
    EXPECT_GE(wait, 1) << value;
    EXPECT_LE(then, faded + 1.0 / period) << value;  // the step that clears the halo comes
    if (wait < 50) {
      EXPECT_GE(then, faded) << value;  // only the last step before the halo is gone is short
    } else if (wait > 50 && then < faded) {
      ++longer;
      EXPECT_TRUE(visiblyApart(look(value), look(then))) << value;
      EXPECT_FALSE(visiblyApart(look(value), look(value + (wait - LumaverilPulseClock::kStepGrainMs) / period)))
          << value;
    }
  }
  EXPECT_GT(longer, 20);
  // Faded out: asleep until the next breath.
  EXPECT_EQ(LumaverilPulseClock::waitAfter(0.75, radius), 600);
  EXPECT_EQ(LumaverilPulseClock::waitAfter(0.999, radius), 3);
  EXPECT_EQ(LumaverilPulseClock::waitAfter(faded + 1e-6, radius), 702);
}

TEST(PulseDot, HaloGrowsAndFadesStillHaloWhenHeldAndBareDotWhenInactive) {
  auto paint = [](bool active, std::optional<double> value) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    LumaverilPulseDot::paintDot(p, QPointF(20, 20), QColor(0, 0, 255), 8, active, value);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
  };
  // Still halo: radius 1.35 r at alpha 0.24; the dot itself solid.
  QImage still = paint(true, std::nullopt);
  EXPECT_EQ(still.pixelColor(20, 20), QColor(0, 0, 255));
  EXPECT_NEAR(still.pixelColor(20, 29).alphaF(), 0.24, 0.01);  // 9.5 px out: inside 10.8
  EXPECT_EQ(still.pixelColor(20, 32).alpha(), 0);
  // Inactive: the dot only.
  EXPECT_EQ(paint(false, std::nullopt).pixelColor(20, 30).alpha(), 0);
  // Pulsing at value 0.2: t = easeOutCubic(0.2) = 0.488, alpha 0.2048, radius 8 × 1.5612.
  const double t = lumaveril_curves::easeOutCubic(0.2);
  QImage pulse = paint(true, 0.2);
  EXPECT_NEAR(pulse.pixelColor(20, 31).alphaF(), 0.4 * (1 - t), 0.01);
  EXPECT_EQ(pulse.pixelColor(20, 33).alpha(), 0);  // beyond 12.49
  // Late in the period the halo has faded below 0.01 and is not drawn.
  EXPECT_EQ(paint(true, 0.95).pixelColor(20, 33).alpha(), 0);
}

// A status dot pulses for as long as an arm is connected, and each of its repaints also
// repaints what lies beneath the translucent dot. Stepped as the clock steps, it paints only the
// steps that change its pixels (none while the halo has faded out), far fewer than a frame
// timer's 60 a second, and what is on screen never lags the halo by more than an edge step.
TEST(PulseDot, PaintsOnlyTheStepsThatChangeItsPixels) {
  LumaverilMotionOverride motion(true);
  LumaverilPulseClockHold hold;
  LumaverilPulseClock* clock = LumaverilPulseClock::instance();
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  const QColor green(40, 200, 90);
  auto* dot = new LumaverilPulseDot(green, 6.5, true);
  layout->addWidget(dot);
  page.show();
  QCoreApplication::sendPostedEvents();
  ASSERT_TRUE(dot->isPulsing());
  // From the start of a breath.
  clock->advanceBy((1.0 - clock->value()) * LumaverilPulseClock::kPeriodMs);
  QCoreApplication::processEvents();

  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  dot->installEventFilter(&counter);

  const auto frameAt = [&](double value) {
    QImage image(dot->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    LumaverilPulseDot::paintDot(p, QPointF(dot->width() / 2.0, dot->height() / 2.0), green, 6.5 / 2, true, value);
    p.end();
    return image;
  };
  const auto largestDifference = [](const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
      for (int x = 0; x < a.width(); ++x) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        largest = std::max({largest, std::abs(qAlpha(p) - qAlpha(q)), std::abs(qRed(p) - qRed(q)),
                            std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
      }
    }
    return largest;
  };

  // Two breaths, stepped as the clock's timer steps them.
  constexpr int kBreaths = 2;
  QImage shown = frameAt(clock->value());
  QImage previous = shown;
  int steps = 0;
  int changedSteps = 0;
  for (double elapsed = 0; elapsed < kBreaths * LumaverilPulseClock::kPeriodMs;) {
    const int wait = LumaverilPulseClock::waitAfter(clock->value(), 6.5 / 2);
    elapsed += wait;
    ++steps;
    const int before = counter.paints;
    clock->advanceBy(wait);
    QCoreApplication::processEvents();
    const QImage now = frameAt(clock->value());
    if (now != previous) ++changedSteps;
    previous = now;
    if (counter.paints > before) shown = now;
    ASSERT_LE(largestDifference(shown, now), 12) << "step " << steps << " at value " << clock->value();
  }
  // About 25 steps while the halo shows and one wake-up at the start of the next breath, per
  // breath (a 60 a second frame timer ticks 144 times).
  EXPECT_LE(steps, kBreaths * 28);
  EXPECT_GE(changedSteps, kBreaths * 20);
  EXPECT_GE(counter.paints, changedSteps / 2);
  EXPECT_LE(counter.paints, changedSteps + 2);
}

// Dots that start pulsing at different moments (a chip that gains its dot, a page that opens)
// breathe in step on the one clock: each step repaints all of them in one paint cycle of their
// window, never a cycle for each dot.
TEST(PulseDot, DotsShownApartBreatheInStepAndShareOnePaintCyclePerStep) {
  LumaverilMotionOverride motion(true);
  QWidget window;
  window.resize(160, 40);
  auto* row = new QHBoxLayout(&window);
  std::vector<LumaverilPulseDot*> dots;
  for (int i = 0; i < 3; ++i) {
    auto* dot = new LumaverilPulseDot(Qt::green, 6.5, true);
    dot->hide();
    row->addWidget(dot);
    dots.push_back(dot);
  }
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // The paint cycles of the process, each with the dots it painted.
  struct CycleRecorder : QObject {
    std::vector<LumaverilPulseDot*> dots;
    std::vector<std::set<int>> cycles;
    int paintsOf(int dot) const {
      return static_cast<int>(std::count_if(cycles.begin(), cycles.end(), [dot](const auto& c) { return c.contains(dot); }));
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::UpdateRequest) cycles.emplace_back();
      if (event->type() == QEvent::Paint && !cycles.empty()) {
        const auto it = std::find(dots.begin(), dots.end(), watched);
        if (it != dots.end()) cycles.back().insert(static_cast<int>(it - dots.begin()));
      }
      return false;
    }
  } recorder;
  recorder.dots = dots;
  qApp->installEventFilter(&recorder);

  // Shown one after another, each once the one before has painted a few steps.
  for (int i = 0; i < 3; ++i) {
    dots[i]->show();
    ASSERT_TRUE(testing_support::waitUntil([&] { return recorder.paintsOf(i) >= 3; }, std::chrono::seconds(20))) << i;
  }
  ASSERT_TRUE(testing_support::waitUntil([&] { return recorder.paintsOf(2) >= 4; }, std::chrono::seconds(20)));
  recorder.cycles.clear();
  ASSERT_TRUE(testing_support::waitUntil([&] { return recorder.paintsOf(0) >= 12; }, std::chrono::seconds(30)));
  qApp->removeEventFilter(&recorder);
  int cyclesWithDots = 0;
  for (std::size_t c = 0; c < recorder.cycles.size(); ++c) {
    if (recorder.cycles[c].empty()) continue;
    ++cyclesWithDots;
    EXPECT_EQ(recorder.cycles[c].size(), 3u) << "cycle " << c << " of " << recorder.cycles.size();
  }
  EXPECT_EQ(cyclesWithDots, recorder.paintsOf(0));
}

TEST(Spinner, TurnsWhileAllowedAndStandsStillAtThreeOClockOtherwise) {
  LumaverilMotionOverride motion(true);
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* spinner = new LumaverilSpinner(32, 2.6, Qt::red);
  layout->addWidget(spinner);
  EXPECT_FALSE(spinner->isTurning());
  page.show();
  EXPECT_TRUE(spinner->isTurning());
  EXPECT_EQ(spinner->animation()->durationMs(), 880);
  spinner->animation()->advanceBy(220);
  EXPECT_NEAR(spinner->animation()->value(), 0.25, 1e-9);
  page.hide();
  EXPECT_FALSE(spinner->animation()->isTicking());
  page.show();
  LumaverilMotion::setAnimationsEnabled(false);
  EXPECT_FALSE(spinner->isTurning());
  EXPECT_FALSE(spinner->animation()->isTicking());

  EXPECT_DOUBLE_EQ(LumaverilSpinner::arcStartRadians(0), -std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ(LumaverilSpinner::arcStartRadians(LumaverilSpinner::kStillValue), 0.0);
  EXPECT_EQ(LumaverilSpinner::trackColor(true).rgba(), 0x24FFFFFFu);
  EXPECT_EQ(LumaverilSpinner::trackColor(false).rgba(), 0x18141517u);

  // The still arc runs clockwise from 3 o'clock over 1.85 radians; the top is bare track.
  setLumaverilBrightnessOverride(spinner, LumaverilBrightness::dark);
  const QImage image = widget_test::imageOf(spinner);
  const double r = 16 - 1.3;
  auto at = [&](double angle) { return widget_test::pixelAt(image, 16 + r * std::cos(angle), 16 + r * std::sin(angle)); };
  auto isArc = [](const QColor& c) { return c.alpha() > 100 && c.red() > 200 && c.green() < 120; };
  auto isTrack = [](const QColor& c) { return c.alpha() > 0 && c.green() > 150; };
  EXPECT_TRUE(isArc(at(0.2)));
  EXPECT_TRUE(isArc(at(1.6)));     // below the centre: clockwise on screen
  EXPECT_TRUE(isTrack(at(-1.0)));  // above 3 o'clock: track only
  EXPECT_TRUE(isTrack(at(3.0)));
}

TEST(Spinner, ArcFollowsTheAnimationValue) {
  auto arcAt = [](double value, double angle) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    LumaverilSpinner::paintSpinner(p, QRectF(0, 0, 40, 40), Qt::red, Qt::transparent, 3, value);
    p.end();
    const double r = 18.5;
    return image.pixelColor(static_cast<int>(20 + r * std::cos(angle)), static_cast<int>(20 + r * std::sin(angle)))
               .alpha() > 200;
  };
  // Value 0: starts at the top (−π/2) and sweeps clockwise to −π/2 + 1.85.
  EXPECT_TRUE(arcAt(0.0, -std::numbers::pi / 2 + 0.3));
  EXPECT_TRUE(arcAt(0.0, -std::numbers::pi / 2 + 1.6));
  EXPECT_FALSE(arcAt(0.0, -std::numbers::pi / 2 - 0.4));
  // Value 0.5: starts at the bottom.
  EXPECT_TRUE(arcAt(0.5, std::numbers::pi / 2 + 0.3));
  EXPECT_FALSE(arcAt(0.5, -std::numbers::pi / 2 + 0.3));
}

}  // namespace

// A halo step paints the dot alone over its copy of what lies beneath it (nothing beneath is
// painted), and the dot's box then reads exactly as after a repaint of the whole window: over a
// light and a dark backdrop, inside a press-scale element at rest, and when the backdrop changes
// in the same turn as a step (Qt then leaves the dot's box to the dot, which takes its copy again
// at once). A pressed element draws the dot transformed: its steps repaint what lies beneath.
TEST(PulseDot, AStepPaintsTheDotAloneOverItsCopyOfWhatLiesBeneath) {
  LumaverilMotionOverride motion(true);
  LumaverilPulseClockHold hold;
  LumaverilPulseClock* clock = LumaverilPulseClock::instance();
  struct Backdrop : QWidget {
    QColor fill;
    QPointF mark;
    int paints = 0;
    void paintEvent(QPaintEvent*) override {
      ++paints;
      // A solid fill and an antialiased edge through the dot's box: pixels that do not depend
      // on the clip of the repaint (a gradient's may by a level).
      QPainter p(this);
      p.fillRect(rect(), fill);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(fill.darker(140));
      p.drawEllipse(mark, 7.3, 7.3);
    }
  } window;
  window.fill = QColor(240, 244, 250);
  window.resize(90, 40);
  auto* dot = new LumaverilPulseDot(QColor(52, 199, 89), 6.5, true);
  auto* element = new LumaverilInteractiveScale(dot, LumaverilInteractiveScaleOptions{}, &window);
  element->setGeometry(20, 10, 30, 20);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(dot->isPulsing());
  window.mark = QPointF(dot->mapTo(&window, QPoint(0, 0))) + QPointF(9.4, 10.2);
  const auto shown = [&] {
    const QRect box(dot->mapTo(&window, QPoint(0, 0)), dot->size());
    return window.screen()->grabWindow(window.winId(), box.x(), box.y(), box.width(), box.height()).toImage();
  };
  const auto settleUntil = [](const std::function<bool()>& done) {
    return testing_support::waitUntil([&] {
      QCoreApplication::processEvents();
      return done();
    });
  };

  struct Case {
    const char* name;
    QColor fill;
    bool withStep;
  };
  const Case cases[] = {
      {"light", QColor(240, 244, 250), false},
      {"dark", QColor(28, 30, 36), false},
      {"light, with a step", QColor(236, 240, 246), true},
      {"dark, with a step", QColor(24, 26, 31), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Early in a breath, where every 70 ms step changes the halo.
    clock->advanceBy((1.0 - clock->value()) * LumaverilPulseClock::kPeriodMs + 100);
    for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    const int windowPaints = window.paints;
    window.fill = c.fill;
    window.update();
    if (c.withStep) clock->advanceBy(70);
    ASSERT_TRUE(settleUntil([&] { return window.paints > windowPaints && dot->holdsBackdrop(); }));
    // A translucent repaint that takes the copy again follows the step that shared the cycle.
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    for (int i = 0; i < 3; ++i) {
      const int paints = dot->ownStepPaints();
      const int beneath = window.paints;
      clock->advanceBy(70);
      ASSERT_TRUE(settleUntil([&] { return dot->ownStepPaints() > paints; })) << "step " << i;
      EXPECT_EQ(window.paints, beneath) << "step " << i;
    }
    const QImage alone = shown();
    const int beneath = window.paints;
    window.update();
    ASSERT_TRUE(settleUntil([&] { return window.paints > beneath; }));
    const QImage whole = shown();
    ASSERT_FALSE(whole.isNull());
    EXPECT_EQ(alone, whole);
    // The box shows the new backdrop, its edge included.
    std::set<QRgb> colours;
    for (int y = 0; y < whole.height(); ++y) {
      for (int x = 0; x < whole.width(); ++x) colours.insert(whole.pixel(x, y));
    }
    EXPECT_GE(colours.size(), 6u);
    EXPECT_EQ(QColor(whole.pixel(0, 0)), c.fill);
  }

  // Pressed: the element is transformed, a step repaints beneath the dot.
  QTest::mousePress(element, Qt::LeftButton, {}, QPoint(15, 10));
  ASSERT_TRUE(settleUntil([&] { return element->currentScale() < 1.0; }));
  clock->advanceBy((1.0 - clock->value()) * LumaverilPulseClock::kPeriodMs + 100);
  const int paints = dot->ownStepPaints();
  const int beneath = window.paints;
  clock->advanceBy(70);
  ASSERT_TRUE(settleUntil([&] { return window.paints > beneath; }));
  EXPECT_EQ(dot->ownStepPaints(), paints);
  QTest::mouseRelease(element, Qt::LeftButton, {}, QPoint(15, 10));
}
