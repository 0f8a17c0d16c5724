#include "platform/system/termination_signals.h"

#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::TerminationSignals;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// What a disposition set before the helper saw (the one that must come back).
volatile std::sig_atomic_t earlierHandlerCalls = 0;
extern "C" void earlierHandler(int) { earlierHandlerCalls = earlierHandlerCalls + 1; }

// Each test starts with a counting handler on every termination signal and puts the dispositions
// it found back at the end.
class TerminationSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    earlierHandlerCalls = 0;
    for (const int signalNumber : TerminationSignals::signalNumbers()) {
      struct sigaction counting {};
      counting.sa_handler = &earlierHandler;
      sigemptyset(&counting.sa_mask);
      ::sigaction(signalNumber, &counting, &saved_[signalNumber]);
    }
  }
  void TearDown() override {
    for (const int signalNumber : TerminationSignals::signalNumbers()) ::sigaction(signalNumber, &saved_[signalNumber], nullptr);
  }
  static void setDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
  }
  static void (*disposition(int signalNumber))(int) {
    struct sigaction now {};
    ::sigaction(signalNumber, nullptr, &now);
    return now.sa_handler;
  }

  struct sigaction saved_[65] {};
};

// Each signal reaches the callback on the event loop, after the handler returned, once and in the
// order the signals came; the process goes on and the earlier handlers see none of them.
TEST_F(TerminationSignalsTest, EachSignalBecomesOneCallOnTheEventLoopInOrder) {
  std::vector<int> seen;
  TerminationSignals forwarding([&](int signalNumber) { seen.push_back(signalNumber); });
  EXPECT_EQ(forwarding.handledSignals(), (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));

  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(seen.empty());  // nothing runs inside the signal handler
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGTERM}));
  EXPECT_EQ(earlierHandlerCalls, 0);
}

// restoreDefaults (and the end of the object) hands the signals back to what handled them
// before; a signal ignored at the start stays ignored throughout and afterwards.
TEST_F(TerminationSignalsTest, RestoreGivesTheEarlierDispositionsBackAndIgnoredSignalsStayIgnored) {
  setDisposition(SIGHUP, SIG_IGN);
  std::vector<int> seen;
  {
    TerminationSignals forwarding([&](int signalNumber) { seen.push_back(signalNumber); });
    EXPECT_EQ(forwarding.handledSignals(), (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    EXPECT_NE(disposition(SIGTERM), &earlierHandler);

    forwarding.restoreDefaults();
    EXPECT_EQ(disposition(SIGTERM), &earlierHandler);
    EXPECT_EQ(disposition(SIGINT), &earlierHandler);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(earlierHandlerCalls, 1);  // the handler in force is the earlier one
  }
  EXPECT_EQ(disposition(SIGTERM), &earlierHandler);
  EXPECT_EQ(disposition(SIGHUP), SIG_IGN);

  // A new object takes the signals again after the first one ended.
  TerminationSignals again([&](int signalNumber) { seen.push_back(signalNumber); });
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return seen == std::vector<int>{SIGTERM}; }));
}

// One object at a time: a second one would leave the first one's pipe unread.
TEST_F(TerminationSignalsTest, ASecondObjectIsRefused) {
  TerminationSignals first([](int) {});
  EXPECT_THROW(TerminationSignals([](int) {}), std::logic_error);
  EXPECT_NE(disposition(SIGTERM), &earlierHandler);
}

// What the watchdog did, told from its thread: the signal it found untaken, and the end it asked
// for (in place of the process's end).
class WatchdogRecord {
 public:
  TerminationSignals::UntakenSignalWatch watch(std::chrono::milliseconds limit) {
    TerminationSignals::UntakenSignalWatch watch;
    watch.limit = limit;
    watch.exitCode = 7;
    watch.onUntaken = [this](int signalNumber) {
      const std::lock_guard<std::mutex> lock(mutex_);
      untaken_ = signalNumber;
      thread_ = std::this_thread::get_id();
    };
    watch.end = [this](int code) {
      const std::lock_guard<std::mutex> lock(mutex_);
      code_ = code;
      endedAt_ = std::chrono::steady_clock::now();
      ended_.notify_all();
    };
    return watch;
  }
  // Waits for the end without turning the event loop (that is the one held here); false when
  // none came within the bound.
  bool waitForEnd(std::chrono::milliseconds bound = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, bound, [this] { return code_.has_value(); });
  }
  bool ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return code_.has_value();
  }
  std::optional<int> untaken() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return untaken_;
  }
  std::optional<int> code() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  std::thread::id thread() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }
  std::chrono::steady_clock::time_point endedAt() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return endedAt_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> untaken_;
  std::optional<int> code_;
  std::thread::id thread_;
  std::chrono::steady_clock::time_point endedAt_;
};

