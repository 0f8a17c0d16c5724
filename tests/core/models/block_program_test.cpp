/*
 * Pins down the block program file: which texts the reader refuses and with what message, how
 * accepted parameters are brought into one form, and which bytes the writer produces. Small
 * builders wrap a single block in a complete program, so a table row shows little more than the
 * part under test. everyBlockProgram supplies a finished model for the writing, round trip and
 * copy tests. Dates left out of a file, and the update time of a copy, come from the current
 * clock, so tests that check those values install a ManualClock first.
 */
#include "core/models/block_program.h"
#include "model_test_util.h"

#include "platform/async/clock.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace core;
using platform::ordered_json;

// A bare member without outer braces, so that block can append it after the params. Metres and
// radians are the units the model stores, so values pass through unscaled.
const char* const kUnits = R"("units": {"length": "m", "angle": "rad", "time": "s"})";
// One message covers each way the units can be wrong: missing, not an object, incomplete, or
// naming an unknown unit.
const std::string kUnitsMessage = "运动积木缺少明确单位；请声明长度 m/mm、角度 rad/deg、时间 s 后导入";

// A program file around one block object (its text).
std::string withBlock(const std::string& block) {
  return R"({"id": "p1", "name": "程序", "blocks": [)" + block + "]}";
}
// A block of `type` with `params` (JSON text) and the metric units.
std::string block(const std::string& type, const std::string& params, const std::string& id = "b1") {
  // The id and type are pasted between quotes without escaping, so they must not hold quotes or
  // backslashes. The params are pasted as raw JSON, which lets a row pass a wrong kind of value.
  return R"({"id": ")" + id + R"(", "type": ")" + type + R"(", "params": )" + params + ", " + kUnits + "}";
}
// Declares degrees, so the reader has to convert joint targets: 90 becomes 1.5707963267948966.
std::string degBlock(const std::string& params) {
  return R"({"id": "b1", "type": "moveJoint", "params": )" + params +
         R"(, "units": {"length": "m", "angle": "deg", "time": "s"}})";
}
// Declares millimetres, so the reader has to convert x, y and z: 100 becomes 0.1. The quaternion
// has no unit and stays as it is.
std::string mmPose(const std::string& params) {
  return R"({"id": "b1", "type": "moveToPose", "params": )" + params +
         R"(, "units": {"length": "mm", "angle": "rad", "time": "s"}})";
}
// The count must not be negative, since the cast would turn it into a huge size. Typical use is a
// text of 257 characters, one more than the limit of 256.
std::string repeated(char c, int count) { return std::string(static_cast<std::size_t>(count), c); }

// The view points into the caller's text, which outlives the call.
std::string readMessage(const std::string& text) {
  return thrownMessage<platform::FormatException>([&] { Program::deserialize(std::string_view(text)); });
}

