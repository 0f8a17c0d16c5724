/*
 * Exercises a one-shot wait that several paths may end: a reply, an error, a cancel, a time-out or
 * destruction. The first path to arrive fixes the outcome, and the registered connections,
 * subscriptions and cleanups are released before the waiter resumes. The tests start a wait,
 * trigger one path, run the task to its end and then try the losing paths.
 */
#include "platform/async/first_of.h"

#include "platform/async/broadcast_stream.h"
#include "platform/async/detach.h"

#include "async_test_util.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using platform::OneShot;

namespace {

// One way to end the wait. Paths other than the time-out use a limit of one hour so that the timer
// cannot win.
struct PathCase {
  const char* name;
  std::chrono::milliseconds timeout;
  std::function<void(OneShot<int>&, QObject&)> trigger;
  std::string expected;
  int handlerCalls;  // how often the reply handler ran in total
};

}  // namespace

TEST(OneShot, EachPathWinsOnceAndCleansUpOnce) {
  const PathCase cases[] = {
      {"reply", 1h, [](OneShot<int>&, QObject& source) { source.setObjectName("reply"); }, "value:7", 1},
      {"error", 1h,
       [](OneShot<int>& shot, QObject&) { shot.fail(std::make_exception_ptr(std::runtime_error("refused"))); },
       "error:refused", 0},
      {"cancel", 1h, [](OneShot<int>& shot, QObject&) { shot.cancel(); }, "error:Cancelled", 0},
      {"time-out", 1ms, [](OneShot<int>&, QObject&) {}, "error:Timed out after 1 ms waiting for status reply", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QObject source;
    OneShot<int> shot("status reply");
    int handlerCalls = 0;
    int cleanups = 0;
    // Starts at -1 so that a waiter that did not resume is told apart from one that resumed before
    // any cleanup ran, which would store 0.
    int cleanupsSeenByWaiter = -1;
    // Renaming the source object stands in for an incoming reply, since the signal carries the
    // handler call.
    shot.addConnection(QObject::connect(&source, &QObject::objectNameChanged, [&] {
      ++handlerCalls;
      shot.complete(7);
    }));
    shot.addCleanup([&] { ++cleanups; });

    // The lambda captures nothing and takes its state as parameters, because a coroutine's
    // parameters live in its frame while captures would belong to the lambda object.
    auto waiter = [](QCoro::Task<int> wait, const int& count, int& seen) -> QCoro::Task<std::string> {
      auto outcome = co_await async_test::outcomeOf(std::move(wait));
      seen = count;
      co_return outcome;
    };
    auto task = waiter(shot.wait(c.timeout), cleanups, cleanupsSeenByWaiter);
    c.trigger(shot, source);
    EXPECT_EQ(testing_support::runTask(std::move(task)), c.expected);
    EXPECT_TRUE(shot.isDone());
    EXPECT_EQ(cleanupsSeenByWaiter, 1);  // cleanups ran before the waiter resumed

    // Every other path is now a no-op, and the reply handler is disconnected.
    EXPECT_FALSE(shot.complete(1));
    EXPECT_FALSE(shot.fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_FALSE(shot.cancel());
    // The name must differ from "reply", as Qt emits the signal only on a change; the handler
    // count then proves the disconnection.
    source.setObjectName("late reply");
    async_test::drainTurns();
    EXPECT_EQ(handlerCalls, c.handlerCalls);
    EXPECT_EQ(cleanups, 1);
    // Waiting again after the end yields the stored outcome, not the values offered by the late
    // calls.
    EXPECT_EQ(testing_support::runTask(async_test::outcomeOf(shot.wait())), c.expected);
  }
}

TEST(OneShot, DestroyedWhilePendingCleansUpAndAbandonsWaiter) {
  auto shot = std::make_unique<OneShot<void>>();
  int cleanups = 0;
  shot->addCleanup([&] { ++cleanups; });
  auto task = async_test::outcomeOf(shot->wait(1h));
  shot.reset();
  EXPECT_EQ(cleanups, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check and
  // the rest of the message is left open.
  EXPECT_EQ(testing_support::runTask(std::move(task)).rfind("error:Abandoned", 0), 0u);
}

TEST(OneShot, CleanupAddedAfterTheOutcomeRunsAtOnceAndThrowingCleanupIsReported) {
  QString reported;
  auto previous = platform::setUncaughtErrorSink([&](const QString&, const QString& message) { reported = message; });
  OneShot<void> shot;
  int later = 0;
  shot.addCleanup([] { throw std::runtime_error("Exception: cleanup broke"); });
  EXPECT_TRUE(shot.complete());
  // The cleanup's exception does not stop complete() from succeeding, and its "Exception: " prefix
  // is gone from the reported text.
  EXPECT_EQ(reported, QStringLiteral("cleanup broke"));
  shot.addCleanup([&] { ++later; });
  EXPECT_EQ(later, 1);
  EXPECT_EQ(testing_support::runTask(async_test::outcomeOf(shot.wait())), "done");
  platform::setUncaughtErrorSink(previous);
}

TEST(OneShot, TimeoutErrorCarriesItsDuration) {
  const platform::TimeoutError error(2000ms);
  EXPECT_EQ(error.after(), 2000ms);
  EXPECT_STREQ(error.what(), "Timed out after 2000 ms");
}

TEST(OneShot, StreamSubscriptionEndsWithTheFirstPath) {
  platform::BroadcastStream<int> replies;
  OneShot<int> shot;
  int seen = 0;
  // The callback completes the one-shot that owns this very subscription, so the subscription is
  // cancelled while its own listener is running.
  shot.addSubscription(replies.listen([&](const int& v) {
    ++seen;
    shot.complete(v);
  }));
  auto task = shot.wait(1h);
  EXPECT_TRUE(replies.hasListeners());
  replies.add(5);
  // Holds before any event loop turn, so 6 finds no listener and the result stays 5.
  EXPECT_FALSE(replies.hasListeners());
  replies.add(6);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(testing_support::runTask(std::move(task)), 5);
}
