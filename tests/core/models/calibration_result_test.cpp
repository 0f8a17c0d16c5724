/*
 * Feeds CalibrationResult::fromJson variants of one good object and compares each outcome with the
 * exact format error, or with no error at all. The good object is then read once more to check its
 * fields. Required parts fail loudly, while unreadable optional numbers are dropped or zeroed.
 */
#include "core/models/calibration_result.h"

#include "model_test_util.h"
#include "platform/text/errors.h"

#include <gtest/gtest.h>

using core::CalibrationResult;
using platform::ordered_json;

namespace {

const ordered_json kIdentity = ordered_json::array(
    {ordered_json::array({1, 0, 0, 0}), ordered_json::array({0, 1, 0, 0}), ordered_json::array({0, 0, 1, 0}),
     ordered_json::array({0, 0, 0, 1})});

TEST(CalibrationResultTest, ReaderTable) {
  // This row mixes readable and unreadable numbers on purpose: "1.5 " must be read as 1.5 despite
  // the trailing blank, and "wide" must leave its field empty without making the read fail.
  const ordered_json base{{"resultId", "r-7"},
                          {"sessionId", "s-1"},
                          {"gripperToCameraMatrix", kIdentity},
                          {"reprojectionRmsPx", 0.42},
                          {"consistencyErrorMm", "1.5 "},
                          {"consistencyAngleDeg", "wide"},
                          {"sampleCount", 18}};
  ordered_json textEntry = kIdentity;
  textEntry[1][2] = " 0.25 ";
  ordered_json badEntry = kIdentity;
  badEntry[3][3] = "x";
  ordered_json shortRow = kIdentity;
  shortRow[2] = ordered_json::array({0, 0, 1});
  struct Case {
    const char* name;
    ordered_json json;
    std::string error;  // empty: read
  } cases[] = {
      {"full", base, ""},
      {"no resultId", edited(base, {{"resultId", kRemove}}), "result 缺少 resultId"},
      {"numeric resultId", edited(base, {{"resultId", 7}}), "result 缺少 resultId"},
      {"null matrix", edited(base, {{"gripperToCameraMatrix", nullptr}}), ""},
      {"no matrix", edited(base, {{"gripperToCameraMatrix", kRemove}}), ""},
      {"numeric text entry", edited(base, {{"gripperToCameraMatrix", textEntry}}), ""},
      {"three rows", edited(base, {{"gripperToCameraMatrix", ordered_json::array({kIdentity[0], kIdentity[1], kIdentity[2]})}}),
       "gripperToCameraMatrix 必须是 4x4"},
      {"a row of three", edited(base, {{"gripperToCameraMatrix", shortRow}}), "gripperToCameraMatrix 必须是 4x4"},
      {"an entry that is no number", edited(base, {{"gripperToCameraMatrix", badEntry}}), "gripperToCameraMatrix 数值非法"},
      {"not a list", edited(base, {{"gripperToCameraMatrix", "eye"}}), "gripperToCameraMatrix 必须是 4x4"},
  };
  for (const Case& c : cases) {
    // A row without an error expects the marker text that thrownMessage returns when nothing is
    // thrown.
    const std::string error = thrownMessage<platform::FormatException>([&] { CalibrationResult::fromJson(c.json); });
    EXPECT_EQ(error, c.error.empty() ? "<no exception>" : c.error) << c.name;
  }
  const CalibrationResult full = CalibrationResult::fromJson(base);
  EXPECT_EQ(full.resultId, "r-7");
  // ASSERT ends the test here, because the next line dereferences the optional.
  ASSERT_TRUE(full.gripperToCameraMatrix);
  EXPECT_EQ((*full.gripperToCameraMatrix)[3][3], 1.0);
  EXPECT_EQ(full.reprojectionRmsPx, 0.42);
  EXPECT_EQ(full.consistencyErrorMm, 1.5);
  EXPECT_FALSE(full.consistencyAngleDeg);
  EXPECT_EQ(full.sampleCount, 18);
  // The table shows merely that a text entry is accepted; this checks its value, " 0.25 " giving
  // 0.25. An unreadable sampleCount becomes 0 instead of an error.
  EXPECT_EQ((*CalibrationResult::fromJson(edited(base, {{"gripperToCameraMatrix", textEntry}})).gripperToCameraMatrix)[1][2], 0.25);
  EXPECT_EQ(CalibrationResult::fromJson(edited(base, {{"sampleCount", "many"}})).sampleCount, 0);
}

}  // namespace