// The reader stops at the first broken rule, so the tables also fix the order of its checks. A row
// with two faults shows which one wins: a bad createdAt together with a bad block reports the
// block.
TEST(BlockProgramReader, RefusesEachBrokenRuleWithItsMessage) {
  // Half a turn either way, in radians at full double precision, because the reader puts the exact
  // limits into its message.
  const std::string j1 = "-3.141592653589793 rad 到 3.141592653589793 rad 范围";
  // 125 degrees in radians, the limit of J2 and also of J3, whose row below reuses this text.
  const std::string j2 = "-2.181661564992912 rad 到 2.181661564992912 rad 范围";
  // 90 degrees in radians. The row with 90.0001 degrees lies just outside.
  const std::string j5 = "-1.5707963267948966 rad 到 1.5707963267948966 rad 范围";
  std::string manyBlocks = "[";
  // The loop runs to kProgramMaxBlocks inclusive and so writes one element too many. Each element
  // is a plain 0, itself an invalid block, so getting the count message proves that the size is
  // checked before any element is read.
  for (int i = 0; i <= kProgramMaxBlocks; ++i) manyBlocks += i == 0 ? "0" : ",0";
  manyBlocks += "]";
  // Valid without params or units, so in the rows built on it the fault lies elsewhere.
  const std::string wait = R"({"id": "w", "type": "wait"})";
  struct Case {
    // Unit conversion runs before the block's own checks, which shows in the messages: a text x in
    // millimetres fails in the conversion, whose message has no space after the x, while in metres
    // it reaches the pose command's check, whose message has one. Value checks in turn come before
    // the search for missing targets, so jointId 7 without a position is reported as a bad joint
    // number.
    std::string text;
    // Compared in full, including the offending value. For linked joints the count is checked
    // first: seven entries are refused for their number although one key is "x". Keys are then
    // read as numbers, so "2" and "02" name the same joint and count as a duplicate.
    std::string message;
  } cases[] = {
      // The top level.
      {"[]", "程序文件顶层格式错误"},
      {"5", "程序文件顶层格式错误"},
      {R"("text")", "程序文件顶层格式错误"},
      // 1. Id and name, in that order.
      {"{}", "程序 id 缺失或格式错误"},
      {R"({"id": 5, "name": 5})", "程序 id 缺失或格式错误"},
      {R"({"id": " \t ", "name": "n"})", "程序 id 缺失或格式错误"},
      {R"({"id": ")" + repeated('a', 257) + R"(", "name": "n"})", "程序 id 过长"},
      {R"({"id": "p"})", "程序 name 缺失或格式错误"},
      {R"({"id": "p", "name": null})", "程序 name 缺失或格式错误"},
      {R"({"id": "p", "name": ")" + repeated('n', 257) + R"("})", "程序 name 过长"},
      // 2. Author: the length counts before trimming.
      {R"({"id": "p", "name": "n", "author": 5})", "程序 author 格式错误"},
      {R"({"id": "p", "name": "n", "author": ")" + repeated(' ', 257) + R"("})", "程序 author 过长"},
      // 3. Description.
      {R"({"id": "p", "name": "n", "description": ["d"]})", "程序 description 格式错误"},
      {R"({"id": "p", "name": "n", "description": ")" + repeated('d', 10001) + R"("})", "程序 description 过长"},
      // 4. The block list: its kind and size before any element.
      {R"({"id": "p", "name": "n", "blocks": {}})", "程序 blocks 格式错误"},
      {R"({"id": "p", "name": "n", "blocks": "[]"})", "程序 blocks 格式错误"},
      {R"({"id": "p", "name": "n", "blocks": )" + manyBlocks + "}", "程序积木数量超过安全上限"},
      // 5. Elements counted from 1; ids trimmed before the duplicate check.
      {withBlock("5"), "第 1 个积木块格式错误"},
      {withBlock(wait + ", []"), "第 2 个积木块格式错误"},
      {withBlock(R"({"id": " a ", "type": "wait"}, {"id": "a", "type": "wait"})"), "积木块 id 重复: a"},
      // 6. Date-times, created first.
      {R"({"id": "p", "name": "n", "createdAt": 5, "updatedAt": 5})", "程序 createdAt 格式错误"},
      {R"({"id": "p", "name": "n", "createdAt": "yesterday"})", "程序 createdAt 格式错误"},
      {R"({"id": "p", "name": "n", "createdAt": "2025-02-30T10:00:00"})", "程序 createdAt 格式错误"},
      {R"({"id": "p", "name": "n", "updatedAt": "2025-03-01T25:00:00"})", "程序 updatedAt 格式错误"},
      // A broken block comes before broken date-times.
      {R"({"id": "p", "name": "n", "createdAt": 5, "blocks": [7]})", "第 1 个积木块格式错误"},
      // Block objects (algorithm 3).
      {withBlock(R"({"type": "wait"})"), "积木块缺少有效 id"},
      {withBlock(R"({"id": 1, "type": "wait"})"), "积木块缺少有效 id"},
      {withBlock(R"({"id": "  ", "type": "wait"})"), "积木块缺少有效 id"},
      {withBlock(R"({"id": "b"})"), "积木块缺少 type"},
      {withBlock(R"({"id": "b", "type": 0})"), "积木块缺少 type"},
      {withBlock(R"({"id": "b", "type": "MoveJoint"})"), "未知积木块类型: MoveJoint"},
      {withBlock(R"({"id": "b", "type": " wait"})"), "未知积木块类型:  wait"},
      {withBlock(R"({"id": "b", "type": "wait", "params": []})"), "积木块 params 格式错误"},
      {withBlock(R"({"id": "b", "type": "wait", "params": "x"})"), "积木块 params 格式错误"},
      // Units (algorithm 4): required on the two motion types, plain radians included.
      {withBlock(R"({"id": "b", "type": "moveJoint", "params": {"jointId": 1, "position": 0.1}})"), kUnitsMessage},
      {withBlock(R"({"id": "b", "type": "moveToPose", "units": "m"})"), kUnitsMessage},
      {withBlock(R"({"id": "b", "type": "moveJoint", "units": {"length": "m", "angle": "rad"}})"), kUnitsMessage},
      {withBlock(R"({"id": "b", "type": "moveJoint", "units": {"length": "cm", "angle": "rad", "time": "s"}})"),
       kUnitsMessage},
      {withBlock(R"({"id": "b", "type": "moveJoint", "units": {"length": "m", "angle": "grad", "time": "s"}})"),
       kUnitsMessage},
      {withBlock(R"({"id": "b", "type": "moveJoint", "units": {"length": "m", "angle": "rad", "time": "ms"}})"),
       kUnitsMessage},
      {withBlock(mmPose(R"({"x": "100"})")), "x必须是有限数值"},
      {withBlock(mmPose(R"({"x": 1, "z": true})")), "z必须是有限数值"},
      {withBlock(degBlock(R"({"position": "90"})")), "position必须是有限数值"},
      {withBlock(degBlock(R"({"allJoints": {"1": 10, "2": "a"}})")), "关节目标必须是有限数值"},
      // moveJoint (algorithms 5 and 6).
      {withBlock(block("moveJoint", R"({"jointId": 7})")), "关节编号无效: 7"},
      {withBlock(block("moveJoint", R"({"jointId": 0})")), "关节编号无效: 0"},
      {withBlock(block("moveJoint", R"({"jointId": 3.5})")), "关节编号无效: 3.5"},
      {withBlock(block("moveJoint", R"({"jointId": "J3"})")), "关节编号无效: J3"},
      {withBlock(block("moveJoint", R"({"jointId": true})")), "关节编号无效: true"},
      {withBlock(block("moveJoint", R"({"jointId": 18446744073709551615})")), "关节编号无效: 18446744073709551615"},
      {withBlock(block("moveJoint", R"({"position": "0.1"})")), "关节目标必须是有限数值"},
      {withBlock(block("moveJoint", R"({"jointId": 1, "position": 3.2})")), "关节目标超出 J1 的 " + j1},
      {withBlock(block("moveJoint", R"({"jointId": 2, "position": -2.2})")), "关节目标超出 J2 的 " + j2},
      {withBlock(degBlock(R"({"jointId": 5, "position": 90.0001})")), "关节目标超出 J5 的 " + j5},
      {withBlock(block("moveJoint", R"({"allJoints": []})")), "联动关节目标格式错误"},
      {withBlock(block("moveJoint", R"({"allJoints": {}})")), "联动关节目标格式错误"},
      {withBlock(block("moveJoint", R"({"allJoints": 0.1})")), "联动关节目标格式错误"},
      {withBlock(block("moveJoint",
                       R"({"allJoints": {"x": 0, "1": 0, "2": 0, "3": 0, "4": 0, "5": 0, "6": 0}})")),
       "联动关节目标数量超过安全上限"},
      {withBlock(block("moveJoint", R"({"allJoints": {"2": 0.1, "02": 0.2}})")), "联动关节目标重复: J2"},
      {withBlock(block("moveJoint", R"({"allJoints": {"9": 0.1}})")), "关节编号无效: 9"},
      {withBlock(block("moveJoint", R"({"allJoints": {"1": "a"}})")), "J1 目标必须是有限数值"},
      {withBlock(block("moveJoint", R"({"allJoints": {"1": 0, "3": 2.5}})")), "J3 目标超出 J3 的 " + j2},
      {withBlock(block("moveJoint", R"({"position": 2.0, "allJoints": {"1": 4}})")), "J1 目标超出 J1 的 " + j1},
      // moveToPose through the pose command's checks.
      {withBlock(block("moveToPose", R"({"x": "0.1"})")), "x 必须是有限数值"},
      {withBlock(block("moveToPose", R"({"qz": [0]})")), "qz 必须是有限数值"},
      {withBlock(block("moveToPose", R"({"planMode": "Cartesian"})")), "未知的位姿规划模式: Cartesian"},
      {withBlock(block("moveToPose", R"({"planMode": 1})")), "未知的位姿规划模式: 1"},
      {withBlock(block("moveToPose", R"({"qw": 0, "qx": 0, "qy": 0, "qz": 0})")), "位姿四元数必须是有限的非零向量"},
      // A target the file leaves out is refused, never read as the new block's default.
      {withBlock(block("moveJoint", "{}")), "积木块 b1 缺少或非法字段: jointId"},
      {withBlock(block("moveJoint", R"({"jointId": 3.0, "position": null})")), "积木块 b1 缺少或非法字段: position"},
      {withBlock(block("moveJoint", R"({"jointId": null, "position": 0.2, "allJoints": null})")),
       "积木块 b1 缺少或非法字段: jointId"},
      {withBlock(degBlock(R"({"jointId": 2})")), "积木块 b1 缺少或非法字段: position"},
      {withBlock(block("moveToPose", "{}", "p")), "积木块 p 缺少或非法字段: x"},
      {withBlock(block("moveToPose", R"({"x": 0.3, "y": 0, "z": 0.2, "qx": 0, "qy": 0, "qz": 0})")),
       "积木块 b1 缺少或非法字段: qw"},
      {withBlock(mmPose(R"({"x": 100, "y": -250, "qw": 1, "qx": 0, "qy": 0, "qz": 1})")), "积木块 b1 缺少或非法字段: z"},
      {withBlock(R"({"id": "g", "type": "gripper"})"), "积木块 g 缺少或非法字段: position"},
      {withBlock(block("gripper", R"({"position": null})")), "积木块 b1 缺少或非法字段: position"},
      // gripper, wait, setSpeed.
      {withBlock(block("gripper", R"({"position": 1.5})")), "夹爪开合比例必须在 0 到 1 之间"},
      {withBlock(block("gripper", R"({"position": -0.01})")), "夹爪开合比例必须在 0 到 1 之间"},
      {withBlock(block("gripper", R"({"position": "0.5"})")), "夹爪开合比例必须是有限数值"},
      {withBlock(block("wait", R"({"seconds": 3600.5})")), "等待时长必须在 0 到 3600 秒之间"},
      {withBlock(block("wait", R"({"seconds": -1})")), "等待时长必须在 0 到 3600 秒之间"},
      {withBlock(block("wait", R"({"seconds": "1"})")), "等待时长必须是有限数值"},
      {withBlock(block("setSpeed", R"({"mode": "fast"})")), "不支持的速度模式: fast"},
      {withBlock(block("setSpeed", R"({"mode": "Normal"})")), "不支持的速度模式: Normal"},
      {withBlock(block("setSpeed", R"({"mode": 2})")), "不支持的速度模式: 2"},
      // playTrajectory: the index first, then the name.
      {withBlock(block("playTrajectory", R"({"trajectoryIndex": 1.5, "trajectoryName": 5})")), "轨迹索引格式错误"},
      {withBlock(block("playTrajectory", R"({"trajectoryIndex": "1"})")), "轨迹索引格式错误"},
      {withBlock(block("playTrajectory", R"({"trajectoryIndex": -2})")), "轨迹索引超出允许范围"},
      {withBlock(block("playTrajectory", R"({"trajectoryIndex": 1000001})")), "轨迹索引超出允许范围"},
      {withBlock(block("playTrajectory", R"({"trajectoryIndex": 1e300})")), "轨迹索引超出允许范围"},
      {withBlock(block("playTrajectory", R"({"trajectoryName": 5})")), "轨迹名称格式错误或过长"},
      {withBlock(block("playTrajectory", R"({"trajectoryName": ")" + repeated('t', 257) + R"("})")),
       "轨迹名称格式错误或过长"},
  };
  for (const Case& c : cases) {
    // The start of the text is enough to find the row; some inputs run to more than ten thousand
    // characters.
    EXPECT_EQ(readMessage(c.text), c.message) << c.text.substr(0, 300);
  }
}

