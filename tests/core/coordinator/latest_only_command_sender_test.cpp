// The latest-only sender with a send function whose replies the test gives by hand.

#include "core/services/arm_command/latest_only_command_sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/services/arm_command/arm_command_result.h"
#include "failure_of.h"
#include "platform/async/shared_result.h"
#include "platform/async/uncaught_error.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"

namespace coordinator_test {
namespace {

using core::ArmCommandException;
using core::LatestOnlyCommandSender;
using Json = platform::ordered_json;
using testing_support::runTask;

using Reply = platform::SharedResult<void>;

// The reply is a by-value parameter, so the coroutine's frame keeps it alive until it is answered;
// a failure set on it comes out of the co_await and so fails the send.
QCoro::Task<void> awaitReply(std::shared_ptr<Reply> reply) { co_await reply->wait(); }

Json command(double x) { return Json{{"type", "stream_update"}, {"x", x}}; }

// A send records its command and stays unfinished until the test calls succeed() or refuse(). The
// sender acts inside these calls, so what it sent next can be checked on the following line,
// without turning an event loop.
class SenderTest : public ::testing::Test {
 protected:
  std::vector<Json> sent;
  // replies[i] answers sent[i]. With one send in flight at a time the last entry is the open one,
  // which succeed() and refuse() rely on; both need a send to have been made first.
  std::vector<std::shared_ptr<Reply>> replies;
  std::vector<QString> reported;
  std::function<void()> onErrorThrows;
  std::shared_ptr<LatestOnlyCommandSender> sender = LatestOnlyCommandSender::create(
      [this](Json c) {
        sent.push_back(std::move(c));
        replies.push_back(std::make_shared<Reply>());
        return awaitReply(replies.back());
      },
      [this](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const ArmCommandException& e) {
          reported.push_back(e.reason());
        } catch (const std::exception& e) {
          reported.push_back(QString::fromUtf8(e.what()));
        }
        // Called after the reason is stored, so `reported` holds the entry even when this throws.
        if (onErrorThrows) onErrorThrows();
      });

