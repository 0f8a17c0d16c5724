// The JSON form of a Cartesian trajectory and its points.

#include "core/trajectory/cartesian_trajectory.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

using namespace core;

namespace {

// Pins the JSON text of a trajectory and its points: key order, whole numbers written as floats,
// the type as a word and the creation time as local ISO text.
TEST(CartesianTrajectoryTest, JsonFormsKeepTheirKeysInOrderAndWriteFloats) {
  const TrajectoryPoint point{0.3, -0.1, 0.25, 1, 0, 0, 0, 0.02, 0.15, 0};
  // Comparing the dumped text catches what comparing values would miss: a changed key order, or 1
  // in place of 1.0.
  EXPECT_EQ(point.toJson().dump(),
            R"({"x":0.3,"y":-0.1,"z":0.25,"qw":1.0,"qx":0.0,"qy":0.0,"qz":0.0,"time_from_start":0.02,)"
            R"("linear_velocity":0.15,"angular_velocity":0.0})");

  const std::int64_t created = 1'765'700'000'000'000;
  // The sample rate is given as the integer 50 but must be written as 50.0.
  const Trajectory trajectory{{point, TrajectoryPoint{}}, TrajectoryType::circle, 50, QStringLiteral("圆弧 1"), created};
  const platform::ordered_json json = trajectory.toJson();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"points", "type", "sample_rate", "name", "created_at"}));
  EXPECT_EQ(json["points"].size(), 2u);
  EXPECT_EQ(json["points"][1], TrajectoryPoint{}.toJson());
  EXPECT_EQ(json["type"], "circle");
  EXPECT_EQ(json["sample_rate"].dump(), "50.0");
  EXPECT_EQ(json["name"], "圆弧 1");
  // Microseconds go in and local time comes out, so the expected text is computed, not fixed, and
  // holds in any time zone.
  EXPECT_EQ(QString::fromStdString(json["created_at"].get<std::string>()), platform::isoLocal(created));
  EXPECT_EQ(trajectoryTypeName(TrajectoryType::line), "line");
}

}  // namespace