TEST(BlockProgramReader, TextThatIsNotJsonFailsWithTheDecodersFormatError) {
  // Nothing at all, an object cut short, text after the end, and a number too large for a double.
  // The last is well formed JSON, but must end in the same kind of exception.
  for (const std::string text : {"", "{", R"({"id": "p", "name": "n"} x)", "{\"id\": 1e999}"}) {
    const std::string message = readMessage(text);
    // With a start position of 0, rfind looks for the mark at the very beginning of the message
    // and nowhere else.
    EXPECT_NE(message.rfind("<", 0), 0u) << text << ": " << message;  // a FormatException
    // The wording belongs to the JSON decoder, so only its presence is checked.
    EXPECT_FALSE(message.empty()) << text;
  }
}

// Accepted values get fixed types and a fixed key order: joint numbers and trajectory indexes
// become integers, measures become floating point, unknown keys disappear and optional settings
// get defaults. Linked joints are the exception in order: they keep the order of the file, while a
// key such as "06" is rewritten as "6".
TEST(BlockProgramReader, BringsAcceptedParametersIntoTheirCanonicalForm) {
  struct Case {
    std::string block;
    // The quaternion is stored as given: qw 2 stays 2.0 here, although the pose command scales it
    // to 1 when it reads the same params. A trajectory without an index gets -1, and 5.0 is
    // accepted and stored as the integer 5.
    std::string params;  // the canonical params, compact
  } cases[] = {
      {block("moveJoint", R"({"jointId": "3", "position": 1, "speed": 9})"), R"({"jointId":3,"position":1.0})"},
      {block("moveJoint", R"({"jointId": 3.0, "position": -1})"), R"({"jointId":3,"position":-1.0})"},
      {block("moveJoint", R"({"allJoints": {"2": 0.1, "1": -0.2}})"),
       R"({"jointId":1,"position":0.0,"allJoints":{"2":0.1,"1":-0.2}})"},
      {block("moveJoint", R"({"allJoints": {"06": 1}})"), R"({"jointId":1,"position":0.0,"allJoints":{"6":1.0}})"},
      // The limits are inclusive: 90 degrees on joint 5 is exactly pi/2.
      {degBlock(R"({"jointId": 5, "position": 90})"), R"({"jointId":5,"position":1.5707963267948966})"},
      {degBlock(R"({"jointId": 1, "position": -180, "allJoints": {"2": 125}})"),
       R"({"jointId":1,"position":-3.141592653589793,"allJoints":{"2":2.181661564992912}})"},
      // The length unit does not apply to joints, the angle unit not to poses.
      {R"({"id": "b1", "type": "moveJoint", "params": {"jointId": 1, "position": 1}, "units": {"length": "mm", "angle": "rad", "time": "s"}})",
       R"({"jointId":1,"position":1.0})"},
      {block("moveToPose", R"({"x": 0.3, "y": 0, "z": 0.2, "qw": 1, "qx": 0, "qy": 0, "qz": 0})"),
       R"({"x":0.3,"y":0.0,"z":0.2,"qw":1.0,"qx":0.0,"qy":0.0,"qz":0.0,"planMode":"joint"})"},
      {block("moveToPose", R"({"planMode": "cartesian", "qw": 2, "x": 1, "y": 0, "z": 0.2, "qx": 0, "qy": 0, "qz": 0, "extra": 1})"),
       R"({"x":1.0,"y":0.0,"z":0.2,"qw":2.0,"qx":0.0,"qy":0.0,"qz":0.0,"planMode":"cartesian"})"},
      {mmPose(R"({"x": 100, "y": -250, "z": 200, "qw": 1, "qx": 0, "qy": 0, "qz": 1})"),
       R"({"x":0.1,"y":-0.25,"z":0.2,"qw":1.0,"qx":0.0,"qy":0.0,"qz":1.0,"planMode":"joint"})"},
      {R"({"id": "b1", "type": "moveToPose", "params": {"x": 1, "y": 0, "z": 0.2, "qw": 1, "qx": 0, "qy": 0, "qz": 0}, "units": {"length": "m", "angle": "deg", "time": "s"}})",
       R"({"x":1.0,"y":0.0,"z":0.2,"qw":1.0,"qx":0.0,"qy":0.0,"qz":0.0,"planMode":"joint"})"},
      {R"({"id": "b1", "type": "gripper", "params": {"position": 1}})", R"({"position":1.0})"},
      {R"({"id": "b1", "type": "wait", "params": {"seconds": 0}, "units": "ignored"})", R"({"seconds":0.0})"},
      {R"({"id": "b1", "type": "wait", "params": {"seconds": 3600}})", R"({"seconds":3600.0})"},
      {R"({"id": "b1", "type": "zeroGravity", "params": {"a": 1}})", "{}"},
      {R"({"id": "b1", "type": "backToZero", "params": null})", "{}"},
      {R"({"id": "b1", "type": "backToInitial"})", "{}"},
      {R"({"id": "b1", "type": "setSpeed"})", R"({"mode":"normal"})"},
      {R"({"id": "b1", "type": "setSpeed", "params": {"mode": "sport"}})", R"({"mode":"sport"})"},
      {R"({"id": "b1", "type": "playTrajectory"})", R"({"trajectoryName":"","trajectoryIndex":-1})"},
      {R"({"id": "b1", "type": "playTrajectory", "params": {"trajectoryIndex": 5.0, "trajectoryName": "轨迹一"}})",
       R"({"trajectoryName":"轨迹一","trajectoryIndex":5})"},
      {R"({"id": "b1", "type": "playTrajectory", "params": {"trajectoryIndex": 1000000}})",
       R"({"trajectoryName":"","trajectoryIndex":1000000})"},
  };
  for (const Case& c : cases) {
    try {
      // The temporary string lives until the end of this statement, long enough for the view
      // passed to the reader.
      const Program program = Program::deserialize(std::string_view(withBlock(c.block)));
      // ASSERT leaves the test on failure, because indexing an empty list on the next line would
      // be undefined.
      ASSERT_EQ(program.blocks().size(), 1u);
      // The dumped text is compared, not the JSON value, since JSON equality would accept 1 for
      // 1.0 and so miss a wrong number type.
      EXPECT_EQ(program.blocks()[0].params().dump(), c.params) << c.block;
    } catch (const std::exception& e) {
      // Catching the error here names the failing row and lets the remaining rows run.
      ADD_FAILURE() << c.block << ": " << e.what();
    }
  }
}

