#include "platform/system/termination_signals.h"

#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <vector>

namespace {

using platform::TerminationSignals;
using testing_support::waitUntil;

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

TEST(TerminationSignalsNames, NamesOfTheSignals) {
  EXPECT_EQ(TerminationSignals::name(SIGTERM), QStringLiteral("SIGTERM"));
  EXPECT_EQ(TerminationSignals::name(SIGINT), QStringLiteral("SIGINT"));
  EXPECT_EQ(TerminationSignals::name(SIGHUP), QStringLiteral("SIGHUP"));
  EXPECT_EQ(TerminationSignals::name(SIGUSR1), QStringLiteral("signal %1").arg(SIGUSR1));
}

}  // namespace
