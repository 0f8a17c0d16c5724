/*
 * Checks that a chain runs queued coroutine operations one after another and gives each caller its
 * own result or error. The tests queue factories with run() and hold the first operation at a
 * SharedResult gate, so that the rest pile up behind it until the gate is completed. A shared log,
 * or a list of stack positions, shows what ran and when. outcomeOf turns a result or an exception
 * into text that can be compared.
 */
#include "platform/async/serial_chain.h"

#include "platform/async/shared_result.h"

#include "async_test_util.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using platform::AbandonedError;
using platform::SerialChain;
using platform::SharedResult;

namespace {

// An operation that logs its start, waits for `gate` and returns `value`.
std::function<QCoro::Task<int>()> gated(std::vector<std::string>& log, const SharedResult<void>& gate,
                                        std::string name, int value) {
  // The coroutine reads name from the closure again after its wait, so the function object has to
  // stay alive until the task ends.
  return [&log, &gate, name, value]() -> QCoro::Task<int> {
    log.push_back(name + " start");
    co_await gate.wait();
    log.push_back(name + " end");
    co_return value;
  };
}

// Without a co_await the operation finishes inside the call that starts it, so the chain can move
// on without a turn of the loop.
std::function<QCoro::Task<int>()> immediate(std::vector<std::string>& log, std::string name, int value) {
  return [&log, name, value]() -> QCoro::Task<int> {
    log.push_back(name + " ran");
    co_return value;
  };
}

}  // namespace

TEST(SerialChain, RunsOperationsOneAtATimeInCallOrder) {
  SerialChain chain;
  std::vector<std::string> log;
  SharedResult<void> gateA;
  auto a = async_test::outcomeOf(chain.run<int>(gated(log, gateA, "a", 1)));
  auto b = async_test::outcomeOf(chain.run<int>(immediate(log, "b", 2)));
  auto c = async_test::outcomeOf(chain.run<int>([&log]() -> QCoro::Task<int> {
    log.push_back("c start");
    co_await platform::nextTurn();
    log.push_back("c end");
    co_return 3;
  }));
  auto d = async_test::outcomeOf(chain.run<int>(immediate(log, "d", 4)));
  // The running operation counts too: a has started and b, c and d are queued, which makes 4.
  EXPECT_EQ(chain.pending(), 4);
  // Only the first has started; the others' factories have not been called.
  EXPECT_EQ(log, (std::vector<std::string>{"a start"}));

  // Resumes a on the spot; b and c start within the same call, and c stops at its nextTurn(), so d
  // is not in the log yet.
  gateA.complete();
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b ran", "c start"}));
  EXPECT_EQ(testing_support::runTask(std::move(d)), "value:4");
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b ran", "c start", "c end", "d ran"}));
  EXPECT_EQ(testing_support::runTask(std::move(a)), "value:1");
  EXPECT_EQ(testing_support::runTask(std::move(b)), "value:2");
  EXPECT_EQ(testing_support::runTask(std::move(c)), "value:3");
  EXPECT_EQ(chain.pending(), 0);
}

TEST(SerialChain, FailingOperationOnlyFailsItsOwnCaller) {
  SerialChain chain;
  std::vector<std::string> log;
  SharedResult<void> gate;
  auto a = async_test::outcomeOf(chain.run<int>(gated(log, gate, "a", 1)));
  auto b = async_test::outcomeOf(chain.run<int>([]() -> QCoro::Task<int> {
    co_await platform::nextTurn();
    throw std::runtime_error("step b failed");
  }));
  // A factory that throws before producing a task counts as a failing step as well.
  auto c = async_test::outcomeOf(chain.run<int>([]() -> QCoro::Task<int> { throw std::logic_error("no task"); }));
  auto d = async_test::outcomeOf(chain.run<void>([&log]() -> QCoro::Task<void> {
    log.push_back("d ran");
    co_return;
  }));
  gate.complete();
  EXPECT_EQ(testing_support::runTask(std::move(a)), "value:1");
  EXPECT_EQ(testing_support::runTask(std::move(b)), "error:step b failed");
  EXPECT_EQ(testing_support::runTask(std::move(c)), "error:no task");
  EXPECT_EQ(testing_support::runTask(std::move(d)), "done");
  // Being last in the log, d shows that two failures in a row did not stop the queue.
  EXPECT_EQ(log.back(), "d ran");
  EXPECT_EQ(chain.pending(), 0);
}