TEST(BlockProgramReader, ReadsTheProgramFieldsWithTheirDefaults) {
  // The time ends in 456 microseconds, so rounding to milliseconds would show up below.
  platform::ManualClock clock(1'700'000'000'123'456);
  // Declared after the clock, so it is destroyed first and the override ends while the clock still
  // exists.
  platform::ScopedClockOverride useClock(clock);
  const Program bare = Program::deserialize(QStringLiteral(R"({"id": "  p1 ", "name": " 程序 ", "blocks": null})"));
  EXPECT_EQ(bare.id(), QStringLiteral("p1"));
  EXPECT_EQ(bare.name(), QStringLiteral("程序"));
  EXPECT_EQ(bare.author(), QStringLiteral("Anonymous"));
  EXPECT_FALSE(bare.description().has_value());
  EXPECT_TRUE(bare.blocks().empty());
  // A missing date takes the current time and is marked as local, not UTC.
  EXPECT_EQ(bare.createdAt(), (ProgramTime{1'700'000'000'123'456, false}));
  EXPECT_EQ(bare.updatedAt(), bare.createdAt());

  // Blanks within the limit become "Anonymous"; a description is kept as given; 256 characters
  // are the most a trimmed id may have.
  const Program full = Program::deserialize(QString::fromStdString(
      R"({"id": " )" + repeated('i', 256) + R"( ", "name": "n", "author": ")" + repeated(' ', 256) +
      R"(", "description": "  说明  ", "ignored": true})"));
  // With its blanks the id is 258 characters long, so the limit must apply after trimming. The
  // author differs: 257 blanks are refused in the table above, because its length counts before
  // trimming.
  EXPECT_EQ(full.id().size(), 256);
  EXPECT_EQ(full.author(), QStringLiteral("Anonymous"));
  EXPECT_EQ(full.description(), QStringLiteral("  说明  "));
  EXPECT_EQ(Program::deserialize(QStringLiteral(R"({"id": "p", "name": "n", "author": " 王工 "})")).author(),
            QStringLiteral("王工"));
  // Lengths count UTF-16 units: 128 characters outside the basic plane are 256 units.
  QString astral;
  // One code point is appended per turn, which takes two UTF-16 units, a surrogate pair.
  for (int i = 0; i < 128; ++i) astral += QString::fromUcs4(U"😀", 1);
  // Builds the JSON tree directly and enters through fromJson, so no text parsing is involved.
  const auto programNamed = [](const QString& name) {
    ordered_json map{{"id", "p"}, {"name", name.toStdString()}};
    return map;
  };
  // The name has 256 units but 512 bytes in UTF-8, so a limit counted in bytes would wrongly
  // refuse it.
  EXPECT_EQ(Program::fromJson(programNamed(astral)).name(), astral);
  // One more letter makes 257 units, just over the limit.
  EXPECT_EQ(thrownMessage<platform::FormatException>([&] { Program::fromJson(programNamed(astral + "x")); }),
            "程序 name 过长");
}

// Moves one joint alone and two joints together, so both shapes of moveJoint are covered. Some
// blocks leave out targets, such as qy and qz of the pose: the Block constructor fills these from
// the defaults, whereas the file reader refuses a block without them.
Program everyBlockProgram() {
  const std::vector<Block> blocks = {
      Block(QStringLiteral("j"), BlockType::moveJoint, ordered_json{{"jointId", 2}, {"position", -0.3}}),
      Block(QStringLiteral("jj"), BlockType::moveJoint,
            ordered_json{{"allJoints", {{"1", 0.25}, {"6", -1.5707963267948966}}}}),
      Block(QStringLiteral("pose"), BlockType::moveToPose,
            ordered_json{{"x", 0.25}, {"y", -0.1}, {"z", 0.3}, {"qw", 0.0}, {"qx", 1.0}, {"planMode", "cartesian"}}),
      Block(QStringLiteral("g"), BlockType::gripper, ordered_json{{"position", 0.75}}),
      Block(QStringLiteral("w"), BlockType::wait, ordered_json{{"seconds", 0.125}}),
      Block(QStringLiteral("zg"), BlockType::zeroGravity),
      Block(QStringLiteral("zero"), BlockType::backToZero),
      Block(QStringLiteral("init"), BlockType::backToInitial),
      Block(QStringLiteral("speed"), BlockType::setSpeed, ordered_json{{"mode", "safe"}}),
      Block(QStringLiteral("traj"), BlockType::playTrajectory,
            ordered_json{{"trajectoryName", "取放 \"A\""}, {"trajectoryIndex", 3}}),
  };
  // The offset is folded into the instant, so 14:05:09 at +08:00 is later written as 06:05:09Z.
  // Having a zone in the text is what marks the time as UTC.
  const auto utc = platform::parseIsoTime(QStringLiteral("2025-03-01T14:05:09.123456+08:00"));
  // Without a zone the time counts as local and is written back with the same clock reading and no
  // "Z".
  const auto local = platform::parseIsoTime(QStringLiteral("2025-03-02T08:00:00.5"));
  return Program(QStringLiteral("prog-1"), QStringLiteral("装配程序"), QStringLiteral("张工"),
                 QStringLiteral("第一行\n第二行 ✓"), blocks, ProgramTime{utc->epochMicros, utc->hasZone},
                 ProgramTime{local->epochMicros, local->hasZone});
}

TEST(BlockProgramFile, WritesCanonicalTextAndReadsItBackEqual) {
  const Program program = everyBlockProgram();
  const std::string text = program.serializeUtf8();
  // Compact, keys in file order, non-ASCII as it is, the zone kept as "Z" and a local time without.
  EXPECT_EQ(text.rfind(R"({"id":"prog-1","name":"装配程序","author":"张工","description":"第一行\n第二行 ✓","blocks":[)", 0),
            0u)
      << text;
  // Units are written on the motion blocks, where the reader demands them; the zeroGravity block
  // checked next has none.
  EXPECT_NE(text.find(R"({"id":"j","type":"moveJoint","params":{"jointId":2,"position":-0.3},"units":{"length":"m","angle":"rad","time":"s"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"id":"zg","type":"zeroGravity","params":{}})"), std::string::npos);
  EXPECT_NE(text.find(R"({"id":"traj","type":"playTrajectory","params":{"trajectoryName":"取放 \"A\"","trajectoryIndex":3}})"),
            std::string::npos);
  // The fraction has six digits when microseconds are present, as in .123456, and three when
  // milliseconds are enough, so .5 becomes .500.
  EXPECT_NE(text.find(R"("createdAt":"2025-03-01T06:05:09.123456Z","updatedAt":"2025-03-02T08:00:00.500"})"),
            std::string::npos)
      << text;

  // Goes through the QString form, while the text above came from serializeUtf8, so both outputs
  // have to agree.
  const Program back = Program::deserialize(program.serialize());
  EXPECT_EQ(back, program);
  EXPECT_EQ(back.createdAt(), program.createdAt());
  // The zone mark has to survive reading, or the next save would drop the "Z".
  EXPECT_TRUE(back.createdAt().utc);
  EXPECT_FALSE(back.updatedAt().utc);
  // Writing what was read gives the same bytes, so opening and saving a file does not change it.
  EXPECT_EQ(back.serializeUtf8(), text);

  // A program without description writes null and reads back without one.
  const Program plain = program.copyWith({.clearDescription = true});
  EXPECT_NE(plain.serializeUtf8().find(R"("description":null)"), std::string::npos);
  EXPECT_EQ(Program::deserialize(plain.serialize()), plain);
}

TEST(BlockProgramFile, WritesExactlyTheBytesOfItsJsonTree) {
  // The file is written straight from the model; its bytes must be those of the program's JSON
  // tree dumped compactly, whatever the texts hold.
  const QChar loneHigh(char16_t(0xD83D));
  // Each text is used for the program's fields and also inside block ids and a trajectory name, so
  // the escaping is checked in all these places.
  const struct {
    const char* name;
    QString text;
  } rows[] = {
      {"plain ASCII", QStringLiteral("block-7_a.b~")},
      {"empty", QString()},
      {"quote", QStringLiteral("a\"b")},
      {"backslash", QStringLiteral("C:\\arm\\p")},
      {"control characters", QStringLiteral("tab\tline\nnul") + QChar(u'\0') + QChar(char16_t(0x1F)) + QChar(char16_t(0x7F))},
      {"non-ASCII", QStringLiteral("取放轨迹 ✓ é")},
      {"outside the basic plane", QString::fromUcs4(U"😀x", 2)},
      {"lone surrogate", QStringLiteral("a") + loneHigh + QStringLiteral("b")},
  };
  for (const auto& row : rows) {
    std::vector<Block> blocks = everyBlockProgram().blocks();
    // The suffixes keep the two added ids distinct, even for the empty text. The position 1e-7 is
    // small enough to be printed with an exponent, which tests number formatting too.
    blocks.emplace_back(row.text + QStringLiteral("-1"), BlockType::moveJoint,
                        ordered_json{{"jointId", 3}, {"position", 1e-7}});
    blocks.emplace_back(row.text + QStringLiteral("-2"), BlockType::playTrajectory,
                        ordered_json{{"trajectoryName", (row.text + QStringLiteral("轨迹")).toStdString()}});
    const Program base = everyBlockProgram();
    // The first program has a description and blocks; the second has neither and checks how null
    // and an empty list are written. The constructor accepts the empty id that the file reader
    // would refuse, so the result is compared with the JSON tree and not read back.
    for (const Program& program :
         {Program(row.text, row.text, row.text, row.text, blocks, base.createdAt(), base.updatedAt()),
          Program(row.text, row.text, row.text, std::nullopt, {}, base.createdAt(), base.updatedAt())}) {
      // An indent of -1 gives the compact form, and false leaves non-ASCII characters unescaped.
      // The replace handler substitutes invalid UTF-8, where the default handler would throw.
      EXPECT_EQ(program.serializeUtf8(), program.toJson().dump(-1, ' ', false, ordered_json::error_handler_t::replace))
          << row.name;
    }
  }
}

TEST(BlockProgramFile, CopiesKeepIdAndCreationAndRenewTheUpdate) {
  platform::ManualClock clock(1'750'000'000'000'000);
  platform::ScopedClockOverride useClock(clock);
  const Program program = everyBlockProgram();
  // The clock moves on by 7 microseconds before the copy, so an update time taken earlier would be
  // noticed.
  clock.setWallMicros(1'750'000'000'000'007);
  const Program renamed = program.copyWith({.name = QStringLiteral("新名字")});
  EXPECT_EQ(renamed.id(), program.id());
  EXPECT_EQ(renamed.name(), QStringLiteral("新名字"));
  EXPECT_EQ(renamed.author(), program.author());
  EXPECT_EQ(renamed.description(), program.description());
  EXPECT_EQ(renamed.blocks(), program.blocks());
  EXPECT_EQ(renamed.createdAt(), program.createdAt());
  // The new time is local even though the program's creation time is marked as UTC.
  EXPECT_EQ(renamed.updatedAt(), (ProgramTime{1'750'000'000'000'007, false}));
  // When both are given, clearing wins over the new description.
  EXPECT_FALSE(program.copyWith({.description = QStringLiteral("x"), .clearDescription = true}).description());
  EXPECT_EQ(program.copyWith({.description = QStringLiteral("x")}).description(), QStringLiteral("x"));
  // An empty list in the patch replaces the blocks; leaving the field out, as in the rename above,
  // keeps them.
  EXPECT_EQ(program.copyWith({.blocks = std::vector<Block>{}}).blocks().size(), 0u);
}

TEST(BlockProgramModel, BlocksAreAlwaysCanonical) {
  // The cast relies on the block types being numbered from 0 without gaps.
  for (int i = 0; i < kBlockTypeCount; ++i) {
    const auto type = static_cast<BlockType>(i);
    EXPECT_EQ(blockTypeFromName(name(type)), type);
    // The defaults are what normalising an empty map gives.
    EXPECT_EQ(Block(QStringLiteral("b"), type).params().dump(), Block::getDefaultParams(type).dump()) << i;
  }
  // Names are matched with their case, as in the file reader.
  EXPECT_FALSE(blockTypeFromName(QStringLiteral("movejoint")));

  // The constructor applies the same normalising as the reader: the text "4" becomes the number 4,
  // and 1 becomes 1.0.
  const Block block(QStringLiteral("b"), BlockType::moveJoint, ordered_json{{"jointId", "4"}, {"position", 1}});
  EXPECT_EQ(block.params().dump(), R"({"jointId":4,"position":1.0})");
  // The given map replaces the old params and is not merged into them. Position therefore returns
  // to its default 0.0 and does not stay at 1.0.
  const Block moved = block.copyWith(ordered_json{{"jointId", 5}});
  EXPECT_EQ(moved.id(), QStringLiteral("b"));
  EXPECT_EQ(moved.params().dump(), R"({"jointId":5,"position":0.0})");
  // A copy is checked like a new block, so 1.6 rad on joint 5 is refused and no out-of-range block
  // comes into being.
  EXPECT_EQ(thrownMessage<platform::FormatException>([&] { block.copyWith(ordered_json{{"jointId", 5}, {"position", 1.6}}); }),
            "关节目标超出 J5 的 -1.5707963267948966 rad 到 1.5707963267948966 rad 范围");
  // A block built from defaults alone writes its full params and the metric units, which the
  // reader requires.
  EXPECT_EQ(Block(QStringLiteral("b"), BlockType::moveToPose).toJson().dump(),
            R"({"id":"b","type":"moveToPose","params":{"x":0.0,"y":0.0,"z":0.2,"qw":1.0,"qx":0.0,"qy":0.0,"qz":0.0,"planMode":"joint"},"units":{"length":"m","angle":"rad","time":"s"}})");
}

}  // namespace
