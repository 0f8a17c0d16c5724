// The headset's hand frames read into normalised hand maps, the bounds on what a frame may
// declare, and the joint frames written for the headset (read back by the headset's own reader).

#include "core/services/vr/vr_hand_frame.h"
#include "tools/vr_headset/vr_headset_wire.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cmath>
#include <limits>

namespace {

using core::readVrHandFrame;
using core::VrHandFrame;
using vr_headset::Json;
using vr_headset::packJson;

// Feeds MessagePack frames to the hand-frame reader and checks what it accepts, then sends joint
// frames the other way. Valid frames are built as JSON and packed with the headset tool's
// `packJson`, while malformed ones are spelled out as bytes through `hex`, whose text must be
// valid hexadecimal because the result is dereferenced unchecked. `readVrHandFrame` takes the
// bytes and the last used seq, and returns the new seq, if one was taken, with the hands it could
// use. `vrFrameWithinBounds` judges the declared lengths and the nesting on its own. Joint frames
// are encoded by the core and decoded by the headset's reader, so both ends must agree.
QByteArray hex(const char* text) { return *vr_headset::bytesFromHex(QString::fromLatin1(text)); }

// A controller map with every member that must be there (the pose and the trigger), with
// `changes` written over it and the members of `removed` left out.
Json handController(const Json& changes = Json::object(), std::initializer_list<const char*> removed = {}) {
  // A neutral pose whose rotation has length 1, so a row that changes one member fails or passes
  // because of that member.
  Json map{{"PosX", 0.0}, {"PosY", 0.0}, {"PosZ", 0.0},       {"RotW", 1.0},
           {"RotX", 0.0}, {"RotY", 0.0}, {"RotZ", 0.0}, {"TriggerAxis", 0.0}};
  // Overwrites or adds first and removes afterwards, so a key named in both `changes` and
  // `removed` ends up missing.
  for (const auto& [key, value] : changes.items()) map[key] = value;
  for (const char* key : removed) map.erase(key);
  return map;
}

// A frame with seq 1, ts 0.5 and the given right hand.
VrHandFrame withRight(const Json& right) {
  // A last seq of -1 stands for no earlier frame, so seq 1 is accepted here and the outcome
  // depends on the hand.
  return readVrHandFrame(packJson(Json{{"seq", 1}, {"ts", 0.5}, {"righthand", right}}), -1);
}

TEST(VrHandFrameTest, ControllerMapsBecomeNormalisedHandMaps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    Json controller;
    // Expected entries (a subset of the map); none: the hand is rejected.
    std::optional<Json> expected;
  };
  // Rotations are divided by their length: (0, 3, 4, 0) has length 5 and gives 0.6 and 0.8.
  // Lengths near zero are refused, as is 1e200, whose square overflows a double. Buttons are read
  // as bits: 17 is 16 + 1, so the trigger click and A are set; 2 is B; 4294967296 + 16 still gives
  // the trigger click; -1 has all bits set. The grip counts as held strictly above 0.7. Missing
  // sticks, grip and buttons fall back to zero or false, but a wrong type in them still refuses
  // the hand.
  const std::vector<Row> rows = {
      {"the members that must be there, alone", handController(),
       Json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}, {"grip_axis", 0.0},
            {"trigger_axis", 0.0}, {"joystick_x", 0.0}, {"joystick_y", 0.0}, {"gripper_hold", false},
            {"a_pressed", false}, {"b_pressed", false}, {"trigger_click", false}}},
      {"nil sticks, grip and buttons fall back", handController(Json{{"JoyX", nullptr}, {"GripAxis", nullptr}, {"Buttons", nullptr}}),
       Json{{"joystick_x", 0.0}, {"grip_axis", 0.0}, {"a_pressed", false}}},
      {"integers are floats", handController(Json{{"PosX", 1}, {"PosY", -2}, {"JoyX", 1}}),
       Json{{"x", 1.0}, {"y", -2.0}, {"joystick_x", 1.0}}},
      {"values", handController(Json{{"PosX", 0.25}, {"PosZ", -1.5}, {"TriggerAxis", 0.4}, {"JoyY", -0.3}}),
       Json{{"x", 0.25}, {"z", -1.5}, {"trigger_axis", 0.4}, {"joystick_y", -0.3}}},
      {"RotW 2 alone", handController(Json{{"RotW", 2}}), Json{{"qw", 1.0}, {"qx", 0.0}}},
      {"rotation divided by its length", handController(Json{{"RotW", 0.0}, {"RotX", 3.0}, {"RotY", 4.0}}),
       Json{{"qw", 0.0}, {"qx", 0.6}, {"qy", 0.8}}},
      {"zero rotation", handController(Json{{"RotW", 0}}), std::nullopt},
      {"rotation too short", handController(Json{{"RotW", 1e-10}}), std::nullopt},
      {"rotation too long", handController(Json{{"RotW", 1e200}, {"RotX", 1e200}}), std::nullopt},
      {"Buttons 17", handController(Json{{"Buttons", 17}}), Json{{"a_pressed", true}, {"b_pressed", false}, {"trigger_click", true}}},
      {"Buttons 2", handController(Json{{"Buttons", 2}}), Json{{"a_pressed", false}, {"b_pressed", true}, {"trigger_click", false}}},
      {"Buttons beyond 32 bits", handController(Json{{"Buttons", 4294967296ull + 16}}),
       Json{{"a_pressed", false}, {"trigger_click", true}}},
      {"Buttons negative", handController(Json{{"Buttons", -1}}),
       Json{{"a_pressed", true}, {"b_pressed", true}, {"trigger_click", true}}},
      {"Buttons as float", handController(Json{{"Buttons", 1.0}}), std::nullopt},
      {"grip exactly 0.7", handController(Json{{"GripAxis", 0.7}}), Json{{"grip_axis", 0.7}, {"gripper_hold", false}}},
      {"grip above 0.7", handController(Json{{"GripAxis", 0.7000001}}), Json{{"gripper_hold", true}}},
      {"text value", handController(Json{{"PosX", "1"}}), std::nullopt},
      {"bool value", handController(Json{{"TriggerAxis", true}}), std::nullopt},
      {"NaN value", handController(Json{{"PosY", nan}}), std::nullopt},
      {"infinite value", handController(Json{{"GripAxis", inf}}), std::nullopt},
      {"list value", handController(Json{{"JoyX", Json::array({1})}}), std::nullopt},
      // The pose and the trigger set targets: left out or nil, the hand is refused, never zeroed.
      {"no PosX", handController(Json::object(), {"PosX"}), std::nullopt},
      {"PosZ nil", handController(Json{{"PosZ", nullptr}}), std::nullopt},
      {"no RotW", handController(Json::object(), {"RotW"}), std::nullopt},
      {"RotY nil", handController(Json{{"RotY", nullptr}}), std::nullopt},
      {"no TriggerAxis", handController(Json::object(), {"TriggerAxis"}), std::nullopt},
      {"buttons alone", Json{{"Buttons", 2}}, std::nullopt},
      {"empty map", Json::object(), std::nullopt},
  };
  for (const Row& row : rows) {
    const VrHandFrame frame = withRight(row.controller);
    ASSERT_EQ(frame.seq, 1) << row.name;  // a bad hand still takes the frame's seq
    // For a refused hand the list must be empty, not hold a hand with default values; there is
    // nothing further to compare.
    if (!row.expected) {
      EXPECT_TRUE(frame.hands.empty()) << row.name;
      continue;
    }
    // Fatal, since the next line takes the first hand.
    ASSERT_EQ(frame.hands.size(), 1u) << row.name;
    const Json& hand = frame.hands[0];
    for (const auto& [key, value] : row.expected->items()) {
      // Fatal as well: indexing a const Json with a key it lacks is not allowed.
      ASSERT_TRUE(hand.contains(key)) << row.name << ": " << key;
      // Booleans are not numbers here, so the button entries go to the exact comparison.
      if (value.is_number()) {
        // The type is checked apart from the value because an integer 1 would compare as near to
        // 1.0. A controller sending PosX as the integer 1 must still give a float.
        EXPECT_TRUE(hand[key].is_number_float()) << row.name << ": " << key;
        // The small tolerance allows for rounding in the division by the rotation's length.
        EXPECT_NEAR(hand[key].get<double>(), value.get<double>(), 1e-12) << row.name << ": " << key;
      } else {
        EXPECT_EQ(hand[key], value) << row.name << ": " << key;
      }
    }
  }
}

