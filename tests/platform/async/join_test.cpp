// withTimeout, whenAll and SharedAttempt: joining and sharing running work.

#include "platform/async/clock.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/shared_result.h"
#include "platform/async/when_all.h"
#include "platform/async/with_timeout.h"

#include "async_test_util.h"
#include "platform/text/text_form.h"

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using async_test::outcomeOf;
using platform::SharedAttempt;
using platform::SharedResult;

namespace {

// A task that ends when `gate` is completed (with its value or error).
QCoro::Task<int> joinGated(std::shared_ptr<SharedResult<int>> gate) { co_return co_await gate->wait(); }

// Shared ownership lets the test and the waiting coroutine both hold the gate; the coroutine keeps
// its own copy until it ends.
std::shared_ptr<SharedResult<int>> newGate() { return std::make_shared<SharedResult<int>>(); }

// Appends one entry, such as "a value:5", once the outcome is known. Callers drop the returned
// task: the coroutine starts at once and runs on without it. The outcome and name are taken by
// value and live in its frame, but the log is a reference and must outlive the work.
QCoro::Task<void> joinRecord(QCoro::Task<std::string> outcome, std::vector<std::string>& log, std::string name) {
  log.push_back(name + " " + co_await std::move(outcome));
}

// The override refers to the clock, so it is declared second: members are destroyed in reverse
// order, and the process clock is restored before the manual one goes.
class JoinOnManualTime : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  platform::ScopedClockOverride use{clock};
};

}  // namespace

TEST_F(JoinOnManualTime, WithTimeoutPassesTheOutcomeWhenInTimeAndDropsALateOne) {
  struct Case {
    const char* name;
    std::function<void(SharedResult<int>&)> finish;  // run after 1 s
    std::chrono::milliseconds limit;
    std::string expected;
  } cases[] = {
      {"value in time", [](auto& g) { g.complete(7); }, 2s, "value:7"},
      {"error in time", [](auto& g) { g.fail(std::make_exception_ptr(std::runtime_error("refused"))); }, 2s,
       "error:refused"},
      {"late value", [](auto& g) { g.complete(7); }, 500ms, "error:Timed out after 500 ms waiting for reply"},
      {"late error", [](auto& g) { g.fail(std::make_exception_ptr(std::runtime_error("x"))); }, 500ms,
       "error:Timed out after 500 ms waiting for reply"},
  };
  // Each row finishes its gate at 1 s of manual time. With a 2 s limit the outcome wins; with 500
  // ms the timer has already fired during the first advance.
  for (const Case& c : cases) {
    QString reported;
    auto previous = platform::setUncaughtErrorSink([&](const QString&, const QString& m) { reported = m; });
    auto gate = newGate();
    std::vector<std::string> log;
    joinRecord(outcomeOf(platform::withTimeout(joinGated(gate), c.limit, "reply")), log, "r");
    clock.advance(1s);
    c.finish(*gate);
    // Goes to 6 s, well past both limits, so a timer left running after an in-time outcome would
    // show up as a second log entry or a pending timer.
    clock.advance(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"r " + c.expected})) << c.name;
    EXPECT_TRUE(reported.isEmpty()) << c.name;  // the loser is dropped without a report
    EXPECT_EQ(clock.pendingTimers(), 0u) << c.name;
    platform::setUncaughtErrorSink(previous);
  }
  // A task that has already ended never waits, whatever the limit.
  auto ready = []() -> QCoro::Task<int> { co_return 3; };
  // Even a limit of zero does not beat a result that is already there.
  EXPECT_EQ(testing_support::runTask(platform::withTimeout(ready(), 0ms)), 3);
}

TEST(WhenAll, ValuesInTaskOrderAndTheFirstFailureAfterAllHaveEnded) {
  auto a = newGate(), b = newGate(), c = newGate();
  std::vector<QCoro::Task<int>> tasks;
  tasks.push_back(joinGated(a));
  tasks.push_back(joinGated(b));
  tasks.push_back(joinGated(c));
  std::vector<int> values;
  bool ended = false;
  // Starts the join at once and leaves it suspended on the gates; the results come back through
  // the two references.
  [](std::vector<QCoro::Task<int>> t, std::vector<int>& out, bool& end) -> QCoro::Task<void> {
    out = co_await platform::whenAll(std::move(t));
    end = true;
  }(std::move(tasks), values, ended);
  // The gates complete in the order 3, 1, 2, yet the values must come out as 1, 2, 3, following
  // the task list.
  c.get()->complete(3);
  a->complete(1);
  EXPECT_FALSE(ended);
  b->complete(2);
  EXPECT_TRUE(ended);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));

  // Two failures: the join ends only when the last task has ended, with the earlier failure.
  auto d = newGate(), e = newGate(), f = newGate();
  std::vector<QCoro::Task<int>> more;
  more.push_back(joinGated(d));
  more.push_back(joinGated(e));
  more.push_back(joinGated(f));
  std::vector<std::string> log;
  joinRecord(outcomeOf([](std::vector<QCoro::Task<int>> t) -> QCoro::Task<int> {
           auto v = co_await platform::whenAll(std::move(t));
           co_return static_cast<int>(v.size());
         }(std::move(more))),
         log, "join");
  // The second task fails before the first, so "earlier" means earlier in time, not in the list.
  // Nothing is logged until the third gate completes.
  e->fail(std::make_exception_ptr(std::runtime_error("arm 2 failed")));
  d->fail(std::make_exception_ptr(std::runtime_error("arm 1 failed")));
  EXPECT_TRUE(log.empty());
  f->complete(0);
  EXPECT_EQ(log, (std::vector<std::string>{"join error:arm 2 failed"}));

  // Joining no tasks ends with an empty list instead of waiting.
  EXPECT_TRUE(testing_support::runTask(platform::whenAll(std::vector<QCoro::Task<int>>{})).empty());
}

