/*
 * Checks how a diagnostic event is read from JSON, singly and in lists, and which key it gets for
 * spotting repeats. A complete event is the base, and cases change its fields. Optional or unknown
 * values fall back to defaults, but a missing required field rejects the event with one fixed
 * message. The list reader drops such events instead of failing.
 */
#include "core/models/robot_diagnostic_event.h"
#include "model_test_util.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace {

using namespace core;
using platform::ordered_json;

ordered_json event(std::initializer_list<std::pair<const char*, ordered_json>> changes) {
  return edited(ordered_json{{"layer", "driver_layer"}, {"severity", "error"}, {"code", "CAN_TIMEOUT"},
                    {"timestamp_us", 123},     {"sequence", 7},       {"can_id", 3}}, changes);
}

TEST(RobotDiagnosticEvent, Reads) {
  struct Case {
    ordered_json json;
    RobotDiagnosticEvent expected;
    const char* dedupeKey;
  };
  // A negative, unreadable or absent can_id leaves no value; "12" is read as 12 and 5.7 is cut to
  // 5. An unknown layer becomes cmdServer and an unknown severity info.
  const Case cases[] = {
      {event({}), {RobotDiagnosticLayer::driverLayer, RobotDiagnosticSeverity::error, "CAN_TIMEOUT", 3},
       "driver_layer:CAN_TIMEOUT:3"},
      {event({{"can_id", -1}, {"layer", "cmd_server"}, {"code", "CMD_JSON_INVALID"}}),
       {RobotDiagnosticLayer::cmdServer, RobotDiagnosticSeverity::error, "CMD_JSON_INVALID", std::nullopt},
       "cmd_server:CMD_JSON_INVALID:-1"},
      {event({{"can_id", "x1"}}), {RobotDiagnosticLayer::driverLayer, RobotDiagnosticSeverity::error, "CAN_TIMEOUT", std::nullopt},
       "driver_layer:CAN_TIMEOUT:-1"},
      {event({{"can_id", "12"}, {"sequence", "8"}, {"timestamp_us", 1.9}}),
       {RobotDiagnosticLayer::driverLayer, RobotDiagnosticSeverity::error, "CAN_TIMEOUT", 12}, "driver_layer:CAN_TIMEOUT:12"},
      {event({{"can_id", 5.7}, {"layer", "gpu_layer"}, {"severity", "fatal"}}),
       {RobotDiagnosticLayer::cmdServer, RobotDiagnosticSeverity::info, "CAN_TIMEOUT", 5}, "cmd_server:CAN_TIMEOUT:5"},
      {event({{"can_id", kRemove}, {"arg0", "ignored"}, {"dropped_count", 2}}),
       {RobotDiagnosticLayer::driverLayer, RobotDiagnosticSeverity::error, "CAN_TIMEOUT", std::nullopt},
       "driver_layer:CAN_TIMEOUT:-1"},
  };
  for (const auto& c : cases) {
    const RobotDiagnosticEvent e = RobotDiagnosticEvent::fromJson(c.json);
    EXPECT_EQ(e, c.expected) << c.json.dump();
    // The key joins layer, code and can_id, with -1 for no id. Severity, sequence and timestamp
    // stay out, so repeats of a fault share a key.
    EXPECT_EQ(e.dedupeKey(), QString::fromLatin1(c.dedupeKey));
  }
}

TEST(RobotDiagnosticEvent, Rejects) {
  // Conversion has limits: sequence accepts "8" but not "seven", and code is not converted from
  // the number 5. A null layer is refused, unlike an unknown one.
  const ordered_json cases[] = {
      event({{"sequence", kRemove}}),   event({{"timestamp_us", kRemove}}), event({{"sequence", "seven"}}),
      event({{"timestamp_us", true}}),  event({{"code", ""}}),              event({{"code", 5}}),
      event({{"layer", nullptr}}),      event({{"severity", kRemove}}),     ordered_json::array(),
  };
  for (const auto& json : cases) {
    EXPECT_EQ(thrownMessage<platform::FormatException>([&] { RobotDiagnosticEvent::fromJson(json); }),
              "Invalid robot diagnostic event")
        << json.dump();
  }
}

TEST(RobotDiagnosticEvent, ListSkipsBadElementsAndKeepsOrder) {
  // Four elements go in; the event without a sequence and the bare 5 drop out.
  ordered_json list = ordered_json::array({event({{"sequence", kRemove}}), 5, event({{"code", "A"}}), event({{"code", "B"}})});
  const auto events = RobotDiagnosticEvent::listFromJson(list);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, QStringLiteral("A"));
  EXPECT_EQ(events[1].code, QStringLiteral("B"));
  // A single event outside an array is not taken as a list of one.
  EXPECT_TRUE(RobotDiagnosticEvent::listFromJson(event({})).empty());
  EXPECT_TRUE(RobotDiagnosticEvent::listFromJson(nullptr).empty());
}

}  // namespace