TEST(VrHandFrameTest, HandMapHasItsSixteenEntriesInOrder) {
  // The two hands differ in one coordinate each, so a swap of left and right would show in the
  // values and not just in the side names.
  const VrHandFrame frame = readVrHandFrame(
      packJson(Json{{"seq", 0}, {"ts", 1}, {"lefthand", handController(Json{{"PosX", 1}})}, {"righthand", handController(Json{{"PosY", 2}})}}),
      -1);
  ASSERT_EQ(frame.hands.size(), 2u);
  // The table above checks subsets; comparing the full key list here also catches an extra entry
  // or a changed order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : frame.hands[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"side", "x", "y", "z", "qw", "qx", "qy", "qz", "grip_axis", "trigger_axis",
                                            "joystick_x", "joystick_y", "gripper_hold", "a_pressed", "b_pressed",
                                            "trigger_click"}));
  // The left hand comes first whenever both are usable.
  EXPECT_EQ(frame.hands[0]["side"], "left");
  EXPECT_EQ(frame.hands[0]["x"], 1.0);
  EXPECT_EQ(frame.hands[1]["side"], "right");
  EXPECT_EQ(frame.hands[1]["y"], 2.0);
}

TEST(VrHandFrameTest, FrameRulesDecideWhatIsTakenAndWhatSeqIsUsedUp) {
  const Json good = handController(Json{{"PosX", 0.1}});
  // `lastSeq` is the highest seq used so far, with -1 for none. An expected seq with no sides
  // means the frame used up its number although it gave no hand.
  struct Row {
    const char* name;
    QByteArray bytes;
    std::int64_t lastSeq;
    std::optional<std::int64_t> seq;  // none: dropped before its seq is taken
    std::vector<std::string> sides;
  };
  // A seq must be an integer above the last one: 90 after 5 passes, while 4 after 4, 3 after 5 and
  // the float 7.0 are dropped, as is a frame without a finite numeric ts. Hands come after that.
  // One that is not a map with text keys, such as righthand 5, costs the frame both hands. With
  // well-formed maps, left is handled before right: a bad value in the left ends the reading,
  // while a bad value in the right leaves the left hand already taken.
  const std::vector<Row> rows = {
      {"first frame may have seq 0", packJson(Json{{"seq", 0}, {"ts", 1.5}, {"righthand", good}}), -1, 0, {"right"}},
      {"repeated seq", packJson(Json{{"seq", 4}, {"ts", 1.5}, {"righthand", good}}), 4, std::nullopt, {}},
      {"older seq", packJson(Json{{"seq", 3}, {"ts", 1.5}, {"righthand", good}}), 5, std::nullopt, {}},
      {"gap is fine", packJson(Json{{"seq", 90}, {"ts", 1}, {"lefthand", good}}), 5, 90, {"left"}},
      {"seq as float 7.0", packJson(Json{{"seq", 7.0}, {"ts", 1.5}, {"righthand", good}}), -1, std::nullopt, {}},
      {"negative seq", packJson(Json{{"seq", -1}, {"ts", 1.5}}), -1, std::nullopt, {}},
      {"seq missing", packJson(Json{{"ts", 1.5}, {"righthand", good}}), -1, std::nullopt, {}},
      {"seq beyond 64-bit signed", packJson(Json{{"seq", 18446744073709551615ull}, {"ts", 1}}), -1, std::nullopt, {}},
      {"ts as text", packJson(Json{{"seq", 1}, {"ts", "now"}, {"righthand", good}}), -1, std::nullopt, {}},
      {"ts missing", packJson(Json{{"seq", 1}, {"righthand", good}}), -1, std::nullopt, {}},
      {"ts infinite", packJson(Json{{"seq", 1}, {"ts", std::numeric_limits<double>::infinity()}}), -1, std::nullopt, {}},
      {"integer ts", packJson(Json{{"seq", 1}, {"ts", 17}, {"lefthand", nullptr}, {"righthand", good}}), -1, 1, {"right"}},
      {"no hands", packJson(Json{{"seq", 2}, {"ts", 1}}), -1, 2, {}},
      {"not a map", packJson(Json::array({1, 2})), -1, std::nullopt, {}},
      {"bytes after the map", packJson(Json{{"seq", 1}, {"ts", 1}}) + QByteArray(1, '\0'), -1, std::nullopt, {}},
      {"righthand unusable drops the left", packJson(Json{{"seq", 3}, {"ts", 1}, {"lefthand", good}, {"righthand", 5}}), -1, 3, {}},
      {"lefthand with a number key", hex("84 a3736571 01 a27473 01 a86c65667468616e64 81 01 01 a9726967687468616e64 80"), -1, 1, {}},
      {"left fails, right unhandled", packJson(Json{{"seq", 3}, {"ts", 1}, {"lefthand", handController(Json{{"PosX", "x"}})}, {"righthand", good}}), -1, 3, {}},
      {"right fails, left handled", packJson(Json{{"seq", 3}, {"ts", 1}, {"lefthand", good}, {"righthand", handController(Json{{"RotW", 0}})}}), -1, 3, {"left"}},
      {"other keys ignored", packJson(Json{{"seq", 3}, {"ts", 1}, {"extra", Json::array({1})}, {"lefthand", good}}), -1, 3, {"left"}},
  };
  for (const Row& row : rows) {
    const VrHandFrame frame = readVrHandFrame(row.bytes, row.lastSeq);
    // Compares optionals, so a dropped frame must have no seq at all; returning 0 or the old
    // number would fail.
    EXPECT_EQ(frame.seq, row.seq) << row.name;
    // Collected in the order returned, so the comparison covers which hands were taken as well as
    // their order.
    std::vector<std::string> sides;
    for (const Json& hand : frame.hands) sides.push_back(hand["side"].get<std::string>());
    EXPECT_EQ(sides, row.sides) << row.name;
  }
}

