/*
 * Checks that test overrides of time take effect and are undone when their scope ends. The first
 * test replaces the process clock with a manual one and follows wall and monotonic time through
 * it. The second overrides named durations by key. Both nest a second override, so each scope must
 * restore the value of the scope around it, not the default.
 */
#include "platform/async/clock.h"
#include "platform/async/durations.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {
inline constexpr platform::NamedDuration kTestHandshake{"test.handshake", 15000ms};
inline constexpr platform::NamedDuration kTestHeartbeat{"test.heartbeat", 8000ms};
}  // namespace

TEST(Clock, ManualClockOverridesTheProcessClockAndRestoresIt) {
  platform::Clock* system = &platform::clock();
  {
    // The arguments are the starting wall time and monotonic time, both in microseconds.
    platform::ManualClock manual(1'700'000'000'123'456, 5'000);
    platform::ScopedClockOverride use(manual);
    EXPECT_EQ(&platform::clock(), &manual);
    EXPECT_EQ(platform::clock().wallMicros(), 1'700'000'000'123'456);
    // The last 456 microseconds are dropped when converting to milliseconds.
    EXPECT_EQ(platform::clock().wallMillis(), 1'700'000'000'123);

    manual.advance(1500us);
    // Advancing moves both clocks by 1500: the wall clock from 123'456 to 124'956 in its last
    // digits, the monotonic one from 5'000 to 6'500.
    EXPECT_EQ(platform::clock().wallMicros(), 1'700'000'000'124'956);
    EXPECT_EQ(platform::clock().monotonicMicros(), 6'500);

    manual.setWallMicros(-1);  // a wall-clock jump leaves the monotonic clock alone
    // One microsecond before the epoch is millisecond -1, so the conversion rounds down;
    // truncating towards zero would give 0.
    EXPECT_EQ(platform::clock().wallMillis(), -1);
    EXPECT_EQ(platform::clock().monotonicMicros(), 6'500);

    platform::ManualClock inner(7);
    {
      platform::ScopedClockOverride nested(inner);
      EXPECT_EQ(platform::clock().wallMicros(), 7);
    }
    EXPECT_EQ(&platform::clock(), &manual);
  }
  EXPECT_EQ(&platform::clock(), system);
  const qint64 now = platform::clock().wallMillis();
  EXPECT_LE(std::llabs(now - QDateTime::currentMSecsSinceEpoch()), 60'000);
  const qint64 m1 = platform::clock().monotonicMicros();
  // Two readings may fall in the same microsecond, so equality is allowed.
  EXPECT_GE(platform::clock().monotonicMicros(), m1);
}

TEST(NamedDuration, OverridesNestAndRestore) {
  EXPECT_EQ(kTestHandshake.get(), 15000ms);
  EXPECT_STREQ(kTestHandshake.key(), "test.handshake");
  {
    platform::ScopedDurationOverride fast(kTestHandshake, 20ms);
    EXPECT_EQ(kTestHandshake.get(), 20ms);
    EXPECT_EQ(kTestHeartbeat.get(), 8000ms);  // other keys untouched
    {
      platform::ScopedDurationOverride faster(kTestHandshake, 0ms);
      EXPECT_EQ(kTestHandshake.get(), 0ms);
    }
    EXPECT_EQ(kTestHandshake.get(), 20ms);
    // A second constant with the same key reads the same override.
    const platform::NamedDuration sameKey{"test.handshake", 1ms};
    // The override is looked up by key text, not by object, so the default of 1 ms is not used
    // here.
    EXPECT_EQ(sameKey.get(), 20ms);
  }
  EXPECT_EQ(kTestHandshake.get(), 15000ms);
  // A negative duration is refused, whereas 0 ms was accepted above; the check after it shows that
  // the refused override leaves nothing behind.
  EXPECT_THROW(platform::ScopedDurationOverride(kTestHeartbeat, -1ms), std::invalid_argument);
  EXPECT_EQ(kTestHeartbeat.get(), 8000ms);
}
