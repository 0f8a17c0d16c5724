#include "platform/async/detach.h"
#include "platform/async/detached_tasks.h"
#include "platform/async/shared_result.h"
#include "platform/async/timer.h"
#include "platform/async/next_turn.h"

#include "async_test_util.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <string>
#include <utility>
#include <vector>

namespace {

// Replaces the uncaught-error sink with a recorder for one test.
class SinkRecorder {
 public:
  SinkRecorder() {
    previous_ = platform::setUncaughtErrorSink(
        [this](const QString& context, const QString& message) { reports.emplace_back(context, message); });
  }
  ~SinkRecorder() { platform::setUncaughtErrorSink(std::move(previous_)); }
  std::vector<std::pair<QString, QString>> reports;

 private:
  platform::UncaughtErrorSink previous_;
};

QCoro::Task<void> failLater(std::string message) {
  co_await platform::nextTurn();
  throw std::runtime_error(message);
}

QCoro::Task<int> countLater(int& counter) {
  co_await platform::nextTurn();
  co_return ++counter;
}

}  // namespace

TEST(Detach, ExceptionsOfDetachedWorkGoToTheSink) {
  SinkRecorder sink;
  platform::detach(failLater("Exception: socket closed"), QStringLiteral("link.reconnect"));
  // A callable whose call itself throws, before any task exists.
  platform::detach([]() -> QCoro::Task<void> { throw std::runtime_error("no start"); }, QStringLiteral("starter"));
  EXPECT_EQ(sink.reports.size(), 1u);  // the synchronous one is reported at once
  ASSERT_TRUE(testing_support::waitUntil([&] { return sink.reports.size() == 2; }));
  EXPECT_EQ(sink.reports[0], std::make_pair(QStringLiteral("starter"), QStringLiteral("no start")));
  EXPECT_EQ(sink.reports[1], std::make_pair(QStringLiteral("link.reconnect"), QStringLiteral("socket closed")));

  // Non-standard exceptions are reported too.
  platform::reportUncaughtError(QStringLiteral("odd"), std::make_exception_ptr(42));
  EXPECT_EQ(sink.reports.back().first, QStringLiteral("odd"));
  EXPECT_FALSE(sink.reports.back().second.isEmpty());
}

TEST(Detach, SuccessfulWorkRunsToItsEndWithoutReports) {
  SinkRecorder sink;
  int counter = 0;
  platform::detach(countLater(counter));                                   // Task<int>
  platform::detach([&counter] { return countLater(counter); }, "callable");  // callable returning Task<int>
  ASSERT_TRUE(testing_support::waitUntil([&] { return counter == 2; }));
  async_test::drainTurns();
  EXPECT_TRUE(sink.reports.empty());
}

TEST(Detach, ThrowingSinkDoesNotEscapeAndEmptySinkRestoresTheDefault) {
  auto previous = platform::setUncaughtErrorSink([](const QString&, const QString&) { throw std::runtime_error("sink"); });
  EXPECT_NO_THROW(platform::reportUncaughtError("ctx", std::make_exception_ptr(std::runtime_error("x"))));
  bool called = false;
  platform::setUncaughtErrorSink([&](const QString&, const QString&) { called = true; });
  auto mine = platform::setUncaughtErrorSink({});
  ASSERT_TRUE(mine);
  mine(QString(), QString());
  EXPECT_TRUE(called);
  // The default sink is in place again: reporting prints and returns.
  EXPECT_NO_THROW(platform::reportUncaughtError("ctx", std::make_exception_ptr(std::runtime_error("x"))));
  platform::setUncaughtErrorSink(previous);
}

TEST(DetachedTasks, AnExitsDrainLetsDetachedWorkEndAndIsBoundedByWhatNeverEnds) {
  const std::size_t before = platform::liveDetachedTasks();
  // Work that ends after a timer: counted while it runs, ended by the drain.
  bool slept = false;
  platform::detach([](bool& done) -> QCoro::Task<void> {
    co_await platform::sleepFor(std::chrono::milliseconds(30));
    done = true;
  }(slept));
  EXPECT_EQ(platform::liveDetachedTasks(), before + 1);
  EXPECT_TRUE(platform::drainDetachedTasks(std::chrono::seconds(20)));
  EXPECT_TRUE(slept);
  EXPECT_EQ(platform::liveDetachedTasks(), before);

  // Work waiting on an answer that does not come: the drain gives up at its bound and says so.
  platform::SharedResult<void> answer;
  bool ended = false;
  platform::detach([](platform::SharedResult<void>& awaited, bool& done) -> QCoro::Task<void> {
    co_await awaited.wait();
    done = true;
  }(answer, ended));
  EXPECT_FALSE(platform::drainDetachedTasks(std::chrono::milliseconds(50)));
  EXPECT_FALSE(ended);
  EXPECT_EQ(platform::liveDetachedTasks(), before + 1);
  answer.complete();
  EXPECT_TRUE(platform::drainDetachedTasks(std::chrono::seconds(20)));
  EXPECT_TRUE(ended);
  EXPECT_EQ(platform::liveDetachedTasks(), before);
}

TEST(DetachedTasks, TheDrainRunsTheLoopAfterAnExitRequestedOutsideTheApplicationsLoop) {
  // QCoreApplication::exit outside exec() makes every new QEventLoop return at once; the drain
  // must still serve timers then.
  QCoreApplication::exit(0);
  bool slept = false;
  platform::detach([](bool& done) -> QCoro::Task<void> {
    co_await platform::sleepFor(std::chrono::milliseconds(30));
    done = true;
  }(slept));
  const bool drained = platform::drainDetachedTasks(std::chrono::seconds(20));
  // The application's loop, entered and left once, forgets the exit request for the next tests.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(slept);
}

TEST(NextTurn, ResumesAfterTheWorkAlreadyQueued) {
  std::vector<std::string> log;
  platform::postToNextTurn([&] { log.push_back("queued before"); });
  auto task = [](std::vector<std::string>& out) -> QCoro::Task<void> {
    out.push_back("suspending");
    co_await platform::nextTurn();
    out.push_back("resumed");
  }(log);
  platform::postToNextTurn([&] { log.push_back("queued after"); });
  log.push_back("caller continues");
  EXPECT_EQ(log, (std::vector<std::string>{"suspending", "caller continues"}));
  testing_support::runTask(std::move(task));
  async_test::drainTurns(1);
  EXPECT_EQ(log, (std::vector<std::string>{"suspending", "caller continues", "queued before", "resumed",
                                           "queued after"}));
}
