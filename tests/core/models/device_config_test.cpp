/*
 * Pins down how device settings are read from JSON, normalised, converted between opening and
 * position, and written out again. Reading is forgiving for most fields, falling back to defaults
 * or clamping, but some numbers and the custom end effector block throw. The same DeviceConfig
 * feeds two JSON forms: the controller payload, which carries just what the chosen end effector
 * needs, and the persisted form, which must read back equal. Both are compared as dumped text, so
 * key order and number formatting count too.
 */
#include "core/models/device_config.h"
#include "model_test_util.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace {

using namespace core;
using platform::ordered_json;

TEST(DeviceConfig, EmptyObjectAndJunkReadAsDefaults) {
  EXPECT_EQ(DeviceConfig::fromJson(ordered_json::object()), DeviceConfig{});
  // Each value has the wrong type or an unknown spelling. Names are matched by case: were "V3"
  // taken for v3, the result would differ from the default v4. The text "true" and the number 1 do
  // not count as booleans.
  const DeviceConfig junk = DeviceConfig::fromJson(ordered_json{{"endEffectorType", 5},
                                                                {"cameraConnectionMode", "AUTO"},
                                                                {"armSlot", nullptr},
                                                                {"armModel", "V3"},
                                                                {"screwdriverConfig", "fast"},
                                                                {"developerMode", "true"},
                                                                {"endEffectorConfigPending", 1},
                                                                {"customEndEffector", nullptr}});
  EXPECT_EQ(junk, DeviceConfig{});
  // Shows that a real boolean is read, which the junk check alone could not tell from a reader
  // that ignores the key.
  EXPECT_TRUE(DeviceConfig::fromJson(ordered_json{{"developerMode", true}}).developerMode);
}

TEST(DeviceConfig, GripperModelOnlyWithGripper) {
  // A gripper model is dropped when the type is not gripper, so a stale model in the input cannot
  // survive next to another end effector.
  const DeviceConfig screwdriver =
      DeviceConfig::fromJson(ordered_json{{"endEffectorType", "screwdriver"}, {"gripperModel", "standardParallel"}});
  EXPECT_EQ(screwdriver.endEffectorType, EndEffectorType::screwdriver);
  EXPECT_FALSE(screwdriver.gripperModel.has_value());

  const DeviceConfig gripper =
      DeviceConfig::fromJson(ordered_json{{"endEffectorType", "gripper"}, {"gripperModel", "compactParallel"}});
  EXPECT_EQ(gripper.gripperModel, GripperModel::compactParallel);
  // copyWith keeps the same rule: the model stays while the new type is still gripper and is
  // cleared when the type changes to screwdriver.
  const DeviceConfig kept = gripper.copyWith({.endEffectorType = EndEffectorType::gripper, .endEffectorConfigPending = true});
  EXPECT_EQ(kept.gripperModel, GripperModel::compactParallel);
  EXPECT_TRUE(kept.endEffectorConfigPending);
  EXPECT_FALSE(gripper.copyWith({.endEffectorType = EndEffectorType::screwdriver}).gripperModel.has_value());
}

TEST(DeviceConfig, FeedforwardGainAndScrewdriverVelocities) {
  struct Gain {
    ordered_json value;  // discarded: missing
    int expected;
  };
  // Readable gains are rounded to a whole number with halves going up, then held to 1..5: 2.5
  // gives 3, 4.5 gives 5, -3 gives 1 and 9 gives 5. Missing or unreadable input gives the default
  // 4.
  const Gain gains[] = {{"4.5", 5}, {"-3", 1}, {9, 5}, {ordered_json(ordered_json::value_t::discarded), 4},
                        {2.5, 3},   {"abc", 4}, {1.49, 1}, {3, 3}};
  for (const auto& g : gains) {
    ordered_json json = ordered_json::object();
    // A discarded value stands for a key that is left out, which differs from a key holding null.
    if (!g.value.is_discarded()) json["gripperFeedforwardKp"] = g.value;
    EXPECT_EQ(DeviceConfig::fromJson(json).gripperFeedforwardKp, g.expected) << json.dump();
  }
  // Unlike "abc", these texts do name floating-point values, but ones that have no whole-number
  // form, so the reader throws instead of using the default.
  EXPECT_THROW(DeviceConfig::fromJson(ordered_json{{"gripperFeedforwardKp", "NaN"}}), platform::FormatException);
  EXPECT_THROW(DeviceConfig::fromJson(ordered_json{{"gripperFeedforwardKp", "Infinity"}}), platform::FormatException);

  struct Velocity {
    ordered_json value;
    double expected;
  };
  // Velocities are held to 0.1..20 without rounding. Here "NaN" falls back to 2.0, where the gain
  // reader would throw. The maximum stays at its default 6.0 even when the default velocity is
  // read as 20, so neither value limits the other.
  const Velocity velocities[] = {{0, 0.1}, {25, 20.0}, {"fast", 2.0}, {"7.5", 7.5}, {nullptr, 2.0}, {"NaN", 2.0}, {3, 3.0}};
  for (const auto& v : velocities) {
    const auto config = ScrewdriverConfig::fromJson(ordered_json{{"defaultVelocity", v.value}});
    EXPECT_DOUBLE_EQ(config.defaultVelocity, v.expected) << v.value.dump();
    EXPECT_DOUBLE_EQ(config.maxVelocity, 6.0);
  }
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  // 2.25 is exact in binary, so it is a true tie, and it must round up to "2.3", not to the even
  // digit.
  EXPECT_EQ((ScrewdriverConfig{2.0, 6.0}.defaultVelocityString()), QStringLiteral("2.0"));
  EXPECT_EQ((ScrewdriverConfig{2.25, 0.15}.defaultVelocityString()), QStringLiteral("2.3"));
}

