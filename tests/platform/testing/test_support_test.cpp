#include "platform/testing/test_support.h"

#include <QCoro/QCoroTimer>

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
  EXPECT_THROW(testing_support::runTask(delayedValue(1, 500ms), 20ms), testing_support::DeadlineExceeded);
}
