#include "platform/testing/test_support.h"

#include <QCoro/QCoroTimer>

#include <memory>

using namespace std::chrono_literals;

namespace {
QCoro::Task<int> delayedValue(int value, std::chrono::milliseconds delay) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(delay);
  co_await timer;
  co_return value;
}

QCoro::Task<void> delayedThrow() {
  co_await delayedValue(0, 1ms);
  throw std::runtime_error("boom");
}
}  // namespace

TEST(TestSupport, RunTaskReturnsValueAndRethrows) {
  EXPECT_EQ(testing_support::runTask(delayedValue(7, 5ms)), 7);
  EXPECT_THROW(testing_support::runTask(delayedThrow()), std::runtime_error);
}

TEST(TestSupport, RunTaskFailsPastDeadline) {
  auto finished = std::make_shared<bool>(false);
  auto slow = [](std::shared_ptr<bool> flag) -> QCoro::Task<int> {
    const int value = co_await delayedValue(1, 200ms);
    *flag = true;
    co_return value;
  };
  EXPECT_THROW(testing_support::runTask(slow(finished), 20ms), testing_support::DeadlineExceeded);
  // The abandoned coroutine still runs to its end later and frees itself.
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(testing_support::waitUntil([&] { return *finished; }));
}

TEST(TestSupport, WaitUntilAnswersTrueOnceTheConditionWasSeen) {
  // A condition that holds for one look only, as when later events of the same turn change it.
  int looks = 0;
  EXPECT_TRUE(testing_support::waitUntil([&] { return ++looks == 3; }, 5s));
  EXPECT_EQ(looks, 3) << "not looked at again once seen";
  EXPECT_FALSE(testing_support::waitUntil([] { return false; }, 20ms));
}
