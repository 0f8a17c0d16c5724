/*
 * Checks how core::MotorState is read from JSON and written back. The accepted and refused inputs
 * are tables of one-key changes to a valid object, built by sample(), so a wrong result points at
 * a single field. Refused rows compare the whole message of platform::FormatException.
 */
#include "core/models/motor_state.h"
#include "model_test_util.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace {

using core::MotorState;
using platform::ordered_json;

// Starts from an object that reads without error and changes one key. A discarded value reaches
// edited(), which erases the key, so the same helper covers missing fields.
ordered_json sample(const char* key, ordered_json value) {
  return edited({{"position", 0.5}, {"velocity", 0}, {"torque", -2}, {"enable", true}, {"mode", 1}},
                {{key, std::move(value)}});
}

TEST(MotorState, LenientForms) {
  const MotorState s = MotorState::fromJson(
      ordered_json{{"position", "1.5"}, {"velocity", 0}, {"torque", -2}, {"enable", "  TRUE "}, {"mode", 2.0}});
  EXPECT_EQ(s, (MotorState{1.5, 0.0, -2.0, true, 2}));

  struct EnableCase {
    ordered_json value;
    bool enable;
  };
  const EnableCase enables[] = {{false, false}, {0, false}, {1, true}, {1.0, true}, {0.0, false},
                                {"1", true},    {"0", false}, {" false", false}};
  for (const auto& c : enables) EXPECT_EQ(MotorState::fromJson(sample("enable", c.value)).enable, c.enable) << c.value.dump();
  EXPECT_EQ(MotorState::fromJson(sample("mode", " 4 ")).mode, 4);
  EXPECT_EQ(MotorState::fromJson(sample("mode", -3)).mode, -3);
}

TEST(MotorState, Failures) {
  struct Case {
    const char* key;
    ordered_json value;  // discarded: key removed
    const char* message;
  };
  // The form of a value matters, not only its size: the number 2.0 is a valid mode in
  // LenientForms, while the text "2.0" is refused here. 1e300 has no fraction but is still refused
  // as an integer.
  const Case cases[] = {
      {"torque", ordered_json(ordered_json::value_t::discarded), "Expected number, got null"},
      {"position", true, "Expected number, got true"},
      {"velocity", ordered_json::array({1}), "Expected number, got [1]"},
      {"position", "abc", "Invalid double"},
      {"position", "NaN", "Expected finite number, got NaN"},
      {"torque", "-Infinity", "Expected finite number, got -Infinity"},
      {"enable", 2, "Expected bool, got 2"},
      {"enable", "yes", "Expected bool, got yes"},
      {"enable", nullptr, "Expected bool, got null"},
      {"mode", 2.5, "Expected integer, got 2.5"},
      {"mode", "2.0", "Invalid radix-10 number"},
      {"mode", false, "Expected integer, got false"},
      {"mode", 1e300, "Expected integer, got 1e+300"},
      {"mode", ordered_json(ordered_json::value_t::discarded), "Expected integer, got null"},
  };
  for (const auto& c : cases) {
    const ordered_json json = sample(c.key, c.value);
    EXPECT_EQ(thrownMessage<platform::FormatException>([&] { MotorState::fromJson(json); }), c.message) << json.dump();
  }
}

TEST(MotorState, RoundTrip) {
  // The values are exact in binary, so the equality after a round trip needs no tolerance.
  const MotorState s{-0.25, 1.0, 3.5, true, 4};
  EXPECT_EQ(MotorState::fromJson(s.toJson()), s);
  EXPECT_EQ(s.toJson().dump(), R"({"position":-0.25,"velocity":1.0,"torque":3.5,"enable":true,"mode":4})");
}

}  // namespace
