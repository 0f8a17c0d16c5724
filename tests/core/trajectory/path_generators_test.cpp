// The line and circle generators, their timing and their geometry: the worked examples as one
// table, the refusals in checking order as another, and a finite but huge path that must be
// refused by its point count.

#include "core/communication/io_errors.h"
#include "core/trajectory/path_generators.h"
#include "platform/async/clock.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

using namespace core;

namespace {

// Checks that lines and circles become timed points, and that bad input is refused with a fixed
// name, message and value. A generator checks the velocity limits and its configuration, derives
// the point count from path length and speed, then times the points segment by segment. Tables of
// cases call the generators through lambdas, so exceptions rise inside the loop that inspects
// them. Further tests take the timing profile, the circle's plane basis and the text forms on
// their own.
constexpr double kPi = std::numbers::pi;
// Serves both as bad input and, in the table of worked examples, as the mark for a velocity that
// is not compared.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The editor's normal preset, and the faster one of the 1 m example.
const VelocityConstraints kNormal{0.3, 0.6, 0.8, 1.6};
// The order is linear velocity, linear acceleration, angular velocity, angular acceleration; all
// four are plain doubles, so a swap would still compile.
const VelocityConstraints kFast{0.5, 1.0, 1.2, 2.4};

// Sets a single orientation, the identity unless given; the sample rate keeps its default.
LineGeneratorConfig line(Point3D start, Point3D end, double qw = 1, double qx = 0, double qy = 0, double qz = 0) {
  LineGeneratorConfig c;
  c.start = start;
  c.end = end;
  c.qw = qw;
  c.qx = qx;
  c.qy = qy;
  c.qz = qz;
  return c;
}

// Angles are in radians and their difference gives the sweep, negative for clockwise about the
// normal. Orientation and sample rate keep their defaults.
CircleGeneratorConfig circle(Point3D center, double radius, Vector3D normal, double startAngle, double endAngle) {
  CircleGeneratorConfig c;
  c.center = center;
  c.radius = radius;
  c.normal = normal;
  c.startAngle = startAngle;
  c.endAngle = endAngle;
  return c;
}

TEST(PathGeneratorsTest, WorkedExamples) {
  struct Case {
    const char* what;
    std::function<Trajectory()> generate;
    QString name;
    std::size_t points;
    double duration;
    Point3D last;
    double linearVelocity;  // on every point after the first; NaN: not checked
    std::array<double, 4> orientation;  // qw, qx, qy, qz of every point
  } cases[] = {
      {"editor's default line", [] { return LineGenerator(line({0.3, 0, 0.2}, {0.4, 0.1, 0.2})).generate(kNormal); },
       "Line_141mm", 25, 4.757, {0.4, 0.1, 0.2}, 0.0297, {1, 0, 0, 0}},
      {"editor's default circle",
       [] { return CircleGenerator(circle({0.35, 0, 0.25}, 0.04, {0, 0, 1}, 0, 3 * kPi / 2)).generate(kNormal); },
       "Circle_0.04m", 33, 6.338, {0.35, -0.04, 0.25}, kNaN, {1, 0, 0, 0}},
      {"1 m line", [] { return LineGenerator(line({0, 0, 0}, {1, 0, 0})).generate(kFast); }, "Line_1000mm", 101, 20.0,
       {1, 0, 0}, 0.05, {1, 0, 0, 0}},
      {"line held at roll pi, unnormalised",
       [] { return LineGenerator(line({0.3, 0, 0.2}, {0.3, 0, 0.3}, std::cos(kPi / 2) * 2, 2, 0, 0)).generate(kNormal); },
       "Line_100mm", 18, 3.3665, {0.3, 0, 0.3}, kNaN, {0, 1, 0, 0}},
      {"line without length", [] { return LineGenerator(line({0.3, 0, 0.2}, {0.3, 0, 0.2}, 0, 0, 0, 0)).generate(kNormal); },
       "Line_0mm", 2, 0.0, {0.3, 0, 0.2}, 0.0, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Trajectory t = c.generate();
    EXPECT_EQ(t.name, c.name);
    // A step covers at most velocity / sample rate, rounded up to whole steps, plus the starting
    // point. At 0.3 m/s and 50 Hz that is 6 mm: 141.4 mm / 6 mm = 23.6, so 24 steps and 25 points.
    // A line without length still gets two points.
    ASSERT_EQ(t.points.size(), c.points);
    // Each segment is timed from rest to rest, so the whole takes far longer than length / speed.
    // On the 1 m line a 10 mm segment at 1 m/s² takes 2 × sqrt(0.01) = 0.2 s, and 100 of them take
    // 20 s. The circle's duration follows from the straight chords between its points, not from
    // the arc.
    EXPECT_NEAR(t.totalDuration(), c.duration, 1e-3);
    EXPECT_NEAR(t.points.back().x, c.last.x, 1e-12);
    EXPECT_NEAR(t.points.back().y, c.last.y, 1e-12);
    EXPECT_NEAR(t.points.back().z, c.last.z, 1e-12);
    EXPECT_EQ(t.sampleRate, 50.0);
    const TrajectoryPoint& first = t.points.front();
    EXPECT_EQ(first.timeFromStart, 0.0);
    EXPECT_EQ(first.linearVelocity, 0.0);
    for (std::size_t i = 0; i < t.points.size(); ++i) {
      const TrajectoryPoint& p = t.points[i];
      // Orientations come out normalised: (0, 2, 0, 0) in effect gives (0, 1, 0, 0), and an
      // all-zero quaternion falls back to the identity.
      EXPECT_NEAR(p.qw, c.orientation[0], 1e-12) << i;
      EXPECT_NEAR(p.qx, c.orientation[1], 1e-12) << i;
      EXPECT_NEAR(p.qy, c.orientation[2], 1e-12) << i;
      EXPECT_NEAR(p.qz, c.orientation[3], 1e-12) << i;
      EXPECT_EQ(p.angularVelocity, 0.0) << i;
      // Equal times are allowed because both points of the line without length are at time 0.
      if (i > 0) EXPECT_GE(p.timeFromStart, t.points[i - 1].timeFromStart) << i;
      // The velocity is the segment's average, length / time: 5.893 mm in 0.198 s gives 0.0297
      // m/s, well under the limit of 0.3.
      if (i > 0 && !std::isnan(c.linearVelocity)) EXPECT_NEAR(p.linearVelocity, c.linearVelocity, 1e-4) << i;
    }
  }

  // The default line's segments each take about 0.198 s.
  const Trajectory defaultLine = cases[0].generate();
  EXPECT_NEAR(defaultLine.points[1].timeFromStart, 0.198, 1e-3);
  // A negative sweep runs clockwise about the normal: from +X towards −Y.
  const Trajectory clockwise = CircleGenerator(circle({0, 0, 0}, 0.1, {0, 0, 1}, 0, -kPi)).generate(kNormal);
  EXPECT_NEAR(clockwise.points.front().x, 0.1, 1e-12);
  // The half circle is 314 mm long, which makes 53 steps, so the first one turns by -pi / 53 and y
  // is about -0.006.
  EXPECT_LT(clockwise.points[1].y, 0.0);
  EXPECT_NEAR(clockwise.points.back().x, -0.1, 1e-12);
}

TEST(PathGeneratorsTest, ProfilesBasisAndOrientationArithmetic) {
  struct Profile {
    double distance;
    TrapezoidalProfile expected;
  } profiles[] = {
      {1.0, {0.5, 2.8333, 0.5}},      // cruises
      {0.1, {0.4082, 0, 0.4082}},     // triangular
      {0.15, {0.5, 0, 0.5}},          // exactly the switch distance
      {0.0, {0, 0, 0}},               // no move
      {-1.0, {0, 0, 0}},
  };
  for (const Profile& p : profiles) {
    // Acceleration comes before velocity here, the reverse of the order in VelocityConstraints.
    // Reaching 0.3 m/s at 0.6 m/s² takes 0.5 s and 0.075 m, twice over for both ramps. A distance
    // of 1 m leaves 0.85 m to cruise, or 2.8333 s; 0.1 m is too short, so each ramp lasts sqrt(0.1
    // / 0.6) = 0.4082 s.
    const TrapezoidalProfile got = TrapezoidalProfile::compute(p.distance, 0.6, 0.3);
    EXPECT_NEAR(got.accelTime, p.expected.accelTime, 1e-4) << p.distance;
    EXPECT_NEAR(got.cruiseTime, p.expected.cruiseTime, 1e-4) << p.distance;
    EXPECT_NEAR(got.decelTime, p.expected.decelTime, 1e-4) << p.distance;
  }
  // A zero acceleration gives the empty profile instead of a division by zero.
  EXPECT_EQ(TrapezoidalProfile::compute(1, 0, 0.3), TrapezoidalProfile{});

  // The plane basis: the normal (0, 0, 1) gives X and Y; the normal (1, 0, 0) takes the Y axis
  // as its reference and gives Y and Z.
  EXPECT_EQ(circlePlaneBasis({0, 0, 1}), std::make_pair(Vector3D{1, 0, 0}, Vector3D{0, 1, 0}));
  // The normal has length 2 while the expected vectors have length 1, so only its direction
  // matters.
  EXPECT_EQ(circlePlaneBasis({2, 0, 0}), std::make_pair(Vector3D{0, 1, 0}, Vector3D{0, 0, 1}));

  // A pure rotation without travel is timed by the angular profile alone: a quarter turn about Z
  // under 0.8 rad/s and 1.6 rad/s² ramps 0.5 s each way and cruises the rest.
  const double h = std::sqrt(0.5);
  const std::vector<TrajectoryPoint> turned =
      TimeParameterization::parameterize(kNormal, {PathPoint{0.3, 0, 0.2, 1, 0, 0, 0}, PathPoint{0.3, 0, 0.2, h, 0, 0, h}});
  ASSERT_EQ(turned.size(), 2u);
  // The two ramps together cover 0.8² / 1.6 = 0.4 rad in 1 s; the remaining 1.171 rad at 0.8 rad/s
  // takes 1.463 s, about 2.463 s in all.
  EXPECT_NEAR(turned[1].timeFromStart, 1.0 + (kPi / 2 - 0.4) / 0.8, 1e-9);
  EXPECT_EQ(turned[1].linearVelocity, 0.0);
  EXPECT_NEAR(turned[1].angularVelocity, (kPi / 2) / turned[1].timeFromStart, 1e-12);
  EXPECT_TRUE(TimeParameterization::parameterize(kNormal, {}).empty());

  // q and −q are the same orientation: no distance between them, and interpolating from one to
  // the other stays at q.
  const PathPoint q{0, 0, 0, 0.5, 0.5, -0.5, 0.5};
  const PathPoint minusQ{0, 0, 0, -0.5, -0.5, 0.5, -0.5};
  // The dot product of the two is -1; unless its sign is dropped, the angle would come out as a
  // full turn.
  EXPECT_NEAR(q.angularDistanceTo(minusQ), 0.0, 1e-7);
  // A default PathPoint has the identity orientation, so the distance is the quarter turn itself.
  EXPECT_NEAR(PathPoint{}.angularDistanceTo(PathPoint{0, 0, 0, h, 0, 0, h}), kPi / 2, 1e-12);
}

TEST(PathGeneratorsTest, RefusalsComeInCheckingOrder) {
  const VelocityConstraints zeroVelocity{0, 0.6, 0.8, 1.6};
  // An empty name or a missing value is part of what is expected: the refusal of equal angles
  // names no argument and reports no value. Rows with several faults fix the order: velocity
  // limits come before the configuration, and for a circle a negative radius comes before equal
  // angles, which come before a zero normal. The point count needs all of these, so its rows are
  // otherwise valid.
  struct Case {
    const char* what;
    std::function<void()> generate;
    QString name;
    QString message;
    std::optional<QString> value;
  } cases[] = {
      {"a zero velocity limit before a broken configuration",
       [&] { LineGenerator(line({kNaN, 0, 0}, {0, 0, 0})).generate(zeroVelocity); }, "maxLinearVelocity",
       "must be finite and greater than zero", "0.0"},
      {"a negative acceleration before an infinite angular limit",
       [] { LineGenerator(line({0, 0, 0}, {1, 0, 0})).generate({0.3, -1, kInf, 1.6}); }, "maxLinearAcceleration",
       "must be finite and greater than zero", "-1.0"},
      {"an infinite angular acceleration",
       [] { CircleGenerator(circle({0, 0, 0}, 0, {0, 0, 0}, 0, 0)).generate({0.3, 0.6, 0.8, kInf}); },
       "maxAngularAcceleration", "must be finite and greater than zero", "Infinity"},
      {"the line's coordinates in order", [] { LineGenerator(line({0, kNaN, 0}, {0, 0, kInf})).generate(kNormal); },
       "start.y", "must be finite", "NaN"},
      {"the line's orientation under its start names first",
       [] { LineGenerator(line({0, 0, 0}, {1, 0, 0}, 1, 0, 0, kNaN)).generate(kNormal); }, "startQz", "must be finite",
       "NaN"},
      {"the line's sample rate",
       [] {
         LineGeneratorConfig c = line({0, 0, 0}, {1, 0, 0});
         c.sampleRate = -kInf;
         LineGenerator(c).generate(kNormal);
       },
       "sampleRate", "must be finite", "-Infinity"},
      {"a circle's radius before its normal",
       [] { CircleGenerator(circle({0, 0, 0}, kNaN, {0, 0, kNaN}, 0, 1)).generate(kNormal); }, "radius",
       "must be finite", "NaN"},
      {"a circle's normal component", [] { CircleGenerator(circle({0, 0, 0}, 0.1, {0, 0, kInf}, 0, 1)).generate(kNormal); },
       "normal.z", "must be finite", "Infinity"},
      {"a circle's end angle, not its orientation",
       [] {
         CircleGeneratorConfig c = circle({0, 0, 0}, 0.1, {0, 0, 1}, 0, kNaN);
         // With both values broken, the report must name the end angle.
         c.qw = kNaN;
         CircleGenerator(c).generate(kNormal);
       },
       "endAngle", "must be finite", "NaN"},
      {"a negative radius before equal angles",
       [] { CircleGenerator(circle({0, 0, 0}, -1, {0, 0, 1}, 1, 1)).generate(kNormal); }, "radius", "must be positive",
       "-1.0"},
      {"angles 1e-13 apart before a zero normal",
       [] { CircleGenerator(circle({0, 0, 0}, 0.1, {0, 0, 0}, 1, 1 + 1e-13)).generate(kNormal); }, "",
       "圆轨迹的起止角度不能相同", std::nullopt},
      {"a normal below 1e-10", [] { CircleGenerator(circle({0, 0, 0}, 0.1, {0, 5e-11, 0}, 0, 1)).generate(kNormal); },
       "normal", "must not be zero", "Vector3D(0.000, 0.000, 0.000)"},
      {"a 200 m line at 0.1 m/s", [] { LineGenerator(line({0, 0, 0}, {200, 0, 0})).generate({0.1, 0.2, 0.8, 1.6}); },
       "numPoints", "must not exceed 100000", "100001"},
      {"a circle sweeping too far at a slow limit",
       [] { CircleGenerator(circle({0, 0, 0}, 10, {0, 0, 1}, 0, 1000)).generate({0.5, 1.0, 0.8, 1.6}); },
       "numPoints", "must not exceed 100000", "1000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.generate();
      // Without this, a generator that accepted the bad input would pass silently.
      ADD_FAILURE() << "not refused";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.name(), c.name);
      EXPECT_EQ(e.message(), c.message);
      // The value is compared as text, so its form counts too: 0 must read "0.0", and an infinity
      // is spelt out.
      EXPECT_EQ(e.reportedValue(), c.value);
    }
  }

  // Exactly 100,000 points are allowed: 200 × length is 99998.83, so 99,999 steps.
  const Trajectory capped = LineGenerator(line({0, 0, 0}, {499.994140625, 0, 0})).generate({0.25, 0.5, 0.8, 1.6});
  // The starting point comes on top of the 99,999 steps, which lands exactly on the limit.
  EXPECT_EQ(capped.points.size(), 100000u);
}

// A finite path so long that its point count overflows any integer is refused by the count, not
// wrapped into a small or negative one.
TEST(PathGeneratorsTest, AHugeFinitePathIsRefusedByItsPointCount) {
  struct Case {
    const char* what;
    std::function<void()> generate;
    QString value;
  } cases[] = {
      {"a line 1e150 m long", [] { LineGenerator(line({0, 0, 0}, {1e150, 0, 0})).generate(kNormal); }, "1.6666666666666667e+152"},
      {"a line whose length overflows", [] { LineGenerator(line({-1e308, 0, 0}, {1e308, 0, 0})).generate(kNormal); },
       "Infinity"},
      {"a line of 2^40 m", [] { LineGenerator(line({0, 0, 0}, {1099511627776.0, 0, 0})).generate({1, 2, 0.8, 1.6}); },
       "54975581388801"},
      {"a circle of radius 1e300", [] { CircleGenerator(circle({0, 0, 0}, 1e300, {0, 0, 1}, 0, 6)).generate(kNormal); },
       "1e+303"},
      {"a circle at a tiny velocity limit",
       [] { CircleGenerator(circle({0, 0, 0}, 0.04, {0, 0, 1}, 0, 3)).generate({1e-300, 0.6, 0.8, 1.6}); }, "6e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.generate();
      ADD_FAILURE() << "not refused";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.name(), "numPoints");
      EXPECT_EQ(e.message(), "must not exceed 100000");
      // The value is the count that was needed. A line of 2^40 m at 1 m/s and 50 Hz takes 50 steps
      // a metre, 54975581388800, plus one. At 1e150 m the count is about 1.67e152, where the extra
      // point is lost in rounding, and a length beyond the range of double reports Infinity.
      EXPECT_EQ(e.reportedValue(), c.value);
    }
  }
}