TEST(VrHandFrameTest, DeclaredLengthsAreBoundedByTheBytesLeftAndNestingBy32) {
  // Each 0x91 opens an array of one element, and the closing 0x90 is an empty array that counts as
  // a level too: 31 + 1 = 32.
  QByteArray nested32 = QByteArray(31, '\x91') + QByteArray(1, '\x90');    // 32 levels, the last empty
  QByteArray nested33 = QByteArray(32, '\x91') + QByteArray(1, '\x90');    // 33 levels
  QByteArray exactArray = hex("dc 00 05") + QByteArray(5, '\xc0');         // five nils declared, five there
  struct Row {
    const char* name;
    QByteArray bytes;
    bool within;
  };
  // An element takes at least one byte, so a declared count above the bytes left can be refused
  // from the header alone: six elements with five bytes behind them fail, five with five pass. A
  // map entry needs two values, so two entries with three values are cut short. The input must
  // hold exactly one value, which rules out both the empty input and the two nils.
  const std::vector<Row> rows = {
      {"array32 of four billion", hex("dd ff ff ff ff"), false},
      {"map32 of four billion", hex("df ff ff ff ff"), false},
      {"map32 inside a map", hex("81 a3 736571 df 7f ff ff ff"), false},
      {"str32 of four gigabytes", hex("db ff ff ff ff 41"), false},
      {"bin32 past the end", hex("c6 00 00 00 04 01 02 03"), false},
      {"ext32 past the end", hex("c9 00 00 00 02 01 02"), false},
      {"array16 one short", hex("dc 00 06") + QByteArray(5, '\xc0'), false},
      {"array16 exact", exactArray, true},
      {"map of two entries, three values", hex("82 01 01 02"), false},
      {"float64 cut", hex("cb 00 00"), false},
      {"never-used byte", hex("c1"), false},
      {"32 levels", nested32, true},
      {"33 levels", nested33, false},
      {"empty", QByteArray(), false},
      {"two values", hex("c0 c0"), false},
  };
  // The two rows within the bounds yield no seq either, because both are arrays and a frame has to
  // be a map.
  for (const Row& row : rows) {
    EXPECT_EQ(core::vrFrameWithinBounds(row.bytes), row.within) << row.name;
    // Whatever the bounds say, reading the frame never fails or allocates what it declares.
    EXPECT_FALSE(readVrHandFrame(row.bytes, -1).seq) << row.name;
  }
}

