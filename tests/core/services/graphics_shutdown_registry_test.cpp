/*
 * Checks how the registry runs the work of several producers one piece at a time, and how
 * stopping, quiescing and closing a producer act on pieces that are queued or already running. The
 * tests build pieces with gated, logged or failing, hand them to run, and wrap the returned task
 * in observe so its outcome can be read without waiting. A gate held by the test keeps one piece
 * suspended while others queue behind it. Completing the gate resumes the chain inside that very
 * call, so the next line can already compare outcomes and log order.
 */
#include "core/services/graphics_shutdown_registry.h"

#include "platform/async/shared_result.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::GraphicsProducer;
using core::GraphicsShutdownRegistry;
using platform::SharedResult;

namespace {

// The outcome of a task as it stands: "pending", "done" or "error:<what>". Tasks start at once,
// and the gates below resume their waiters synchronously, so no event loop is needed.
struct Outcome {
  // The string is shared, so what watch writes later is seen through the copy of the Outcome that
  // observe returned.
  std::shared_ptr<std::string> text = std::make_shared<std::string>("pending");
  std::string get() const { return *text; }
};

// Both parameters are taken by value so that they live in the coroutine frame and stay valid while
// it is suspended on the task.
QCoro::Task<void> watch(QCoro::Task<void> task, std::shared_ptr<std::string> text) {
  try {
    co_await std::move(task);
    *text = "done";
  } catch (const std::exception& e) {
    *text = std::string("error:") + e.what();
  }
}

struct Watched {
  Outcome outcome;
  QCoro::Task<void> driver;
};

// A task that has already finished is read at once, so the outcome can be "done" or "error:..." by
// the time this returns; otherwise it stays "pending" until the task ends.
Watched observe(QCoro::Task<void> task) {
  Outcome outcome;
  auto driver = watch(std::move(task), outcome.text);
  return {outcome, std::move(driver)};
}

// Work that logs its start, waits for `gate` and logs its end.
GraphicsShutdownRegistry::Work gated(std::vector<std::string>& log, const SharedResult<void>& gate, std::string name) {
  // log and gate are held by reference and must outlive the piece. The captures belong to the
  // closure, not to the coroutine frame, so the closure too must still exist when name is read
  // after the wait.
  return [&log, &gate, name]() -> QCoro::Task<void> {
    log.push_back(name + " start");
    co_await gate.wait();
    log.push_back(name + " end");
  };
}

GraphicsShutdownRegistry::Work logged(std::vector<std::string>& log, std::string name) {
  return [&log, name]() -> QCoro::Task<void> {
    log.push_back(name);
    co_return;
  };
}

GraphicsShutdownRegistry::Work failing(std::vector<std::string>& log, std::string name) {
  return [&log, name]() -> QCoro::Task<void> {
    log.push_back(name);
    throw std::runtime_error(name + " failed");
    // Unreachable, but it makes the lambda a coroutine: the exception is then stored in the task
    // and surfaces where it is awaited, instead of leaving the call itself.
    co_return;
  };
}

using Log = std::vector<std::string>;

TEST(GraphicsShutdownRegistryTest, TwoProducersNeverOverlapAndContextIsMadeCurrentPerPiece) {
  Log log;
  auto registry = GraphicsShutdownRegistry::create([&log] { log.push_back("current"); });
  auto a = registry->createProducer({}, logged(log, "cleanup a"));
  auto b = registry->createProducer({}, logged(log, "cleanup b"));
  EXPECT_EQ(registry->producerCount(), 2);
  SharedResult<void> gateA;
  auto renderA = observe(a->run(gated(log, gateA, "a")));
  auto renderB = observe(b->run(logged(log, "b")));
  // b has not logged "current" either: the context is made current when a piece's turn comes, not
  // when it is queued.
  EXPECT_EQ(log, (Log{"current", "a start"}));
  EXPECT_EQ(b->inFlight(), 1);  // waiting in the chain counts as in flight
  EXPECT_EQ(renderB.outcome.get(), "pending");

  gateA.complete();
  EXPECT_EQ(log, (Log{"current", "a start", "a end", "current", "b"}));
  EXPECT_EQ(renderA.outcome.get(), "done");
  EXPECT_EQ(renderB.outcome.get(), "done");
  EXPECT_EQ(a->inFlight(), 0);
  EXPECT_EQ(b->inFlight(), 0);
}

TEST(GraphicsShutdownRegistryTest, AFailingPieceFailsOnlyItsCallerAndTheChainGoesOn) {
  Log log;
  auto registry = GraphicsShutdownRegistry::create();
  auto a = registry->createProducer({}, logged(log, "cleanup a"));
  auto b = registry->createProducer({}, logged(log, "cleanup b"));
  SharedResult<void> gate;
  auto first = observe(a->run(gated(log, gate, "first")));
  // Queued between two healthy pieces of different producers, so the test sees both that the error
  // reaches this caller and that b's piece still gets its turn.
  auto broken = observe(a->run(failing(log, "render")));
  auto next = observe(b->run(logged(log, "next")));
  gate.complete();
  EXPECT_EQ(broken.outcome.get(), "error:render failed");
  EXPECT_EQ(next.outcome.get(), "done");
  EXPECT_EQ(log, (Log{"first start", "first end", "render", "next"}));
  EXPECT_FALSE(a->isStopped());
  EXPECT_EQ(a->inFlight(), 0);
}

// Work handed to a stopped producer ends as "done" rather than as an error, though it was not
// called, and it leaves nothing counted as in flight or pending.
TEST(GraphicsShutdownRegistryTest, RunAfterStopRunsNothing) {
  Log log;
  int stops = 0;
  auto registry = GraphicsShutdownRegistry::create();
  auto producer = registry->createProducer([&stops] { ++stops; }, logged(log, "cleanup"));
  producer->stop();
  EXPECT_EQ(stops, 1);
  auto render = observe(producer->run(logged(log, "render")));
  EXPECT_EQ(render.outcome.get(), "done");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(producer->inFlight(), 0);
  EXPECT_EQ(registry->pendingWork(), 0);
}

TEST(GraphicsShutdownRegistryTest, QueuedWorkOvertakenByStopIsSkippedAndTwoQuiescesShareOneCompletion) {
  Log log;
  auto registry = GraphicsShutdownRegistry::create();
  auto other = registry->createProducer({}, logged(log, "cleanup other"));
  auto producer = registry->createProducer([&log] { log.push_back("onStop"); }, logged(log, "cleanup"));
  SharedResult<void> gate;
  auto longPiece = observe(other->run(gated(log, gate, "long")));
  auto queued = observe(producer->run(logged(log, "queued")));
  // Each of the two calls runs onStop at once, which gives the two entries before "long end". Both
  // then wait, because the queued piece counts as in flight until the chain reaches it and passes
  // over it.
  auto q1 = observe(producer->quiesce());
  auto q2 = observe(producer->quiesce());
  EXPECT_EQ(q1.outcome.get(), "pending");
  EXPECT_EQ(q2.outcome.get(), "pending");

  gate.complete();
  // The queued piece passed without running; onStop ran again when it ended; both waits ended.
  EXPECT_EQ(log, (Log{"long start", "onStop", "onStop", "long end", "onStop"}));
  EXPECT_EQ(queued.outcome.get(), "done");
  EXPECT_EQ(q1.outcome.get(), "done");
  EXPECT_EQ(q2.outcome.get(), "done");
  EXPECT_EQ(producer->inFlight(), 0);

  // With nothing in flight a quiesce completes at once.
  auto q3 = observe(producer->quiesce());
  EXPECT_EQ(q3.outcome.get(), "done");
}

TEST(GraphicsShutdownRegistryTest, CloseTwiceRunsTheCleanupOnceAfterQueuedWork) {
  Log log;
  auto registry = GraphicsShutdownRegistry::create();
  auto other = registry->createProducer({}, logged(log, "cleanup other"));
  auto producer = registry->createProducer({}, logged(log, "cleanup"));
  std::weak_ptr<GraphicsProducer> weak = producer;
  SharedResult<void> gateOther;
  SharedResult<void> gateOwn;
  auto own = observe(producer->run(gated(log, gateOwn, "own")));
  auto foreign = observe(other->run(gated(log, gateOther, "foreign")));
  // The chain now holds own, foreign and then the cleanup. The second close joins the first, so
  // "cleanup" appears once in the log although both calls end as "done".
  auto c1 = observe(producer->close());
  auto c2 = observe(producer->close());
  producer.reset();  // the registry keeps it alive until closed
  ASSERT_FALSE(weak.expired());

  gateOwn.complete();  // own work started before the stop and finishes
  EXPECT_EQ(c1.outcome.get(), "pending");
  gateOther.complete();  // the cleanup runs after the other producer's piece queued before it
  EXPECT_EQ(log, (Log{"own start", "own end", "foreign start", "foreign end", "cleanup"}));
  EXPECT_EQ(c1.outcome.get(), "done");
  EXPECT_EQ(c2.outcome.get(), "done");
  EXPECT_EQ(registry->producerCount(), 1);
  // The finished tasks are still held by this test, so this also shows that they do not keep a
  // closed producer alive.
  EXPECT_TRUE(weak.expired());
  (void)own;
  (void)foreign;
}

TEST(GraphicsShutdownRegistryTest, ACloseAfterSuccessSharesItAndRunsNothing) {
  Log log;
  auto registry = GraphicsShutdownRegistry::create();
  auto producer = registry->createProducer({}, logged(log, "cleanup"));
  auto first = observe(producer->close());
  EXPECT_EQ(first.outcome.get(), "done");
  EXPECT_TRUE(producer->isClosed());
  // The registry has let go of the producer by now; the test's own pointer is what still allows
  // this call.
  auto again = observe(producer->close());
  EXPECT_EQ(again.outcome.get(), "done");
  EXPECT_EQ(log, (Log{"cleanup"}));
  EXPECT_EQ(registry->producerCount(), 0);
}

// A failed cleanup leaves the producer stopped but not closed and still held by the registry, so
// close can be tried again. Attempt 1 throws, attempt 2 succeeds, and the third close shares that
// success, leaving attempts at 2.
TEST(GraphicsShutdownRegistryTest, AFailingCleanupRetriedRunsExactlyTwice) {
  int attempts = 0;
  auto registry = GraphicsShutdownRegistry::create();
  auto producer = registry->createProducer({}, [&attempts]() -> QCoro::Task<void> {
    if (++attempts == 1) throw std::runtime_error("texture release failed");
    co_return;
  });
  auto first = observe(producer->close());
  EXPECT_EQ(first.outcome.get(), "error:texture release failed");
  EXPECT_TRUE(producer->isStopped());
  EXPECT_FALSE(producer->isClosed());
  EXPECT_TRUE(registry->holds(producer.get()));

  auto second = observe(producer->close());
  EXPECT_EQ(second.outcome.get(), "done");
  auto third = observe(producer->close());
  EXPECT_EQ(third.outcome.get(), "done");
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(producer->isClosed());
  EXPECT_FALSE(registry->holds(producer.get()));
}

TEST(GraphicsShutdownRegistryTest, ASetUpEndingAfterStopLeavesNoRunningTicker) {
  // The viewer's set-up starts its frame ticker at its end; onStop releases the ticker.
  bool tickerRunning = false;
  auto registry = GraphicsShutdownRegistry::create();
  auto producer = registry->createProducer([&tickerRunning] { tickerRunning = false; }, [] {
    return []() -> QCoro::Task<void> { co_return; }();
  });
  SharedResult<void> textureReady;
  // This piece has already started when close comes, so it is not skipped and still sets
  // tickerRunning to true at its end. The flag is false afterwards because onStop runs again once
  // the piece has ended; the call made at the stop itself came too early to release anything.
  auto setUp = observe(producer->run([&]() -> QCoro::Task<void> {
    co_await textureReady.wait();
    tickerRunning = true;
  }));
  auto close = observe(producer->close());  // the view tears the viewer down mid set-up
  textureReady.complete();
  EXPECT_EQ(setUp.outcome.get(), "done");
  EXPECT_EQ(close.outcome.get(), "done");
  EXPECT_FALSE(tickerRunning);
}

TEST(GraphicsShutdownRegistryTest, WorkOfAProducerWhoseRegistryIsGoneFails) {
  auto registry = GraphicsShutdownRegistry::create();
  auto producer = registry->createProducer({}, [] { return []() -> QCoro::Task<void> { co_return; }(); });
  // The producer does not keep its registry alive, so dropping this pointer is enough to release
  // it. A later run reports an error without calling the work, unlike a run after stop, which ends
  // quietly.
  registry.reset();
  bool ran = false;
  auto render = observe(producer->run([&ran]() -> QCoro::Task<void> {
    ran = true;
    co_return;
  }));
  EXPECT_EQ(render.outcome.get(), "error:graphics registry released before its producer");
  EXPECT_FALSE(ran);
}

}  // namespace