// A signal the event loop has not taken within the limit (the loop's thread held before it reads
// the signal, or inside the signal's call) ends the process from the watchdog's own thread, with
// its last words first, once the limit has passed and not before.
TEST_F(TerminationSignalsTest, ASignalNotTakenWithinTheLimitEndsTheProcessFromTheWatchdog) {
  constexpr auto limit = 300ms;
  for (const bool heldInsideTheCall : {false, true}) {
    SCOPED_TRACE(heldInsideTheCall ? "held inside the signal's call" : "held before the loop reads the signal");
    WatchdogRecord record;
    std::vector<int> seen;
    TerminationSignals forwarding([&](int signalNumber) {
      seen.push_back(signalNumber);
      if (heldInsideTheCall) record.waitForEnd();
    });
    forwarding.watchUntakenSignals(record.watch(limit));

    const auto raised = std::chrono::steady_clock::now();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    if (heldInsideTheCall) {
      ASSERT_TRUE(waitUntil([&] { return record.ended(); }));
      EXPECT_EQ(seen, std::vector<int>{SIGTERM});
    } else {
      ASSERT_TRUE(record.waitForEnd());
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(record.untaken(), SIGTERM);
    EXPECT_EQ(record.code(), 7);
    EXPECT_NE(record.thread(), std::this_thread::get_id());
    EXPECT_GE(record.endedAt() - raised, limit);
    EXPECT_EQ(earlierHandlerCalls, 0);
  }
}

// A signal the loop has taken never ends the process, however long ago it came: the next one the
// loop does not take is the one the watchdog names.
TEST_F(TerminationSignalsTest, ATakenSignalIsNeverTheOneTheWatchdogEndsOn) {
  WatchdogRecord record;
  std::vector<int> seen;
  TerminationSignals forwarding([&](int signalNumber) { seen.push_back(signalNumber); });
  forwarding.watchUntakenSignals(record.watch(200ms));
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return seen == std::vector<int>{SIGTERM}; }));

  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_TRUE(record.waitForEnd());
  EXPECT_EQ(record.untaken(), SIGHUP);
  EXPECT_THROW(forwarding.watchUntakenSignals(record.watch(200ms)), std::logic_error);
}

// An exit as the watchdog sees it end: held or not, its code, when.
struct Stuck {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<bool> held;
  std::optional<int> code;
  std::chrono::steady_clock::time_point at;

  TerminationSignals::ExitWatch watch(std::chrono::milliseconds stall, std::optional<std::chrono::milliseconds> limit) {
    TerminationSignals::ExitWatch w;
    w.stallLimit = stall;
    w.limit = limit;
    w.exitCode = 9;
    w.onStuck = [this](bool stuckHeld) {
      const std::lock_guard<std::mutex> lock(mutex);
      held = stuckHeld;
    };
    w.end = [this](int endCode) {
      const std::lock_guard<std::mutex> lock(mutex);
      code = endCode;
      at = std::chrono::steady_clock::now();
      ended.notify_all();
    };
    return w;
  }
  bool endedYet() {
    const std::lock_guard<std::mutex> lock(mutex);
    return code.has_value();
  }
  std::optional<bool> heldWhenEnded() {
    const std::lock_guard<std::mutex> lock(mutex);
    return held;
  }
};