TEST(PathGeneratorsTest, TextAndJsonForms) {
  platform::ManualClock clock(1'765'700'000'123'000);
  // Creation times come from the fixed clock until the end of the test, so created_at can be
  // compared exactly.
  platform::ScopedClockOverride useClock(clock);
  const Trajectory t = LineGenerator(line({0.3, 0, 0.2}, {0.4, 0.1, 0.2})).generate(kNormal);
  EXPECT_EQ(t.toString(), "Trajectory(type: line, points: 25, duration: 4.76s, rate: 50.0Hz)");
  // One of 24 steps moves x and y by 0.1 / 24 = 0.00417, shown as 0.304 and 0.004.
  EXPECT_EQ(t.points[1].toString(), "TrajectoryPoint(x: 0.304, y: 0.004, z: 0.200, t: 0.198s)");
  EXPECT_EQ(Trajectory().toString(), "Trajectory(type: line, points: 0, duration: 0.00s, rate: 50.0Hz)");
  EXPECT_EQ(Trajectory().totalDuration(), 0.0);
  const platform::ordered_json json = t.toJson();
  EXPECT_EQ(json["sample_rate"].dump(), "50.0");
  EXPECT_EQ(QString::fromStdString(json["created_at"].get<std::string>()), platform::isoLocal(clock.wallMicros()));
  EXPECT_FALSE(QString::fromStdString(json["created_at"].get<std::string>()).endsWith('Z'));
  // 1.0625 is exact in binary and so a true tie at three decimals; it must round away from zero to
  // 1.063, not to the even 1.062.
  EXPECT_EQ(Point3D({0.1, -2, 1.0625}).toString(), "Point3D(0.100, -2.000, 1.063)");
  EXPECT_EQ(Vector3D({0, 0, 1}).toString(), "Vector3D(0.000, 0.000, 1.000)");
  EXPECT_EQ(Point3D({1, 2, 3}).toList(), (std::vector<double>{1, 2, 3}));
  // Below a length of 1e-10 the result is the zero vector; at exactly 1e-10, as in the next check,
  // the vector is still normalised.
  EXPECT_EQ(Vector3D({0, 0, 5e-11}).normalized(), Vector3D{});
  EXPECT_EQ(Vector3D({0, 0, 1e-10}).normalized(), Vector3D({0, 0, 1}));
  EXPECT_EQ(Vector3D({1, 0, 0}).cross({0, 1, 0}), Vector3D({0, 0, 1}));
  // Step by step: the difference (0, 1, 2) doubles to (0, 2, 4), and adding (0, 0, 1) gives (0, 2,
  // 5).
  EXPECT_EQ((Vector3D({1, 2, 3}) - Vector3D({1, 1, 1})) * 2 + Vector3D({0, 0, 1}), Vector3D({0, 2, 5}));
}

}  // namespace
