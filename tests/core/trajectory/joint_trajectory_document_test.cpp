// Joint trajectory documents and frames: every check in its order, with the message the
// operator sees.

#include "core/trajectory/joint_limits.h"
#include "core/trajectory/joint_trajectory_document.h"
#include "core/utils/arm_geometry.h"
#include "platform/text/errors.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace core;
using platform::ordered_json;

namespace {

// Feeds joint trajectory documents and recorded frames to their parsers and compares the outcome,
// either accepted frames or the exact error message. Small helpers build the JSON, and
// parseDocument with errorOf turn both outcomes into one text, so a single table can cover them.
// Other tests check the conversion to radians, the agreement of the joint limits with the geometry
// table, and that an exported document reads back unchanged. Past the parser, joint values are in
// radians whatever unit the document used.
ordered_json units(const char* angle, const char* time = "s") { return ordered_json{{"angle", angle}, {"time", time}}; }

// Repeats one frame n times, which lets the table reach the frame limit from both sides without
// writing the frames out.
ordered_json frames(std::size_t n, const ordered_json& frame) { return ordered_json(std::vector<ordered_json>(n, frame)); }

// The frames, or the format error's message.
std::variant<JointFrames, QString> parseDocument(const ordered_json& document) {
  // Only the format error becomes a message; any other exception escapes and fails the test.
  try {
    return *parseJointTrajectoryDocument(document);
  } catch (const platform::FormatException& e) {
    return QString::fromUtf8(e.what());
  }
}

// Gives success a text of its own, so an unexpected acceptance shows up as a readable mismatch
// with the expected message.
QString errorOf(const std::variant<JointFrames, QString>& result) {
  return std::holds_alternative<QString>(result) ? std::get<QString>(result) : QStringLiteral("(accepted)");
}

TEST(JointTrajectoryDocumentTest, ChecksInOrderWithTheirMessages) {
  const ordered_json zero = {0, 0, 0, 0, 0, 0};
  // One message serves a missing unit, a wrong one and a units entry that is not an object.
  const QString unitsMessage = QStringLiteral("轨迹缺少明确单位；请声明 angle 为 rad/deg、time 为 s");
  // Rows with two faults fix the order of checks: unknown units are reported even when the points
  // are missing too. Radian and degree documents differ on purpose in these rows: a numeric string
  // passes in radians but not in degrees, and several degree messages carry no frame number. Both
  // accept 200000 frames and refuse 200001. Limits are inclusive, so 180 degrees passes for J1 and
  // 180.0001 does not, while 1.5708 rad is just past the 90 degrees of J5.
  struct Case {
    const char* name;
    ordered_json document;
    QString error;  // empty: accepted
  } cases[] = {
      {"not an object", ordered_json::array({1}), "轨迹文件必须包含单位和轨迹点"},
      {"text", "points", "轨迹文件必须包含单位和轨迹点"},
      {"units missing", {{"points", {zero}}}, unitsMessage},
      {"units not an object", {{"units", "rad"}, {"points", {zero}}}, unitsMessage},
      {"time in ms", {{"units", units("rad", "ms")}, {"points", {zero}}}, unitsMessage},
      {"time missing", {{"units", {{"angle", "rad"}}}, {"points", {zero}}}, unitsMessage},
      {"angle in turns", {{"units", units("turn")}, {"points", {zero}}}, unitsMessage},
      {"units checked before points", {{"units", units("grad")}}, unitsMessage},
      {"name missing is fine", {{"units", units("rad")}, {"points", {zero}}}, ""},
      {"other keys ignored", {{"units", units("rad")}, {"points", {zero}}, {"robot", 7}}, ""},
      // radians
      {"rad points missing", {{"units", units("rad")}}, "轨迹必须包含至少一个轨迹点"},
      {"rad points empty", {{"units", units("rad")}, {"points", ordered_json::array()}}, "轨迹必须包含至少一个轨迹点"},
      {"rad points an object", {{"units", units("rad")}, {"points", {{"a", 1}}}}, "轨迹必须包含至少一个轨迹点"},
      {"rad 200000 frames", {{"units", units("rad")}, {"points", frames(200000, zero)}}, ""},
      {"rad 200001 frames", {{"units", units("rad")}, {"points", frames(200001, zero)}}, "轨迹点数量超过安全上限"},
      {"rad frame of 7", {{"units", units("rad")}, {"points", {zero, {0, 0, 0, 0, 0, 0, 0}}}},
       "第 2 个轨迹点必须包含 6 个关节值"},
      {"rad frame not a list", {{"units", units("rad")}, {"points", {5}}}, "第 1 个轨迹点必须包含 6 个关节值"},
      {"rad numeric string", {{"units", units("rad")}, {"points", {{"0.5", 0, 0, 0, 0, " -1.5 "}}}}, ""},
      {"rad text", {{"units", units("rad")}, {"points", {zero, zero, {0, "abc", 0, 0, 0, 0}}}},
       "第 3 个轨迹点包含无效关节值"},
      {"rad null", {{"units", units("rad")}, {"points", {{0, nullptr, 0, 0, 0, 0}}}}, "第 1 个轨迹点包含无效关节值"},
      {"rad boolean", {{"units", units("rad")}, {"points", {{true, 0, 0, 0, 0, 0}}}}, "第 1 个轨迹点包含无效关节值"},
      {"rad NaN text", {{"units", units("rad")}, {"points", {{0, 0, "NaN", 0, 0, 0}}}}, "第 1 个轨迹点包含无效关节值"},
      {"rad Infinity text", {{"units", units("rad")}, {"points", {{0, 0, 0, "Infinity", 0, 0}}}}, "第 1 个轨迹点包含无效关节值"},
      {"rad J5 beyond 90 degrees", {{"units", units("rad")}, {"points", {{0, 0, 0, 0, 1.5708, 0}}}},
       "第 1 个轨迹点的 J5 超出运动范围"},
      {"rad J2 below -125 degrees", {{"units", units("rad")}, {"points", {zero, {0, -2.19, 0, 0, 0, 0}}}},
       "第 2 个轨迹点的 J2 超出运动范围"},
      // degrees
      {"deg at every limit", {{"units", units("deg")}, {"points", {{180, 125, -125, 180, 90, -90}}}}, ""},
      {"deg J1 beyond 180", {{"units", units("deg")}, {"points", {{180.0001, 0, 0, 0, 0, 0}}}},
       "第 1 个轨迹点的 J1 超出运动范围"},
      {"deg numeric string", {{"units", units("deg")}, {"points", {{"0.5", 0, 0, 0, 0, 0}}}}, "轨迹包含无效关节值"},
      {"deg points missing", {{"units", units("deg")}}, "轨迹点数量无效"},
      {"deg points empty", {{"units", units("deg")}, {"points", ordered_json::array()}}, "轨迹点数量无效"},
      {"deg 200000 frames", {{"units", units("deg")}, {"points", frames(200000, zero)}}, ""},
      {"deg 200001 frames", {{"units", units("deg")}, {"points", frames(200001, zero)}}, "轨迹点数量无效"},
      {"deg frame of 5", {{"units", units("deg")}, {"points", {{0, 0, 0, 0, 0}}}}, "每个轨迹点必须包含 6 个关节值"},
  };
  for (const Case& c : cases) {
    // An empty error in the row stands for acceptance and is mapped to the same text that errorOf
    // gives.
    EXPECT_EQ(c.error.isEmpty() ? QStringLiteral("(accepted)") : c.error, errorOf(parseDocument(c.document))) << c.name;
  }
}

TEST(JointTrajectoryDocumentTest, DegreesAndNumericStringsBecomeRadians) {
  const auto deg = parseJointTrajectoryDocument(
      {{"units", units("deg")}, {"points", {{180, 125, -125, 180, 90, -90}, {0, 1, 0, 0, 0, 0}}}});
  ASSERT_EQ(deg->size(), 2u);
  // Each value is the degree figure times pi / 180, so 125 becomes about 2.18166.
  const std::vector<double> expected = {M_PI, 2.1816615649929116, -2.1816615649929116, M_PI, M_PI / 2, -M_PI / 2};
  for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR((*deg)[0][j], expected[j], 1e-15) << j;
  // The second frame shows that conversion goes on past the first: 1 degree becomes about
  // 0.0174533.
  EXPECT_DOUBLE_EQ((*deg)[1][1], 0.017453292519943295);

  const auto rad = parseJointTrajectoryDocument({{"units", units("rad")}, {"points", {{"0.5", 1, -1.25, 0, 0, " 1e-1 "}}}});
  // Exact equality is fair here, since radians are not scaled. Spaces around a number and exponent
  // notation are both read, so " 1e-1 " gives 0.1.
  EXPECT_EQ((*rad)[0], (std::vector<double>{0.5, 1.0, -1.25, 0.0, 0.0, 0.1}));
}

TEST(JointTrajectoryDocumentTest, RecordedFramesGoThroughTheSameChecks) {
  const auto ok = parseJointTrajectoryPoints(JointFrames{{0, 0.3, -0.6, 0, 1.5, -1.5}});
  EXPECT_EQ(ok->size(), 1u);
  // Infinity is reported as an invalid value, not as out of range, so finiteness is checked before
  // the limits. The last row uses 3.2 rad, just above the J1 limit of pi.
  const std::pair<JointFrames, const char*> refused[] = {
      {{}, "轨迹必须包含至少一个轨迹点"},
      {{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, "第 2 个轨迹点必须包含 6 个关节值"},
      {{{0, 0, 0, 0, 0, std::nan("")}}, "第 1 个轨迹点包含无效关节值"},
      {{{0, 0, 0, 0, 0, INFINITY}}, "第 1 个轨迹点包含无效关节值"},
      {{{3.2, 0, 0, 0, 0, 0}}, "第 1 个轨迹点的 J1 超出运动范围"},
  };
  for (const auto& [points, message] : refused) {
    try {
      parseJointTrajectoryPoints(points);
      // Reached only if the parser accepts the frames, which would otherwise pass unnoticed.
      ADD_FAILURE() << message;
    } catch (const platform::FormatException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(JointTrajectoryDocumentTest, JointLimitsAreTheArmTable) {
  const auto& geometry = arm_geometry::defaultArmGeometry();
  for (int j = 0; j < 6; ++j) {
    // The limits exist twice, in degrees here and in radians in the arm geometry; changing one
    // table without the other fails this test.
    EXPECT_DOUBLE_EQ(kJointLimitsDeg[std::size_t(j)].min * kDegToRad, geometry.joints[std::size_t(j)].minRad) << j;
    EXPECT_DOUBLE_EQ(kJointLimitsDeg[std::size_t(j)].max * kDegToRad, geometry.joints[std::size_t(j)].maxRad) << j;
    EXPECT_TRUE(withinJointLimit(j, kJointLimitsDeg[std::size_t(j)].max * kDegToRad));
    // nextafter gives the very next double above the maximum, so the limit itself is allowed with
    // no tolerance beyond it.
    EXPECT_FALSE(withinJointLimit(j, std::nextafter(kJointLimitsDeg[std::size_t(j)].max * kDegToRad, 10.0)));
    // NaN must count as outside, or an undefined joint value would pass the range check.
    EXPECT_FALSE(withinJointLimit(j, std::nan("")));
  }
}

TEST(JointTrajectoryDocumentTest, ExportDocumentKeepsItsKeyOrderAndReadsBack) {
  const JointFrames points = {{0.0, 0.5, -0.25, 1.0, 0.0, 0.125}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}};
  // The creation time is in microseconds but falls on a whole millisecond, which decides how many
  // fraction digits are written.
  const ordered_json document = jointTrajectoryDocumentJson(QStringLiteral("轨迹 1"), points, 1'765'000'000'123'000);
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "created_at", "points", "units"}));
  EXPECT_EQ(document["units"].dump(), R"({"angle":"rad","time":"s"})");
  // Whole values keep their decimal point, so 0 is written as 0.0.
  EXPECT_EQ(document["points"][0].dump(), "[0.0,0.5,-0.25,1.0,0.0,0.125]");
  const std::string created = document["created_at"].get<std::string>();
  EXPECT_EQ(created.size(), 23u) << created;  // yyyy-MM-ddTHH:mm:ss.zzz, no zone
  EXPECT_EQ(created.back() != 'Z', true);
  // The export declares radians, so reading it back scales nothing and the frames match bit for
  // bit.
  EXPECT_EQ(*parseJointTrajectoryDocument(document), points);
  // With 456 microseconds left over, the text grows by three digits, from 23 characters to 26.
  EXPECT_EQ(platform::isoLocal(1'765'000'000'123'456).size(), 26);
}

}  // namespace
