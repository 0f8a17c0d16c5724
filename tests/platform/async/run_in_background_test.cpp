// Work on the thread pool awaited on the event loop: the result comes back on the loop's thread on
// a later turn, an owner gone meanwhile gets nothing and nothing leaks, the work's error reaches
// the awaiting coroutine as it was thrown, and long work does not keep Qt's own pool.

#include "platform/async/run_in_background.h"

#include "async_test_util.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>


#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing_support::runTask;
using testing_support::waitUntil;

// A result that counts its live instances (copies and moves included), on any thread.
struct Counted {
  static inline std::atomic<int> alive{0};
  std::vector<int> values;
  explicit Counted(std::vector<int> v) : values(std::move(v)) { ++alive; }
  Counted(const Counted& other) : values(other.values) { ++alive; }
  Counted(Counted&& other) noexcept : values(std::move(other.values)) { ++alive; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --alive; }
};

// Counts the turns of the event loop through a chain of posted calls, while it runs.
struct TurnCounter {
  std::shared_ptr<int> turns = std::make_shared<int>(0);
  std::shared_ptr<bool> ticking = std::make_shared<bool>(true);
  std::shared_ptr<std::function<void()>> tick = std::make_shared<std::function<void()>>();
  TurnCounter() {
    *tick = [turns = turns, ticking = ticking, weak = std::weak_ptr<std::function<void()>>(tick)] {
      if (!*ticking) return;
      ++*turns;
      if (auto next = weak.lock()) platform::postToNextTurn(*next);
    };
    platform::postToNextTurn(*tick);
  }
  ~TurnCounter() { *ticking = false; }
};

// The page-like owner of a result: it keeps what comes back while it exists.
class Owner : public QObject {
 public:
  std::optional<Counted> received;
};

// Starts background work for `owner` and hands its result over only while the owner exists.
QCoro::Task<void> fillOwner(QPointer<Owner> owner, std::shared_future<void> gate, std::shared_ptr<bool> resumed) {
  Counted result = co_await platform::runInBackground([gate] {
    gate.wait();
    return Counted({1, 2, 3});
  });
  *resumed = true;
  if (!owner) co_return;  // gone meanwhile: the result goes with this frame
  owner->received.emplace(std::move(result));
}

}  // namespace

TEST(RunInBackgroundTest, TheResultComesBackOnTheLoopThreadOnALaterTurn) {
  QThread* const loopThread = QCoreApplication::instance()->thread();
  struct Seen {
    QThread* workThread = nullptr;
    QThread* resumeThread = nullptr;
    int startTurn = -1;
    int resumeTurn = -1;
  };
  TurnCounter counter;
  const auto run = [&](Seen& seen) -> QCoro::Task<int> {
    seen.startTurn = *counter.turns;
    const int value = co_await platform::runInBackground([&seen] {
      seen.workThread = QThread::currentThread();
      return 42;
    });
    seen.resumeThread = QThread::currentThread();
    seen.resumeTurn = *counter.turns;
    co_return value;
  };
  Seen seen;
  EXPECT_EQ(runTask(run(seen)), 42);
  EXPECT_NE(seen.workThread, nullptr);
  EXPECT_NE(seen.workThread, loopThread);
  EXPECT_EQ(seen.resumeThread, loopThread);
  // Even work that is done at once spans a turn before the caller resumes.
  EXPECT_GT(seen.resumeTurn, seen.startTurn);

  // Work without a result, and a result that can only be moved.
  bool ran = false;
  runTask(platform::runInBackground([&ran] { ran = true; }));
  EXPECT_TRUE(ran);
  auto moved = runTask(platform::runInBackground([] { return std::make_unique<std::string>("moved"); }));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "moved");
}

TEST(RunInBackgroundTest, AnOwnerGoneMeanwhileGetsNothingAndNothingLeaks) {
  const int aliveBefore = Counted::alive.load();
  {
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    auto owner = new Owner();
    auto resumed = std::make_shared<bool>(false);
    QCoro::Task<void> task = fillOwner(QPointer<Owner>(owner), gate, resumed);
    delete owner;  // while the work still runs
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return *resumed; }));
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(Counted::alive.load(), aliveBefore);
  }
  {
    // The same with the owner still there: it gets the result.
    std::promise<void> release;
    auto owner = std::make_unique<Owner>();
    auto resumed = std::make_shared<bool>(false);
    QCoro::Task<void> task = fillOwner(QPointer<Owner>(owner.get()), release.get_future().share(), resumed);
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return *resumed; }));
    ASSERT_TRUE(owner->received);
    EXPECT_EQ(owner->received->values, (std::vector<int>{1, 2, 3}));
    owner.reset();
    EXPECT_EQ(Counted::alive.load(), aliveBefore);
  }
  {
    // A task dropped before its work ends: the work runs on and its result is destroyed once back.
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
      auto dropped = platform::runInBackground([gate, finished] {
        gate.wait();
        *finished = true;
        return Counted({7});
      });
    }
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return finished->load() && Counted::alive.load() == aliveBefore; }));
    async_test::drainTurns();
    EXPECT_EQ(Counted::alive.load(), aliveBefore);
  }
}

TEST(RunInBackgroundTest, TheWorksErrorReachesTheAwaitingCoroutineAsItWasThrown) {
  EXPECT_THROW(runTask(platform::runInBackground([]() -> int { throw std::invalid_argument("bad frame 3"); })),
               std::invalid_argument);
  try {
    runTask(platform::runInBackground([] { throw std::out_of_range("no such file"); }));
    FAIL() << "the error was not delivered";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(std::string(error.what()), "no such file");
  }
  EXPECT_EQ(
      runTask(async_test::outcomeOf(platform::runInBackground([]() -> int { throw std::runtime_error("disk full"); }))),
      "error:disk full");
}

TEST(RunInBackgroundTest, LongWorkLeavesQtsOwnPoolFree) {
  // Qt's painting waits on the loop for the parts it hands to its global pool: work of ours that
  // fills every thread a pool has must not keep those parts waiting.
  const int threads = std::max(QThreadPool::globalInstance()->maxThreadCount(), platform::backgroundPool().maxThreadCount());
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0};
  std::vector<QCoro::Task<int>> work;
  for (int i = 0; i < threads; ++i) {
    work.push_back(platform::runInBackground([gate, &started, i] {
      ++started;
      gate.wait();
      return i;
    }));
  }
  std::atomic<bool> qtPartRan = false;
  QThreadPool::globalInstance()->start([&qtPartRan] { qtPartRan = true; });
  const bool ran = waitUntil([&] { return qtPartRan.load(); }, std::chrono::seconds(10));
  open.set_value();
  EXPECT_TRUE(ran) << "a job of Qt's global pool waited behind " << started.load() << " background jobs";
  for (int i = 0; i < threads; ++i) EXPECT_EQ(runTask(std::move(work[i])), i);
  QThreadPool::globalInstance()->waitForDone();
}
