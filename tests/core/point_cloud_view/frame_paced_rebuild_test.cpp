// The paced rebuild of a 3D view's overlays: however often it is asked for, it runs at most once
// per frame of the frame scheduler, with the newest value, and never after its owner has gone.

#include "core/widgets/point_cloud_scene_view/frame_paced_rebuild.h"

#include "platform/scene/frame_scheduler.h"
#include "platform/testing/test_support.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::scene::FrameScheduler;
using testing_support::spinFor;
using testing_support::waitUntil;

TEST(FramePacedRebuildTest, AStreamFasterThanTheFramesRebuildsOncePerFrameWithItsNewestValue) {
  int value = 0;
  std::vector<int> seen;
  FramePacedRebuild rebuild([&] { seen.push_back(value); });

  // A burst in one turn of the loop: one rebuild, with the last value.
  for (int i = 1; i <= 1000; ++i) {
    value = i;
    rebuild.request();
  }
  ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }, 2s));
  spinFor(50ms);
  EXPECT_EQ(seen, std::vector<int>{1000});

  // A stream at 500 updates a second for 0.4 s: never more rebuilds than frames ran.
  seen.clear();
  const std::uint64_t framesBefore = FrameScheduler::instance().frameCount();
  QTimer stream;
  stream.setTimerType(Qt::PreciseTimer);
  QObject::connect(&stream, &QTimer::timeout, [&] {
    ++value;
    rebuild.request();
  });
  stream.start(2);
  QElapsedTimer elapsed;
  elapsed.start();
  waitUntil([&] { return elapsed.elapsed() >= 400; }, 2s);
  stream.stop();
  const int updates = value - 1000;
  ASSERT_TRUE(waitUntil([&] { return !rebuild.pending(); }, 2s));
  const std::uint64_t frames = FrameScheduler::instance().frameCount() - framesBefore;
  EXPECT_GT(updates, 0);
  EXPECT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), frames);
  EXPECT_EQ(seen.back(), value) << "the last rebuild saw the newest value";
  EXPECT_EQ(rebuild.rebuildCount(), 1 + seen.size());
}

TEST(FramePacedRebuildTest, FlushRunsAWaitingRebuildAtOnceAndADestroyedOneNeverRuns) {
  int runs = 0;
  FramePacedRebuild rebuild([&] { ++runs; });
  rebuild.flush();
  EXPECT_EQ(runs, 0) << "nothing waited";
  rebuild.request();
  rebuild.flush();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(rebuild.pending());
  spinFor(60ms);
  EXPECT_EQ(runs, 1) << "the frame did not run it again";

  int dropped = 0;
  auto gone = std::make_unique<FramePacedRebuild>([&] { ++dropped; });
  gone->request();
  gone.reset();
  // A frame runs meanwhile for something else.
  bool other = false;
  FramePacedRebuild witness([&] { other = true; });
  witness.request();
  ASSERT_TRUE(waitUntil([&] { return other; }, 2s));
  spinFor(30ms);
  EXPECT_EQ(dropped, 0);
}

}  // namespace
}  // namespace core