TEST(DeviceConfig, CustomEndEffectorBlock) {
  struct Bad {
    ordered_json block;
  };
  // The stroke minimum must be strictly below the maximum, and both ends must lie within 12.5 of
  // zero. A strength of 0.9 is refused, not raised to 1. The value 1e300 fits no integer, so the
  // range has to be checked before any conversion. Text or a list in place of the block is an
  // error too, unlike null.
  const ordered_json invalid[] = {
      {{"strength", 6}, {"stroke_min", 0}, {"stroke_max", 1}},
      {{"strength", 0.9}, {"stroke_min", 0}, {"stroke_max", 1}},
      {{"strength", 4}, {"stroke_min", 1}, {"stroke_max", 1}},
      {{"strength", 4}, {"stroke_min", 0}, {"stroke_max", 12.6}},
      {{"strength", 4}, {"stroke_min", -12.6}, {"stroke_max", 1}},
      {{"strength", 1e300}, {"stroke_min", 0}, {"stroke_max", 1}},
      "custom",
      ordered_json::array(),
  };
  for (const auto& block : invalid) {
    EXPECT_EQ(thrownMessage<platform::FormatException>([&] { CustomEndEffectorConfig::fromJson(block); }),
              "Invalid custom end effector config")
        << block.dump();
  }
  // Wrong types and missing keys raise TypeError, separate from the FormatException for values out
  // of range. The text "4" is not parsed as a number here, although the gain reader accepts
  // numeric text.
  EXPECT_THROW(CustomEndEffectorConfig::fromJson(ordered_json{{"strength", "4"}, {"stroke_min", 0}, {"stroke_max", 1}}),
               platform::TypeError);
  EXPECT_THROW(CustomEndEffectorConfig::fromJson(ordered_json{{"strength", 4}, {"stroke_max", 1}}), platform::TypeError);
  // A bad block makes the whole device read fail; it is not replaced by the default block.
  EXPECT_THROW(DeviceConfig::fromJson(ordered_json{{"customEndEffector", {{"strength", 6}, {"stroke_min", 0}, {"stroke_max", 1}}}}),
               platform::FormatException);

  // A fractional strength is cut, not rounded, so 4.9 gives 4. The limits of 12.5 on both sides
  // are themselves allowed.
  const auto read = CustomEndEffectorConfig::fromJson(ordered_json{{"strength", 4.9}, {"stroke_min", -12.5}, {"stroke_max", 12.5}});
  EXPECT_EQ(read, (CustomEndEffectorConfig{4, -12.5, 12.5}));
  EXPECT_EQ(CustomEndEffectorConfig::fromJson(ordered_json(nullptr)), CustomEndEffectorConfig{});
  EXPECT_EQ(CustomEndEffectorConfig::fromJson(static_cast<const ordered_json*>(nullptr)), CustomEndEffectorConfig{});
  // Percent counts from the far end of the stroke: 2.0 - 0.25 * (2.0 - 0.0) = 1.5. An input of 7
  // is held to 1, which gives the minimum 0.0.
  EXPECT_DOUBLE_EQ((CustomEndEffectorConfig{4, 0.0, 2.0}.positionForPercent(0.25)), 1.5);
  EXPECT_DOUBLE_EQ((CustomEndEffectorConfig{4, 0.0, 2.0}.positionForPercent(7)), 0.0);
}

