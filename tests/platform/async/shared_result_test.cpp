/*
 * Checks a result that is settled once, by a value or an error, and hands that outcome to every
 * coroutine waiting for it. The tests start waiters as dropped tasks, which run up to their wait
 * and log what they get once resumed. Reading the log before and after the event loop turns tells
 * a waiter resumed inside the completing call from one resumed on a later turn.
 */
#include "platform/async/shared_result.h"

#include "async_test_util.h"

#include <memory>
#include <string>
#include <vector>

using platform::AbandonedError;
using platform::SharedResult;

namespace {

// The result is touched only before the co_await, so it may be destroyed while this waits; the log
// has to outlive the wait. outcomeOf makes text of an error too, so a failure is logged instead of
// escaping: 42 gives "a value:42".
QCoro::Task<void> recordInto(const SharedResult<int>& result, std::vector<std::string>& log, std::string name) {
  auto wait = result.wait();
  std::string outcome = co_await async_test::outcomeOf(std::move(wait));
  log.push_back(name + " " + outcome);
}

}  // namespace

TEST(SharedResult, SeveralAwaitersGetTheValueInOrderAndLaterCompletionsAreIgnored) {
  SharedResult<int> result;
  std::vector<std::string> log;
  recordInto(result, log, "a");
  recordInto(result, log, "b");
  recordInto(result, log, "c");
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(result.isCompleted());

  EXPECT_TRUE(result.complete(42));
  // Resumed synchronously, in the order they started waiting.
  EXPECT_EQ(log, (std::vector<std::string>{"a value:42", "b value:42", "c value:42"}));
  EXPECT_TRUE(result.isCompleted());

  // The first call settled the outcome: later ones return false and leave 42 in place.
  EXPECT_FALSE(result.complete(7));
  EXPECT_FALSE(result.fail(std::make_exception_ptr(std::runtime_error("late"))));
  // A waiter arriving after completion gets the first value without suspending.
  recordInto(result, log, "late");
  EXPECT_EQ(log.back(), "late value:42");
  EXPECT_EQ(testing_support::runTask(result.wait()), 42);
}

TEST(SharedResult, ErrorIsRethrownToEveryAwaiter) {
  SharedResult<int> result;
  std::vector<std::string> log;
  recordInto(result, log, "a");
  recordInto(result, log, "b");
  EXPECT_TRUE(result.fail(std::make_exception_ptr(std::runtime_error("link lost"))));
  EXPECT_FALSE(result.complete(1));
  EXPECT_EQ(log, (std::vector<std::string>{"a error:link lost", "b error:link lost"}));
  // A wait begun after the failure gets the same error as the earlier ones.
  EXPECT_THROW(testing_support::runTask(result.wait()), std::runtime_error);
}

TEST(SharedResult, VoidResultCompletesOnce) {
  SharedResult<void> closed;
  bool resumed = false;
  [](const SharedResult<void>& r, bool& flag) -> QCoro::Task<void> {
    co_await r.wait();
    flag = true;
  }(closed, resumed);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(closed.complete());
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(closed.complete());
  EXPECT_NO_THROW(testing_support::runTask(closed.wait()));
}

TEST(SharedResult, DestroyedWhileWaitedForAbandonsWaitersOnALaterTurn) {
  auto result = std::make_unique<SharedResult<int>>();
  std::vector<std::string> log;
  recordInto(*result, log, "a");
  recordInto(*result, log, "b");
  result.reset();
  // Never resumed from inside the destructor.
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(testing_support::waitUntil([&] { return log.size() == 2; }));
  const std::string abandoned = std::string("error:") + AbandonedError().what();
  EXPECT_EQ(log, (std::vector<std::string>{"a " + abandoned, "b " + abandoned}));
}

TEST(SharedResult, AwaiterMayDestroyTheResultWhileBeingResumed) {
  auto result = std::make_unique<SharedResult<std::string>>();
  std::vector<std::string> log;
  auto first = [](SharedResult<std::string>& r, std::unique_ptr<SharedResult<std::string>>& owner,
                  std::vector<std::string>& out) -> QCoro::Task<void> {
    out.push_back("first " + co_await r.wait());
    // Destroys the result while its complete() is still on the stack; r must not be used from here
    // on.
    owner.reset();
  };
  auto second = [](SharedResult<std::string>& r, std::vector<std::string>& out) -> QCoro::Task<void> {
    out.push_back("second " + co_await r.wait());
  };
  first(*result, result, log);
  second(*result, log);
  // Resumes first, which destroys the result, and must still reach second with the value, so
  // complete() cannot rely on the object once a waiter has run.
  EXPECT_TRUE(result->complete("done"));
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"first done", "second done"}));
}

TEST(SharedResult, MoveAssignOverAPendingResultAbandonsIt) {
  SharedResult<int> target;
  std::vector<std::string> log;
  recordInto(target, log, "old");
  SharedResult<int> replacement;
  // The waiter on the old state is abandoned, while target takes over the fresh one and can still
  // be completed with 3 below.
  target = std::move(replacement);
  ASSERT_TRUE(testing_support::waitUntil([&] { return log.size() == 1; }));
  // Finding the text at position 0 makes this a prefix test; the rest of the message is left open.
  EXPECT_EQ(log[0].rfind("old error:Abandoned", 0), 0u) << log[0];
  EXPECT_TRUE(target.complete(3));
  EXPECT_EQ(testing_support::runTask(target.wait()), 3);
}

TEST(SharedResult, NextTurnResumptionLetsTheCompletingCodeFinishFirst) {
  // A reply handler completes the request inside a stream delivery; the request's caller must
  // continue only after every listener of that frame has seen it.
  SharedResult<int> reply(platform::Resume::NextTurn);
  std::vector<std::string> log;
  recordInto(reply, log, "caller");
  // The value is stored at once, so a second complete() is refused even though the caller resumes
  // only on the next turn.
  EXPECT_TRUE(reply.complete(5));
  log.push_back("other listener");
  EXPECT_TRUE(reply.isCompleted());
  EXPECT_FALSE(reply.complete(6));
  recordInto(reply, log, "late");  // a waiter arriving after completion does not wait a turn
  EXPECT_EQ(log, (std::vector<std::string>{"other listener", "late value:5"}));
  async_test::drainTurns(1);
  EXPECT_EQ(log, (std::vector<std::string>{"other listener", "late value:5", "caller value:5"}));
}
