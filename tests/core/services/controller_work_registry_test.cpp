#include "core/services/controller_work_registry.h"

#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/shared_result.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace core {
namespace {

using namespace std::chrono_literals;
using Stage = ControllerWorkRegistry::Stage;
using testing_support::runTask;
using testing_support::waitUntil;

// GatedWorkEnds that say when they start and finish when the test lets them.
struct GatedWorkEnds {
  std::vector<QString> started;
  std::vector<QString> finished;
  std::map<QString, std::shared_ptr<platform::SharedResult<void>>> gates;

  ControllerWorkRegistry::End gated(const QString& name) {
    auto gate = std::make_shared<platform::SharedResult<void>>();
    gates[name] = gate;
    return [this, name, gate]() -> QCoro::Task<void> {
      started.push_back(name);
      co_await gate->wait();
      finished.push_back(name);
    };
  }
};

// The stages run in the pages' order whatever the order of adding; the entries of one stage end at
// once; each stage waits for the one before; ended entries leave the registry.
TEST(ControllerWorkRegistryTest, StagesInTheExitsOrderAndTheEntriesOfAStageAtOnce) {
  const auto registry = ControllerWorkRegistry::create();
  GatedWorkEnds ends;
  platform::Subscription preview = registry->add(Stage::cameraPreview, QStringLiteral("末端画面预览"), ends.gated("preview"));
  platform::Subscription left = registry->add(Stage::calibration, QStringLiteral("left calibration"), ends.gated("left"));
  platform::Subscription vr = registry->add(Stage::armControl, QStringLiteral("VR 控制"), ends.gated("vr"));
  platform::Subscription right = registry->add(Stage::calibration, QStringLiteral("right calibration"), ends.gated("right"));
  EXPECT_EQ(registry->pending(), (std::vector<QString>{"VR 控制", "left calibration", "right calibration", "末端画面预览"}));

  std::optional<std::vector<ControllerWorkRegistry::Unended>> result;
  platform::detach([](std::shared_ptr<ControllerWorkRegistry> registry, auto* result) -> QCoro::Task<void> {
    *result = co_await registry->endAll(30s);
  }(registry, &result));
  ASSERT_TRUE(waitUntil([&] { return ends.started.size() == 1; }));
  EXPECT_EQ(ends.started, std::vector<QString>{"vr"});
  ends.gates["vr"]->complete();
  ASSERT_TRUE(waitUntil([&] { return ends.started.size() == 3; }));
  EXPECT_EQ(ends.finished, std::vector<QString>{"vr"});  // both calibrations started before either ended
  ends.gates["right"]->complete();
  ends.gates["left"]->complete();
  ASSERT_TRUE(waitUntil([&] { return ends.started.size() == 4; }));
  EXPECT_EQ(ends.started.back(), QStringLiteral("preview"));
  ends.gates["preview"]->complete();
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(registry->pending().empty());
}

// An end that fails and one that does not end within the limit are reported and stay, and are
// told so before the report; the limit covers the whole; work whose owner said it ended is not
// ended again, and a handle that outlives its registry is harmless.
TEST(ControllerWorkRegistryTest, FailuresAndTimeOutsAreReportedAndStayAndEndedWorkLeaves) {
  platform::ManualClock clock(0, 0);
  platform::ScopedClockOverride scoped(clock);
  auto registry = ControllerWorkRegistry::create();
  GatedWorkEnds ends;
  int endedByOwner = 0;
  std::vector<QString> givenUp;
  const auto tell = [&givenUp](QString label) { return [&givenUp, label] { givenUp.push_back(label); }; };
  platform::Subscription stuck =
      registry->add(Stage::armControl, QStringLiteral("stuck"), ends.gated("stuck"), tell(QStringLiteral("stuck")));
  platform::Subscription failing = registry->add(
      Stage::calibration, QStringLiteral("failing"),
      []() -> QCoro::Task<void> {
        throw std::runtime_error("runtime refused the stop");
        co_return;
      },
      tell(QStringLiteral("failing")));
  platform::Subscription done = registry->add(
      Stage::cameraPreview, QStringLiteral("done"),
      [&]() -> QCoro::Task<void> {
        ++endedByOwner;
        co_return;
      },
      tell(QStringLiteral("done")));
  done.cancel();  // the owner ended it itself
  EXPECT_EQ(registry->pending(), (std::vector<QString>{"stuck", "failing"}));

  std::optional<std::vector<ControllerWorkRegistry::Unended>> result;
  platform::detach([](std::shared_ptr<ControllerWorkRegistry> registry, auto* result) -> QCoro::Task<void> {
    *result = co_await registry->endAll(1000ms);
  }(registry, &result));
  ASSERT_TRUE(waitUntil([&] { return ends.started.size() == 1; }));
  EXPECT_TRUE(givenUp.empty());
  clock.advance(1000ms);  // the whole limit goes to the first stage: the second gets no time left
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(givenUp, (std::vector<QString>{"stuck", "failing"}));
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].label, QStringLiteral("stuck"));
  EXPECT_FALSE((*result)[0].reason.isEmpty());
  EXPECT_EQ((*result)[1].label, QStringLiteral("failing"));
  EXPECT_EQ(endedByOwner, 0);
  EXPECT_EQ(registry->pending(), (std::vector<QString>{"stuck", "failing"}));

  ends.gates["stuck"]->complete();
  registry.reset();
  stuck.cancel();
  failing.cancel();
}

}  // namespace
}  // namespace core