TEST(DeviceConfig, GripperConversions) {
  DeviceConfig gripper;
  gripper.endEffectorType = EndEffectorType::gripper;
  gripper.gripperModel = GripperModel::standardParallel;
  EXPECT_EQ(gripper.gripperStrokeRange(), std::make_pair(0.01, 2.2));
  struct Case {
    double opening;
    double position;
  };
  // Opening 1 maps to the low end and 0 to the high end: 2.2 - 0.5 * 2.19 = 1.105. Openings
  // outside 0..1 are clamped first.
  const Case toPosition[] = {{1.0, 0.01}, {0.0, 2.2}, {0.5, 1.105}, {1.5, 0.01}, {-1.0, 2.2}};
  for (const auto& c : toPosition) EXPECT_NEAR(gripper.gripperPercentToPosition(c.opening), c.position, 1e-12) << c.opening;
  // The inverse mapping, with the opening still first in each pair. Positions beyond the stroke
  // are clamped, so -3.0 reads as fully 1 and 9.0 as 0.
  const Case toPercent[] = {{0.0, 2.2}, {1.0, 0.01}, {1.0, -3.0}, {0.0, 9.0}, {0.5, 1.105}};
  for (const auto& c : toPercent) EXPECT_NEAR(gripper.gripperPositionToPercent(c.position), c.opening, 1e-12) << c.position;

  // Without a gripper, or with a gripper whose model is unset, the stroke falls back to 0..1. The
  // direction stays inverted, so 0.25 becomes 0.75.
  const DeviceConfig none;
  EXPECT_EQ(none.gripperStrokeRange(), std::make_pair(0.0, 1.0));
  EXPECT_DOUBLE_EQ(none.gripperPercentToPosition(0.25), 0.75);
  DeviceConfig modelless = gripper;
  modelless.gripperModel.reset();
  EXPECT_EQ(modelless.gripperStrokeRange(), std::make_pair(0.0, 1.0));
  EXPECT_EQ(gripperParameters(GripperModel::compactParallel).size(), 20u);
  EXPECT_EQ(textMapValue(gripperParameters(GripperModel::compactParallel), "mass"), QStringLiteral("0.58"));
}

TEST(DeviceConfig, ControllerPayloads) {
  DeviceConfig config;
  config.armSlot = ArmSlot::right;
  config.mountMode = MountMode::side;
  config.cameraConnectionMode = CameraConnectionMode::connected;
  // Both custom types are sent with type "custom" and differ in the model text. The strength and
  // stroke values come from the untouched default block.
  config.endEffectorType = EndEffectorType::custom4340;
  EXPECT_EQ(config.buildPayload().dump(),
            R"({"slot":"right","mount":"side","arm_model":"v4","controller":{"camera_connection_mode":"connected"},)"
            R"("end_effector":{"type":"custom","model":"DM4340","strength":4,"stroke_min":0.01,"stroke_max":2.2}})");

  config.endEffectorType = EndEffectorType::gripper;
  // A gripper without a model yields no end effector block at all.
  EXPECT_FALSE(config.buildPayload().contains("end_effector"));
  config.gripperModel = GripperModel::compactParallel;
  config.gripperFeedforwardKp = 2;
  // The gain is sent as text here, while the persisted form keeps it as a number.
  EXPECT_EQ(config.buildPayload()["end_effector"].dump(), R"({"type":"gripper","model":"compactParallel","ff_kp":"2"})");

  config = config.copyWith({.endEffectorType = EndEffectorType::screwdriver});
  EXPECT_EQ(config.buildPayload()["end_effector"].dump(), R"({"type":"screwdriver","default_vel":"2.0","max_vel":"6.0"})");
  config = config.copyWith({.endEffectorType = EndEffectorType::none});
  EXPECT_FALSE(config.buildPayload().contains("end_effector"));
  EXPECT_EQ(DeviceConfig{}.copyWith({.endEffectorType = EndEffectorType::custom4310}).buildPayload()["end_effector"]["model"],
            "DM4310");
}

TEST(DeviceConfig, PersistedFormRoundTrips) {
  // Defaults are written out in full, including a null model and the custom block, even though no
  // end effector is chosen.
  EXPECT_EQ(DeviceConfig{}.toJson().dump(),
            R"({"endEffectorType":"none","gripperModel":null,"cameraConnectionMode":"auto_detect","armSlot":"left",)"
            R"("mountMode":"upright","armModel":"v4","gripperFeedforwardKp":4,)"
            R"("screwdriverConfig":{"defaultVelocity":2.0,"maxVelocity":6.0},"developerMode":false,)"
            R"("endEffectorConfigPending":false,"customEndEffector":{"strength":4,"stroke_min":0.01,"stroke_max":2.2}})");

  // Every field is set away from its default, so a key lost in writing or reading shows up as an
  // inequality. The maximum velocity 0.1 below the default velocity 12.5 must survive as it is.
  DeviceConfig full;
  full.endEffectorType = EndEffectorType::gripper;
  full.gripperModel = GripperModel::standardParallel;
  full.cameraConnectionMode = CameraConnectionMode::disconnected;
  full.armSlot = ArmSlot::right;
  full.mountMode = MountMode::side;
  full.armModel = ArmModel::v3;
  full.gripperFeedforwardKp = 2;
  full.screwdriverConfig = {12.5, 0.1};
  full.developerMode = true;
  full.endEffectorConfigPending = true;
  full.customEndEffector = {1, -3.0, 0.0};
  const DeviceConfig configs[] = {DeviceConfig{}, full, full.copyWith({.endEffectorType = EndEffectorType::custom4310})};
  for (const auto& c : configs) {
    EXPECT_EQ(DeviceConfig::fromJson(c.toJson()), c) << c.toJson().dump();
    // Goes through text as well, since number types can change when JSON is dumped and parsed
    // again.
    EXPECT_EQ(DeviceConfig::fromJson(ordered_json::parse(c.toJson().dump())), c);
  }
}

}  // namespace