TEST(VrHandFrameTest, AMebibyteOfBombsIsRefusedQuickly) {
  // Started before the first input so that one limit covers all four calls below.
  QElapsedTimer timer;
  timer.start();
  // A million nesting levels, and a million containers each declaring four billion entries.
  EXPECT_FALSE(core::vrFrameWithinBounds(QByteArray(1048576, '\x91')));
  // The bytes after each header are headers themselves and also serve as its count, so the very
  // first container already declares far more than the input holds.
  EXPECT_FALSE(core::vrFrameWithinBounds(QByteArray(1048576, '\xdd')));
  // A flat array of a million nils is within the bounds and read as a frame that is not a map.
  const QByteArray flat = hex("dd 00 0f ff fb") + QByteArray(1048571, '\xc0');
  // The 5 header bytes and 1048571 nils make up exactly 1048576 bytes, and the declared count
  // matches the nils. Size alone is therefore no reason to refuse an input.
  EXPECT_TRUE(core::vrFrameWithinBounds(flat));
  EXPECT_FALSE(readVrHandFrame(flat, -1).seq);
  // A generous limit in real time: one pass over a mebibyte stays far below it, while work that
  // grows with the declared counts would not.
  EXPECT_LT(timer.elapsed(), 5000);
}

TEST(VrHandFrameTest, JointFramesCarryTheirWireTypesInOrder) {
  // The values sit at the edges of MessagePack's integer widths: 127 is the last to fit the
  // one-byte form, 128 and 255 take an 8-bit field, 256 a 16-bit one, 65536 a 32-bit one and
  // 4294967296 a 64-bit one.
  for (std::uint64_t seq : {1ull, 127ull, 128ull, 255ull, 256ull, 65536ull, 4294967296ull}) {
    const core::VrJointFrame frame{seq, 1700000000.123, {0.1, -0.2, 0.3, 0.0, 1.5, -3.0}};
    const QByteArray bytes = core::encodeVrJointFrame(frame);
    QString problem;
    const std::optional<vr_headset::JointFrame> read = vr_headset::readJointFrame(bytes, &problem);
    // Fatal, since the result is dereferenced below; the reader's own explanation is printed with
    // the seq that failed.
    ASSERT_TRUE(read) << seq << ": " << problem.toStdString();
    EXPECT_EQ(read->seq, seq);
    // Exact equality is right here, because a 64-bit float carries the double unchanged. A 32-bit
    // float could not hold this time and would fail.
    EXPECT_EQ(read->ts, 1700000000.123);
    EXPECT_EQ(read->joints, frame.joints);
  }
  // Integer joints are still written as float 64, "seq" 5 as a positive fixint.
  const QByteArray small = core::encodeVrJointFrame(core::VrJointFrame{5, 2.0, {}});
  // Six bytes cover the map header, the key "seq" with its length byte, and the value 5, so they
  // show that seq is written first and in its shortest form.
  EXPECT_EQ(small.left(6), hex("83 a3 736571 05"));
}

}  // namespace