TEST(SerialChain, IdleWaitsForEverythingQueuedBeforeIt) {
  SerialChain chain;
  std::vector<std::string> log;
  SharedResult<void> gate1;
  SharedResult<void> gate2;
  auto a = chain.run<int>(gated(log, gate1, "a", 1));
  auto b = chain.run<int>(gated(log, gate2, "b", 2));
  bool idle = false;
  // Chain and flag come in as parameters because the coroutine frame keeps those; captures would
  // go with the temporary lambda when this statement ends.
  [](SerialChain& c, bool& flag) -> QCoro::Task<void> {
    co_await c.idle();
    flag = true;
  }(chain, idle);
  // Ends a and starts b, which now holds at gate2, so idle() must go on waiting.
  gate1.complete();
  async_test::drainTurns();
  EXPECT_FALSE(idle);
  gate2.complete();
  EXPECT_TRUE(idle);
  // An idle chain is idle at once.
  EXPECT_NO_THROW(testing_support::runTask(chain.idle()));
}

TEST(SerialChain, DestroyedChainFinishesTheRunningStepAndAbandonsTheRest) {
  auto chain = std::make_unique<SerialChain>();
  std::vector<std::string> log;
  SharedResult<void> gate;
  auto running = async_test::outcomeOf(chain->run<int>(gated(log, gate, "running", 1)));
  auto queued = async_test::outcomeOf(chain->run<int>(immediate(log, "queued", 2)));
  bool idle = false;
  [](SerialChain& c, bool& flag) -> QCoro::Task<void> {
    co_await c.idle();
    flag = true;
  }(*chain, idle);

  chain.reset();
  EXPECT_FALSE(idle);  // nothing is resumed from inside the destructor
  EXPECT_EQ(testing_support::runTask(std::move(queued)), std::string("error:") +
                                                            "operation chain destroyed before the operation started");
  // The flag is set only if idle() ends without an error, and it does so while the running step is
  // still held at the gate.
  ASSERT_TRUE(testing_support::waitUntil([&] { return idle; }));
  gate.complete();
  EXPECT_EQ(testing_support::runTask(std::move(running)), "value:1");
  EXPECT_EQ(log, (std::vector<std::string>{"running start", "running end"}));
}

namespace {
// The current stack position, from a plain (non-coroutine) call.
__attribute__((noinline)) std::uintptr_t stackPosition() {
  // Kept out of line, the function has a frame of its own, whose address follows the depth of its
  // caller.
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}
}  // namespace

TEST(SerialChain, LongQueueOfSynchronousStepsDoesNotGrowTheStack) {
  SerialChain chain;
  SharedResult<void> gate;
  std::vector<std::string> log;
  auto first = chain.run<int>(gated(log, gate, "first", 0));
  constexpr int kSteps = 2000;
  std::vector<std::uintptr_t> positions;
  for (int i = 0; i < kSteps; ++i) {
    // Dropped tasks keep running; each step notes where on the stack it runs.
    chain.run<void>([&positions]() -> QCoro::Task<void> {
      positions.push_back(stackPosition());
      co_return;
    });
  }
  // Runs all 2000 steps before it returns. Were each step started from inside the one before, the
  // stack would deepen every time and the last position would differ from the first.
  gate.complete();
  ASSERT_EQ(positions.size(), static_cast<size_t>(kSteps));
  // Handed over in a loop: the last step runs at the same depth as the first.
  EXPECT_EQ(positions.front(), positions.back());
  EXPECT_EQ(chain.pending(), 0);
}
