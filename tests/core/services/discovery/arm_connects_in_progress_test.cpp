#include "core/services/discovery/arm_connects_in_progress.h"

#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/clock.h"
#include "platform/async/next_turn.h"
#include "platform/testing/test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;

ArmConnection armNamed(const char* serial) {
  ArmConnection arm;
  arm.serial = QString::fromLatin1(serial);
  return arm;
}

// An exit's end of the connects under way: each attempt is cancelled and waited for; of those
// that ended without handing their arm over, only the ones that had selected it are given back,
// with why the hand-back failed (none when it did not). An attempt that hands its arm over, one
// that never selected its arm, and one that ended before the exit, are not. Each one's end comes
// on a later turn, as the flow's own clean-up does.
TEST(ArmConnectsInProgressTest, AnExitCancelsEachConnectAndGetsBackTheArmsSelectedAndNotHandedOver) {
  const auto connects = ArmConnectsInProgress::create();
  struct Row {
    const char* serial;
    bool selects;
    bool handsOver;
    std::exception_ptr handBack;
  };
  const auto refused = std::make_exception_ptr(ArmCommandException(QStringLiteral("invalid_sn")));
  const Row rows[] = {{"SELECTED", true, false, nullptr},
                      {"REFUSED", true, false, refused},
                      {"HANDED", true, true, nullptr},
                      {"UNSELECTED", false, false, nullptr}};
  std::vector<int> cancels(std::size(rows), 0);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    auto own = std::make_shared<std::uint64_t>(0);
    const std::weak_ptr<ArmConnectsInProgress> weak = connects;
    *own = connects->begin(armNamed(row.serial), [weak, own, row, i, &cancels] {
      ++cancels[i];
      platform::postToNextTurn([weak, own, row] {
        if (const auto list = weak.lock()) list->ended(*own, row.handBack);
      });
    });
    if (row.selects) connects->selected(*own);
    if (row.handsOver) connects->handedOver(*own);
  }
  // One that ended by itself before the exit is gone from the list.
  const std::uint64_t early = connects->begin(armNamed("EARLY"), [] {});
  connects->selected(early);
  connects->ended(early);

  const std::vector<ArmConnectsInProgress::Left> left = runTask(connects->endAll(5s));
  EXPECT_EQ(cancels, (std::vector<int>{1, 1, 1, 1}));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].arm.serial, QStringLiteral("SELECTED"));
  EXPECT_FALSE(left[0].failure);
  EXPECT_EQ(left[1].arm.serial, QStringLiteral("REFUSED"));
  EXPECT_EQ(left[1].failure, refused);
  EXPECT_TRUE(connects->empty());
}

// An attempt that does not end within the exit's limit is given back as such (its wait ran out).
TEST(ArmConnectsInProgressTest, AConnectThatDoesNotEndInTimeIsGivenBackWithTheTimeOut) {
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  const auto connects = ArmConnectsInProgress::create();
  const std::uint64_t id = connects->begin(armNamed("STUCK"), [] {});
  connects->selected(id);
  testing_support::Background<std::vector<ArmConnectsInProgress::Left>> ending(connects->endAll(2s));
  testing_support::spinFor(5ms);
  EXPECT_FALSE(ending.done());
  clock.advance(2s);
  ASSERT_TRUE(testing_support::waitUntil([&] { return ending.done(); }));
  const std::vector<ArmConnectsInProgress::Left> gone = ending.value();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].arm.serial, QStringLiteral("STUCK"));
  EXPECT_TRUE(gone[0].failure);
}

}  // namespace
}  // namespace core
