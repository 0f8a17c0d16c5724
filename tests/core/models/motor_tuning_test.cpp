/*
 * Checks the tuning values of one motor axis and the document that holds six such axes, keyed
 * "0x01" to "0x06". Axis tests cover reading, writing and the validation messages; document tests
 * cover shape errors, the overrides computed against a base tuning, and the order of messages
 * across axes. Edits return new values through withField() and copyWithAxis(), so the tables build
 * their inputs by chaining calls on a shared starting value.
 */
#include "core/models/motor_axis_tuning.h"
#include "core/models/motor_tuning_document.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace core;
using platform::ordered_json;

namespace {

ordered_json parse(const char* text) { return ordered_json::parse(text); }

MotorAxisTuning axisOf(const char* text) { return MotorAxisTuning::fromJson(parse(text)); }

TEST(MotorAxisTuningTest, ReadsNumbersOnlyAndKeepsFieldOrder) {
  // The keys are deliberately out of field order and mix numbers with a quoted number, null, a
  // boolean and an unknown key. Values that are not numbers do not fail the reading; they leave
  // the field without a value.
  const MotorAxisTuning axis =
      axisOf(R"({"ff_kd":1,"pos_kp":"12","joint_max":2.5,"vel_kp":null,"vel_ki":true,"joint_min":-1,"other":3})");
  EXPECT_EQ(axis.valueForField("joint_min"), -1.0);
  EXPECT_EQ(axis.valueForField("joint_max"), 2.5);
  EXPECT_EQ(axis.valueForField("ff_kd"), 1.0);
  EXPECT_EQ(axis.valueForField("pos_kp"), std::nullopt);  // a number in quotes is absent
  EXPECT_EQ(axis.valueForField("vel_kp"), std::nullopt);
  EXPECT_EQ(axis.valueForField("vel_ki"), std::nullopt);
  EXPECT_EQ(axis.valueForField("other"), std::nullopt);
  // Field order, reals written as reals.
  EXPECT_EQ(axis.toJson().dump(), R"({"joint_min":-1.0,"joint_max":2.5,"ff_kd":1.0})");
  // An unknown key changes nothing.
  EXPECT_EQ(axis.withField("other", 4.0), axis);
  // Passing std::nullopt clears the field, and a cleared field is left out of the JSON instead of
  // being written as null.
  EXPECT_EQ(axis.withField("ff_kd", std::nullopt).toJson().dump(), R"({"joint_min":-1.0,"joint_max":2.5})");
}

TEST(MotorAxisTuningTest, FloatsAreWrittenAsFloats) {
  // Whole numbers must keep their ".0" in the output: 20 is written as 20.0, so a reader that
  // tells integers from reals still sees a real. Very large values switch to exponent form.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{20, "20.0"}, {0, "0.0"}, {-3, "-3.0"}, {0.15, "0.15"}, {1e21, "1e+21"}, {123456789.0, "123456789.0"}};
  for (const Case& c : cases) {
    const ordered_json json = MotorAxisTuning().withField("pos_kp", c.value).toJson();
    EXPECT_EQ(json.dump(), std::string(R"({"pos_kp":)") + c.text + "}") << c.text;
  }
}

TEST(MotorAxisTuningTest, ValidationTable) {
  // Comparisons with NaN are false, so a NaN joint_min gives the finite message alone and no order
  // message. Infinity does compare, so an infinite ff_kp breaks both the finite rule and the limit
  // of 500.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Limits are inclusive for the gains: ff_kp 500 and ff_kd 5 pass, while 500.5 and 5.01 do not.
  // The joint limits must differ, since equal values are refused as well. Within one rule the
  // messages follow field order, not the order of the withField() calls: vel_kd is set before
  // pos_ki but reported after it.
  struct Case {
    MotorAxisTuning axis;
    QStringList messages;
  } cases[] = {
      {MotorAxisTuning(), {}},
      {MotorAxisTuning().withField("joint_min", -1).withField("joint_max", 1).withField("ff_kp", 500).withField("ff_kd", 5), {}},
      {MotorAxisTuning().withField("ff_kp", 500.5), {"0x02 ff_kp must be at most 500"}},
      {MotorAxisTuning().withField("ff_kd", 5.01), {"0x02 ff_kd must be at most 5"}},
      {MotorAxisTuning().withField("joint_min", 1).withField("joint_max", 1), {"0x02 joint_min must be less than joint_max"}},
      {MotorAxisTuning().withField("joint_min", 2).withField("joint_max", 1), {"0x02 joint_min must be less than joint_max"}},
      {MotorAxisTuning().withField("joint_min", 2), {}},  // one limit alone has no order
      {MotorAxisTuning().withField("pos_kp", -1), {"0x02 pos_kp must be non-negative"}},
      {MotorAxisTuning().withField("vel_kd", -0.5).withField("pos_ki", -1),
       {"0x02 pos_ki must be non-negative", "0x02 vel_kd must be non-negative"}},
      {MotorAxisTuning().withField("joint_min", -5), {}},  // limits may be negative
      {MotorAxisTuning().withField("joint_min", nan).withField("joint_max", 1), {"0x02 joint_min must be finite"}},
      {MotorAxisTuning().withField("ff_kp", nan), {"0x02 ff_kp must be finite"}},
      {MotorAxisTuning().withField("ff_kp", inf),
       {"0x02 ff_kp must be finite", "0x02 ff_kp must be at most 500"}},
      {MotorAxisTuning().withField("pos_kd", -inf), {"0x02 pos_kd must be finite", "0x02 pos_kd must be non-negative"}},
      // Every rule at once, in rule order.
      {MotorAxisTuning()
           .withField("vel_kp", inf)
           .withField("joint_min", 3)
           .withField("joint_max", 1)
           .withField("pos_kp", -1)
           .withField("ff_kp", 600)
           .withField("ff_kd", 6),
       {"0x02 vel_kp must be finite", "0x02 joint_min must be less than joint_max", "0x02 pos_kp must be non-negative",
        "0x02 ff_kp must be at most 500", "0x02 ff_kd must be at most 5"}},
  };
  int row = 0;
  for (const Case& c : cases) {
    // The axis does not know its own key; the caller passes it in, and it becomes the prefix of
    // each message. The row number identifies a failing case, as the rows have no names.
    EXPECT_EQ(c.axis.validate("0x02"), c.messages) << "row " << row;
    ++row;
  }
}

TEST(MotorTuningDocumentTest, ParsesAllSixAxesAndRefusesWrongShapes) {
  // A null axis reads as an empty one, the unlisted key "0x09" is dropped, and a null base still
  // gives six base axes. The size checks are assertions because the rest of the test relies on the
  // axes being there.
  const MotorTuningDocument document =
      MotorTuningDocument::fromJson(parse(R"({"0x03":{"pos_kp":12},"0x02":null,"0x09":{"pos_kp":1}})"), ordered_json());
  ASSERT_EQ(document.tuning().size(), 6u);
  ASSERT_EQ(document.baseTuning().size(), 6u);
  EXPECT_EQ(document.axis("0x03").valueForField("pos_kp"), 12.0);
  EXPECT_TRUE(document.axis("0x02").isEmpty());
  EXPECT_EQ(document.toJson().dump(), R"({"0x01":{},"0x02":{},"0x03":{"pos_kp":12.0},"0x04":{},"0x05":{},"0x06":{}})");

  // The message names the argument at fault, "tuning" or "base_tuning", then the axis key if the
  // fault lies within one axis. An empty array is refused too, although an empty object is fine.
  struct Bad {
    const char* tuning;
    const char* base;
    const char* message;
  } bad[] = {
      {R"({"0x01":[1]})", "{}", "Expected a map for tuning 0x01, got array"},
      {R"({})", R"({"0x06":"x"})", "Expected a map for base_tuning 0x06, got string"},
      {R"([])", "{}", "Expected a map for tuning, got array"},
  };
  for (const Bad& b : bad) {
    try {
      MotorTuningDocument::fromJson(parse(b.tuning), parse(b.base));
      // Reached only when fromJson() returns normally. ADD_FAILURE records the failure without
      // leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << b.message;
    } catch (const platform::TypeError& error) {
      EXPECT_STREQ(error.what(), b.message);
    }
  }
}

TEST(MotorTuningDocumentTest, OverridesTable) {
  const ordered_json base = parse(R"({"0x01":{"pos_kp":10,"pos_ki":1},"0x03":{"pos_kp":30,"ff_kp":5}})");
  // Passing the same JSON as tuning and base gives a document with no pending changes, from which
  // the rows below branch.
  const MotorTuningDocument fetched = MotorTuningDocument::fromJson(base, base);
  // An override is a present value that differs from the base or that the base lacks. Setting
  // pos_kp from 30 to 31 sends 31.0, and setting it back to 30 sends nothing. Clearing pos_ki
  // sends nothing either, so the result cannot tell a cleared value from an unchanged one. Axes
  // without overrides are left out, unlike in toJson(), which writes them as empty objects.
  struct Case {
    const char* name;
    MotorTuningDocument document;
    const char* overrides;
  } cases[] = {
      {"unchanged", fetched, "{}"},
      {"one value changed", fetched.copyWithAxis("0x03", fetched.axis("0x03").withField("pos_kp", 31)),
       R"({"0x03":{"pos_kp":31.0}})"},
      {"a value back to its base",
       fetched.copyWithAxis("0x03", fetched.axis("0x03").withField("pos_kp", 31))
           .copyWithAxis("0x03", fetched.axis("0x03").withField("pos_kp", 30)),
       "{}"},
      {"a cleared value is not sent", fetched.copyWithAxis("0x01", fetched.axis("0x01").withField("pos_ki", std::nullopt)),
       "{}"},
      {"a value the base lacks", fetched.copyWithAxis("0x06", fetched.axis("0x06").withField("joint_max", 2)),
       R"({"0x06":{"joint_max":2.0}})"},
      {"no base: every present value",
       MotorTuningDocument::fromJson(base, ordered_json()),
       R"({"0x01":{"pos_kp":10.0,"pos_ki":1.0},"0x03":{"pos_kp":30.0,"ff_kp":5.0}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.document.toOverrideJson().dump(), c.overrides) << c.name;
  }
  // Edits never touch the document they came from; the base tuning is shared.
  const MotorTuningDocument edited = fetched.copyWithAxis("0x01", MotorAxisTuning());
  EXPECT_EQ(fetched.axis("0x01").valueForField("pos_kp"), 10.0);
  // Comparing addresses proves that both documents refer to the same base object and not to equal
  // copies. Giving each copy its own base would break this check.
  EXPECT_EQ(&edited.baseTuning(), &fetched.baseTuning());
}

TEST(MotorTuningDocumentTest, ValidationConcatenatesAxesInOrder) {
  // "0x05" comes first in the JSON, yet the "0x02" message must come first: the order follows the
  // axis keys, not the input.
  const MotorTuningDocument document =
      MotorTuningDocument::fromJson(parse(R"({"0x05":{"ff_kd":9},"0x02":{"pos_kp":-1}})"), ordered_json());
  EXPECT_EQ(document.validate(), (QStringList{"0x02 pos_kp must be non-negative", "0x05 ff_kd must be at most 5"}));
  EXPECT_TRUE(MotorTuningDocument::fromJson(ordered_json(), ordered_json()).validate().isEmpty());
}

}  // namespace