  void succeed() { replies.back()->complete(); }
  void refuse(const char* reason) {
    replies.back()->fail(std::make_exception_ptr(ArmCommandException(QString::fromLatin1(reason))));
  }
  std::vector<double> sentX() const {
    std::vector<double> out;
    for (const Json& c : sent) out.push_back(c["x"].get<double>());
    return out;
  }
};

TEST_F(SenderTest, KeepsOnlyTheNewestCommandWhileOneIsInFlight) {
  Json mine = command(2.0);
  EXPECT_TRUE(sender->submit(command(1.0)));
  EXPECT_TRUE(sender->submit(mine));
  // Takes the place of 2, whose submit had still returned true: being accepted does not promise
  // that a command is sent.
  EXPECT_TRUE(sender->submit(command(3.0)));
  mine["x"] = 99.0;  // the sender holds its own copy
  EXPECT_EQ(sentX(), (std::vector<double>{1.0}));
  succeed();
  EXPECT_EQ(sentX(), (std::vector<double>{1.0, 3.0}));
  succeed();
  runTask(sender->idle());
  EXPECT_TRUE(reported.empty());
}

TEST_F(SenderTest, ClearingDropsOnlyThePendingCommandAndTheSenderGoesOn) {
  EXPECT_TRUE(sender->submit(command(1.0)));
  EXPECT_TRUE(sender->submit(command(2.0)));
  sender->clearPending();
  succeed();
  runTask(sender->idle());
  EXPECT_EQ(sentX(), (std::vector<double>{1.0})) << "the cleared command is never sent";
  EXPECT_TRUE(sender->active());
  EXPECT_TRUE(sender->submit(command(3.0)));
  succeed();
  EXPECT_EQ(sentX(), (std::vector<double>{1.0, 3.0}));
}

TEST_F(SenderTest, ACommandJustRefusedIsNotSentAgainUntilSomethingSucceeds) {
  sender->submit(command(1.0));
  sender->submit(command(1.0));  // pending, identical to the one in flight
  refuse("ik_unreachable");
  EXPECT_EQ(sentX(), (std::vector<double>{1.0}));  // the identical pending one was dropped
  // The same command with its keys in another order is the same command.
  EXPECT_FALSE(sender->submit(Json{{"x", 1.0}, {"type", "stream_update"}}));
  EXPECT_TRUE(sender->submit(command(1.5)));
  refuse("ik_unreachable");
  EXPECT_TRUE(sender->submit(command(2.0)));
  succeed();
  // Refused at first, but 2 has succeeded since, so the same command is accepted and goes out
  // again.
  EXPECT_TRUE(sender->submit(command(1.0)));
  succeed();
  runTask(sender->idle());
  EXPECT_EQ(sentX(), (std::vector<double>{1.0, 1.5, 2.0, 1.0}));
  EXPECT_EQ(reported, (std::vector<QString>{QStringLiteral("ik_unreachable")}));  // once for the run of two
}

TEST_F(SenderTest, ReportsRefusalsOncePerReasonInARowAndCancellationsOnlyWhenExpired) {
  struct Row {
    const char* reason;
    bool reported;
  };
  // The first two are cancellations and stay silent. The first candidate_expired is reported and
  // its repeat is not; joint_limit_violation breaks the run, so the last candidate_expired is
  // reported again, which makes three reports in all.
  const Row rows[] = {
      {"superseded_by_joint_intent", false}, {"request_cancelled", false},    {"candidate_expired", true},
      {"candidate_expired", false},          {"joint_limit_violation", true}, {"candidate_expired", true},
  };
  std::size_t expected = 0;
  double x = 0.0;
  for (const Row& row : rows) {
    // Each row sends a new x, 1 to 6, so that no command is turned away as the one just refused.
    ASSERT_TRUE(sender->submit(command(x += 1.0))) << row.reason;
    refuse(row.reason);
    if (row.reported) ++expected;
    ASSERT_EQ(reported.size(), expected) << row.reason;
    if (row.reported) EXPECT_EQ(reported.back(), QString::fromLatin1(row.reason));
  }
  EXPECT_TRUE(sender->active());
}

TEST_F(SenderTest, AnyOtherFailureIsReportedOnceAndClosesTheSender) {
  sender->submit(command(1.0));
  sender->submit(command(2.0));
  // Unlike a refusal such as ik_unreachable, this failure ends the sender: the pending 2 is
  // dropped and later commands are turned away.
  refuse("transport_send_failed");
  EXPECT_EQ(reported, (std::vector<QString>{QStringLiteral("transport_send_failed")}));
  EXPECT_FALSE(sender->active());
  EXPECT_FALSE(sender->submit(command(3.0)));
  runTask(sender->idle());
  EXPECT_EQ(sentX(), (std::vector<double>{1.0}));
}

TEST_F(SenderTest, IdleAfterCloseWaitsForTheCommandInFlightOnly) {
  runTask(sender->idle());  // nothing runs
  sender->submit(command(1.0));
  sender->submit(command(2.0));
  sender->close();
  EXPECT_FALSE(sender->submit(command(3.0)));
  bool idle = false;
  // The lambda object is gone after this statement while its coroutine still runs, so it captures
  // nothing and takes what it needs as parameters, which are copied into the frame.
  auto waiting = [](std::shared_ptr<LatestOnlyCommandSender> s, bool* done) -> QCoro::Task<void> {
    co_await s->idle();
    *done = true;
  }(sender, &idle);
  // The task started when it was called and is already suspended in idle(), as the command in
  // flight is unanswered.
  EXPECT_FALSE(idle);
  succeed();
  runTask(std::move(waiting));
  EXPECT_TRUE(idle);
  EXPECT_EQ(sentX(), (std::vector<double>{1.0}));
}

TEST_F(SenderTest, ACommandTheSendInFlightTakesInsteadOfItsOwnWaitsNowhereAndCountsAsWhatWentOut) {
  // The send in flight takes newer commands until it has dispatched its own.
  bool dispatched = false;
  std::vector<double> replaced;
  sender = LatestOnlyCommandSender::create(
      [this](Json c) {
        sent.push_back(std::move(c));
        replies.push_back(std::make_shared<Reply>());
        return awaitReply(replies.back());
      },
      [this](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const ArmCommandException& e) {
          reported.push_back(e.reason());
        }
      },
      [&](const Json& c) {
        // True means the send in flight took the command in place of its own, so the sender keeps
        // nothing pending; false leaves the command to wait its turn.
        if (dispatched) return false;
        replaced.push_back(c["x"].get<double>());
        return true;
      });
  sender->submit(command(1.0));
  EXPECT_TRUE(sender->submit(command(2.0)));
  EXPECT_TRUE(sender->submit(command(3.0)));
  EXPECT_EQ(replaced, (std::vector<double>{2.0, 3.0}));
  dispatched = true;
  EXPECT_TRUE(sender->submit(command(4.0)));  // too late for the send in flight: pending here
  EXPECT_EQ(replaced, (std::vector<double>{2.0, 3.0}));
  // The refusal is of the command the send went out with (3), not of the one it was given (1).
  refuse("ik_unreachable");
  EXPECT_EQ(sentX(), (std::vector<double>{1.0, 4.0}));
  // 3 is what was refused, so it is turned away, while 1 is accepted although the first send was
  // submitted with it.
  EXPECT_FALSE(sender->submit(command(3.0)));
  EXPECT_TRUE(sender->submit(command(1.0)));
  // The first reply ends 4 and puts 1 in flight; the second ends 1.
  succeed();
  succeed();
  runTask(sender->idle());
  EXPECT_EQ(sentX(), (std::vector<double>{1.0, 4.0, 1.0}));
  EXPECT_EQ(reported, (std::vector<QString>{QStringLiteral("ik_unreachable")}));
}

TEST_F(SenderTest, AFailingErrorCallbackEndsThePumpWithItsFailure) {
  std::vector<QString> uncaught;
  // Replaced for this test and put back before `uncaught`, which the sink refers to, goes out of
  // scope.
  const platform::UncaughtErrorSink previous =
      platform::setUncaughtErrorSink([&](const QString&, const QString& message) { uncaught.push_back(message); });
  onErrorThrows = [] { throw std::runtime_error("callback broke"); };
  sender->submit(command(1.0));
  sender->submit(command(2.0));
  // Taken before the refusal so that a waiter is there when the pump fails; the same error reaches
  // both it and the sink.
  auto idle = sender->idle();
  refuse("ik_unreachable");
  EXPECT_THROW(runTask(std::move(idle)), std::runtime_error);
  platform::setUncaughtErrorSink(previous);
  EXPECT_EQ(sentX(), (std::vector<double>{1.0}));
  // Nobody need wait for idle() to hear of it.
  EXPECT_EQ(uncaught, (std::vector<QString>{QStringLiteral("callback broke")}));
}

}  // namespace
}  // namespace coordinator_test
