/*
 * Exercises the per-frame callback queue and the repeating ticker built on it, waiting until each
 * observed effect has happened. The scheduler is one shared instance, so a frame left pending by
 * one test could disturb the frame counts of the next. That is why several tests check that
 * nothing is scheduled when they finish.
 */
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/frame_ticker.h"

#include "platform/async/uncaught_error.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <stdexcept>

namespace platform::scene {
namespace {

using testing_support::waitUntil;
using namespace std::chrono_literals;

// Draws nothing and only counts the paint events that reach it, so a higher count shows that a
// repaint was really carried out.
class PaintCounter : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
};

TEST(FrameScheduler, AfterFrameCallbacksRunAfterThePaintThatTheFrameCaused) {
  PaintCounter widget;
  widget.resize(40, 30);
  widget.show();
  // The paint caused by show() has to be over before the baseline is taken, or it could pass for
  // the one the frame causes.
  ASSERT_TRUE(waitUntil([&] { return widget.paints > 0; }));
  FrameScheduler& scheduler = FrameScheduler::instance();
  ASSERT_TRUE(waitUntil([&] { return !scheduler.frameScheduled(); }));

  std::vector<QString> order;
  int paintsSeenAfterFrame = -1;
  const int paintsBefore = widget.paints;
  scheduler.scheduleFrameCallback([&](std::chrono::microseconds) {
    order.push_back("frame");
    // update() only queues a repaint, so the count read in the post-frame callback rises only if
    // the paint came between the two callbacks.
    widget.update();
    // Registered during the frame: runs after this frame, not after a later one.
    scheduler.addPostFrameCallback([&] {
      order.push_back("after");
      paintsSeenAfterFrame = widget.paints;
    });
  });
  const std::uint64_t frames = scheduler.frameCount();
  ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<QString>{"frame", "after"}));
  EXPECT_EQ(scheduler.frameCount(), frames + 1);
  EXPECT_GT(paintsSeenAfterFrame, paintsBefore);
  EXPECT_FALSE(scheduler.frameScheduled());  // nothing asked for another frame
}

TEST(FrameScheduler, ACancelledCallbackNeverRunsAndAThrowingOneSparesTheOthers) {
  FrameScheduler& scheduler = FrameScheduler::instance();
  QStringList reported;
  auto previous = setUncaughtErrorSink([&](const QString& context, const QString& message) { reported << context + ": " + message; });
  int ran = 0;
  // Adding 100 makes a failed cancel visible: ran would be 101 instead of 1.
  const auto cancelled = scheduler.scheduleFrameCallback([&](auto) { ran += 100; });
  scheduler.scheduleFrameCallback([&](auto) { throw std::runtime_error("boom"); });
  scheduler.scheduleFrameCallback([&](auto) { ++ran; });
  scheduler.cancelFrameCallback(cancelled);
  ASSERT_TRUE(waitUntil([&] { return ran > 0; }));
  setUncaughtErrorSink(previous);
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(reported.size(), 1);
  EXPECT_TRUE(reported[0].startsWith("frame callback: ")) << reported[0].toStdString();
  EXPECT_TRUE(reported[0].contains("boom"));
}

TEST(FrameTicker, TicksEveryFrameUntilStoppedAndThenAsksForNoFrame) {
  std::vector<std::chrono::microseconds> elapsed;
  FrameTicker ticker([&](std::chrono::microseconds e) { elapsed.push_back(e); });
  EXPECT_FALSE(ticker.isActive());
  ticker.start();
  ticker.start();  // no second registration
  ASSERT_TRUE(waitUntil([&] { return elapsed.size() >= 3; }));
  ticker.stop();
  const std::size_t ticks = elapsed.size();
  EXPECT_EQ(elapsed.front(), 0us);
  // A second registration made by the repeated start() would show here as two ticks with almost no
  // gap.
  for (std::size_t i = 1; i < ticks; ++i) EXPECT_GE(elapsed[i] - elapsed[i - 1], 15ms);  // one tick per frame
  EXPECT_EQ(ticker.tickCount(), ticks);
  EXPECT_FALSE(FrameScheduler::instance().frameScheduled());
  const std::uint64_t frames = FrameScheduler::instance().frameCount();
  testing_support::spinFor(40ms);
  EXPECT_EQ(elapsed.size(), ticks);
  EXPECT_EQ(FrameScheduler::instance().frameCount(), frames);
}

TEST(FrameTicker, ATickerDestroyedByItsOwnCallbackStopsCleanly) {
  int ticks = 0;
  std::unique_ptr<FrameTicker> ticker;
  // reset() destroys the ticker while its callback is still running, so the ticker must not touch
  // its members after the call returns. The closure counts first because it may be destroyed too.
  ticker = std::make_unique<FrameTicker>([&](auto) {
    ++ticks;
    ticker.reset();
  });
  ticker->start();
  ASSERT_TRUE(waitUntil([&] { return ticker == nullptr; }));
  testing_support::spinFor(40ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(FrameScheduler::instance().frameScheduled());
}

}  // namespace
}  // namespace platform::scene