TEST(WhenAll, AtOnceEndsWithTheFirstFailureAndSettledGivesEveryOutcome) {
  auto slow = newGate();
  std::vector<QCoro::Task<void>> tasks;
  tasks.push_back([](std::shared_ptr<SharedResult<int>> g) -> QCoro::Task<void> { co_await joinGated(g); }(slow));
  tasks.push_back([]() -> QCoro::Task<void> {
    // The co_return after the throw is unreachable but makes the lambda a coroutine, so the
    // exception is stored in the task instead of escaping from push_back.
    throw std::runtime_error("send failed");
    co_return;
  }());
  // The slow gate is still open here, so this could not finish if the join waited for all tasks.
  EXPECT_EQ(testing_support::runTask(outcomeOf(platform::whenAll(std::move(tasks), platform::Failure::AtOnce))),
            "error:send failed");
  slow->complete(1);  // the other task ran on; its outcome is dropped

  std::vector<QCoro::Task<int>> mixed;
  mixed.push_back([]() -> QCoro::Task<int> { co_return 4; }());
  mixed.push_back([]() -> QCoro::Task<int> {
    throw std::runtime_error("no");
    co_return 0;
  }());
  // A settled join does not throw: each entry holds a value or an error, at the index of its task.
  auto settled = testing_support::runTask(platform::whenAllSettled(std::move(mixed)));
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(*settled[0].value, 4);
  EXPECT_FALSE(settled[0].failed());
  EXPECT_TRUE(settled[1].failed());
  EXPECT_EQ(platform::errorText(settled[1].error), QStringLiteral("no"));
}

TEST(SharedAttempt, CallersJoinOneRunningAttemptAndAFreshOneStartsAfterItEnds) {
  SharedAttempt<int> attempt;
  int starts = 0;
  auto gate = newGate();
  // Captures the gate variable by reference, so an attempt started after it is reassigned waits on
  // the new gate.
  auto start = [&]() {
    ++starts;
    return joinGated(gate);
  };
  std::vector<std::string> log;
  joinRecord(outcomeOf(attempt.run(start)), log, "a");
  joinRecord(outcomeOf(attempt.run(start)), log, "b");
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(attempt.isRunning());
  // The attempt is let go before its callers resume: one that runs again starts afresh.
  bool restartedInside = false;
  // Joins the running attempt without a start function, and records on resuming whether the
  // attempt is still held. The error is swallowed because only that state matters here.
  [](SharedAttempt<int>& a, bool& out) -> QCoro::Task<void> {
    try {
      co_await a.join();
    } catch (const std::runtime_error&) {
    }
    out = !a.isHeld();
  }(attempt, restartedInside);
  // One failure reaches both run() callers and the joiner, all of them before this call returns.
  gate->fail(std::make_exception_ptr(std::runtime_error("stop failed")));
  EXPECT_EQ(log, (std::vector<std::string>{"a error:stop failed", "b error:stop failed"}));
  EXPECT_TRUE(restartedInside);
  EXPECT_FALSE(attempt.isHeld());
  gate = newGate();
  // The failed attempt is not reused: the start function runs a second time and its value reaches
  // c.
  joinRecord(outcomeOf(attempt.run(start)), log, "c");
  EXPECT_EQ(starts, 2);
  gate->complete(5);
  EXPECT_EQ(log.back(), "c value:5");
}

TEST(SharedAttempt, ClearedAttemptNeverLetsGoOfANewerOneAndKeptResultsAreShared) {
  // In this mode a finished attempt stays held, so later callers share its result until clear() is
  // called.
  SharedAttempt<int> wait(SharedAttempt<int>::Keep::UntilCleared);
  auto first = newGate();
  auto second = newGate();
  std::vector<std::string> log;
  joinRecord(outcomeOf(wait.run([&] { return joinGated(first); })), log, "old");
  wait.clear();  // e.g. a failed wait is cleared so that a fresh one starts
  joinRecord(outcomeOf(wait.run([&] { return joinGated(second); })), log, "new");
  // The cleared attempt ends after its replacement has started; its end must not release the
  // replacement.
  first->complete(1);  // the old attempt ends: its caller gets its value, the newer one stays
  EXPECT_EQ(log, (std::vector<std::string>{"old value:1"}));
  EXPECT_TRUE(wait.isRunning());
  second->complete(2);
  EXPECT_TRUE(wait.isHeld());  // kept until cleared
  // Gives 2, not 9: the kept result is returned and the new function's value is not used.
  EXPECT_EQ(testing_support::runTask(wait.run([]() -> QCoro::Task<int> { co_return 9; })), 2);

  // The owner may go while an attempt runs; its callers still get the result.
  auto owner = std::make_unique<SharedAttempt<int>>();
  auto gate = newGate();
  joinRecord(outcomeOf(owner->run([&] { return joinGated(gate); })), log, "orphan");
  // The caller is still suspended on the gate at this point, so the attempt's state has to outlive
  // its owner for the 8 to arrive.
  owner.reset();
  gate->complete(8);
  EXPECT_EQ(log.back(), "orphan value:8");
}