// An exit that has begun is followed by the same watchdog: its event loop must keep turning (a
// thread held in a call that does not return ends it once the stall limit has passed, and not
// while the loop turns; an exit without a limit of its own too), and it must end within its limit
// even while the loop turns. A later exit watch keeps the earlier end; without the watchdog there
// is nothing to follow an exit.
TEST_F(TerminationSignalsTest, AnExitThatHasBegunEndsWithinItsLimitsWhateverTheLoopDoes) {
  using Limit = std::optional<std::chrono::milliseconds>;
  for (const Limit limit : {Limit(60s), Limit()}) {
    SCOPED_TRACE(limit ? "the loop held" : "the loop held, the exit without a limit");
    WatchdogRecord untaken;
    Stuck stuck;
    TerminationSignals forwarding([](int) {});
    EXPECT_THROW(forwarding.watchExit(stuck.watch(1500ms, limit)), std::logic_error);
    forwarding.watchUntakenSignals(untaken.watch(60s));
    forwarding.watchExit(stuck.watch(1500ms, limit));
    EXPECT_TRUE(forwarding.isExitWatched());
    testing_support::spinFor(2500ms);  // the loop turns: nothing ends
    EXPECT_FALSE(stuck.endedYet());
    const auto heldAt = std::chrono::steady_clock::now();
    {
      std::unique_lock<std::mutex> lock(stuck.mutex);
      ASSERT_TRUE(stuck.ended.wait_for(lock, 10s, [&] { return stuck.code.has_value(); }));
    }
    EXPECT_EQ(stuck.held, true);
    EXPECT_EQ(stuck.code, 9);
    // (Its last turn came up to one of its timer's periods, a quarter of the limit, before.)
    EXPECT_GE(stuck.at - heldAt, 1500ms - 400ms);
    EXPECT_FALSE(untaken.ended());
  }
  {
    SCOPED_TRACE("the loop turning, the exit too long");
    WatchdogRecord untaken;
    Stuck stuck;
    TerminationSignals forwarding([](int) {});
    forwarding.watchUntakenSignals(untaken.watch(60s));
    const auto begun = std::chrono::steady_clock::now();
    forwarding.watchExit(stuck.watch(5s, 400ms));
    forwarding.watchExit(stuck.watch(5s, 30s));  // a later watch keeps the earlier end
    ASSERT_TRUE(waitUntil([&] { return stuck.endedYet(); }, 10s));
    EXPECT_EQ(stuck.held, false);
    EXPECT_GE(stuck.at - begun, 400ms);
    EXPECT_LT(stuck.at - begun, 5s);
  }
}

// An exit that did not happen (its window kept) is followed no longer: the loop held afterwards,
// with a signal waiting, is ended for the signal once its limit has passed, not for the exit's far
// shorter stall limit. The next exit is followed afresh, without the end of the one before.
TEST_F(TerminationSignalsTest, AnExitThatDidNotHappenIsFollowedNoLonger) {
  {
    SCOPED_TRACE("the loop held afterwards");
    WatchdogRecord untaken;
    Stuck kept;
    TerminationSignals forwarding([](int) {});
    forwarding.endExitWatch();  // nothing to end yet
    forwarding.watchUntakenSignals(untaken.watch(1500ms));
    forwarding.watchExit(kept.watch(200ms, std::nullopt));
    forwarding.endExitWatch();
    EXPECT_FALSE(forwarding.isExitWatched());
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(untaken.waitForEnd());  // the loop held here
    EXPECT_EQ(untaken.untaken(), SIGTERM);
    EXPECT_FALSE(kept.endedYet());
  }
  {
    SCOPED_TRACE("the next exit");
    WatchdogRecord untaken;
    Stuck kept;
    Stuck next;
    TerminationSignals forwarding([](int) {});
    forwarding.watchUntakenSignals(untaken.watch(60s));
    forwarding.watchExit(kept.watch(5s, 200ms));
    forwarding.endExitWatch();
    const auto begun = std::chrono::steady_clock::now();
    forwarding.watchExit(next.watch(5s, 1000ms));
    ASSERT_TRUE(waitUntil([&] { return next.endedYet(); }, 10s));
    EXPECT_EQ(next.heldWhenEnded(), false);
    EXPECT_GE(next.at - begun, 1000ms);
    EXPECT_FALSE(kept.endedYet());
  }
}

TEST(TerminationSignalsNames, NamesOfTheSignals) {
  EXPECT_EQ(TerminationSignals::name(SIGTERM), QStringLiteral("SIGTERM"));
  EXPECT_EQ(TerminationSignals::name(SIGINT), QStringLiteral("SIGINT"));
  EXPECT_EQ(TerminationSignals::name(SIGHUP), QStringLiteral("SIGHUP"));
  EXPECT_EQ(TerminationSignals::name(SIGUSR1), QStringLiteral("signal %1").arg(SIGUSR1));
}

}  // namespace
