#include "platform/async/clock.h"
#include "platform/async/first_of.h"
#include "platform/async/timer.h"
#include "platform/async/wait_gate.h"

#include "async_test_util.h"

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using platform::ManualClock;
using platform::ScopedClockOverride;
using platform::Timer;

namespace {

class TimersOnManualTime : public ::testing::Test {
 protected:
  ManualClock clock{1'000'000, 0};
  ScopedClockOverride use{clock};
};

QCoro::Task<void> sleepThenLog(std::chrono::milliseconds duration, std::vector<std::string>& log, std::string name) {
  co_await platform::sleepFor(duration);
  log.push_back(name + "@" + std::to_string(platform::clock().monotonicMillis()));
}

}  // namespace

TEST_F(TimersOnManualTime, TimersFireInDeadlineOrderAsTheClockIsAdvanced) {
  std::vector<std::string> log;
  Timer late, early, periodic, stopped;
  late.start(55s, [&] { log.push_back("late@" + std::to_string(clock.monotonicMillis())); });
  early.start(2s, [&] {
    log.push_back("early@" + std::to_string(clock.monotonicMillis()));
    // A timer started by a callback fires within the same advance when it is due by then.
    early.start(1s, [&] { log.push_back("again@" + std::to_string(clock.monotonicMillis())); });
  });
  periodic.startPeriodic(4s, [&] {
    log.push_back("tick@" + std::to_string(clock.monotonicMillis()));
    if (clock.monotonicMillis() >= 8000) periodic.stop();  // stopping from inside its own callback
  });
  stopped.start(1s, [&] { log.push_back("never"); });
  stopped.stop();
  sleepThenLog(10s, log, "sleep");
  EXPECT_EQ(clock.pendingTimers(), 4u);

  clock.advance(9999ms);
  EXPECT_EQ(log, (std::vector<std::string>{"early@2000", "again@3000", "tick@4000", "tick@8000"}));
  EXPECT_EQ(clock.wallMicros(), 1'000'000 + 9'999'000);  // the wall clock moves along
  clock.advance(1ms);
  EXPECT_EQ(log.back(), "sleep@10000");
  platform::Stopwatch budget;
  clock.advance(45s);
  EXPECT_EQ(log.back(), "late@55000");
  EXPECT_EQ(budget.elapsed(), 45s);  // budgets measured on the clock move with it
  EXPECT_FALSE(late.isActive());
  EXPECT_FALSE(periodic.isActive());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A held-up loop: the periodic timer's missed ticks fire once, late, and it goes on from there.
TEST_F(TimersOnManualTime, AfterAStallAPeriodicTimerFiresOnceLateAndKeepsItsPeriodFromThen) {
  std::vector<qint64> ticks;
  Timer periodic;
  periodic.startPeriodic(250ms, [&] { ticks.push_back(clock.monotonicMillis()); });
  clock.stall(900ms);
  EXPECT_TRUE(ticks.empty());
  EXPECT_EQ(clock.monotonicMillis(), 900);
  clock.advance(0ms);
  EXPECT_EQ(ticks, (std::vector<qint64>{900}));
  clock.advance(500ms);
  EXPECT_EQ(ticks, (std::vector<qint64>{900, 1150, 1400}));
}

TEST_F(TimersOnManualTime, ZeroDelayFiresOnTheNextTurnAndADestroyedTimerNever) {
  std::vector<std::string> log;
  Timer zero;
  zero.start(0ms, [&] { log.push_back("zero"); });
  auto doomed = std::make_unique<Timer>();
  doomed->start(0ms, [&] { log.push_back("doomed"); });
  doomed.reset();
  EXPECT_TRUE(log.empty());  // never inside start()
  async_test::drainTurns(1);
  EXPECT_EQ(log, (std::vector<std::string>{"zero"}));
}

TEST_F(TimersOnManualTime, OneShotTimeOutsAndWaitGateLimitsFollowTheClock) {
  platform::OneShot<int> reply("the reply");
  std::vector<std::string> log;
  [](platform::OneShot<int>& shot, std::vector<std::string>& out) -> QCoro::Task<void> {
    out.push_back(co_await async_test::outcomeOf(shot.wait(10s)));
  }(reply, log);
  platform::WaitGate gate;
  bool opened = true;
  [](platform::WaitGate& g, bool& out) -> QCoro::Task<void> { out = co_await g.wait(55s); }(gate, opened);

  clock.advance(9999ms);
  EXPECT_TRUE(log.empty());
  clock.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"error:Timed out after 10000 ms waiting for the reply"}));
  clock.advance(45s);
  async_test::drainTurns(1);  // the gate's waiter resumes on a later turn
  EXPECT_FALSE(opened);
}

TEST(WaitGate, OpenWakesTheWaiterOnALaterTurnAndIsKeptForTheNextWait) {
  platform::WaitGate gate;
  gate.open();  // nobody waits yet: kept
  std::vector<bool> results;
  [](platform::WaitGate& g, std::vector<bool>& out) -> QCoro::Task<void> {
    out.push_back(co_await g.wait(1h));  // takes the kept wake-up at once
    out.push_back(co_await g.wait(1h));
  }(gate, results);
  EXPECT_EQ(results, (std::vector<bool>{true}));
  gate.open();
  gate.open();  // a spare wake-up while one is queued is harmless
  EXPECT_EQ(results.size(), 1u);  // never inside open()
  async_test::drainTurns(1);
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
}

TEST(Timer, RealTimeByDefault) {
  std::vector<std::string> log;
  Timer timer;
  timer.start(5ms, [&] { log.push_back("fired"); });
  EXPECT_TRUE(testing_support::waitUntil([&] { return !log.empty(); }, 2s));
  testing_support::runTask(platform::sleepFor(1ms));
}
