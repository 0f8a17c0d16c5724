/*
 * Checks how a log entry is written to JSON, read back, and flattened into searchable text. The
 * reading tests start from one valid record, change or drop single keys, and pass the result to
 * `fromJson`, which either falls back to a default or throws a `FormatException` with one fixed
 * message. The depth test also runs the text decoder, which comes before `fromJson` when a line is
 * read from text.
 */
#include "core/models/app_log_entry.h"
#include "model_test_util.h"

#include "platform/testing/nested_json.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <gtest/gtest.h>

namespace {

using namespace core;
using platform::ordered_json;

// A valid record with the given keys replaced, or dropped when the value is `kRemove`. It has no
// `details` key, so a test that needs one adds it.
ordered_json line(std::initializer_list<std::pair<const char*, ordered_json>> changes) {
  return edited(ordered_json{{"id", "e1"}, {"timestamp", "2026-12-14T07:52:29.123Z"}, {"level", "warning"},
                    {"category", "link.heartbeat"}, {"message", "late pong"}},
                changes);
}

TEST(AppLogEntry, WritesKeysInOrderAndReadsBack) {
  AppLogEntry entry{"id-1", 1797234749123456LL, AppLogLevel::error, "link.ws", "closed", {{"code", "1006"}, {"ip", "1.2.3.4"}}};
  const ordered_json json = entry.toJson();
  EXPECT_EQ(json.dump(),
            R"({"id":"id-1","timestamp":"2026-12-14T07:52:29.123456Z","level":"error","category":"link.ws",)"
            R"("message":"closed","details":{"code":"1006","ip":"1.2.3.4"}})");
  EXPECT_EQ(AppLogEntry::fromJson(json), entry);

  // Empty details leave the key out entirely, and a timestamp in whole milliseconds is written
  // with three fraction digits instead of six: 123000 microseconds gives `.123`, 123456 gives
  // `.123456`.
  entry.details.clear();
  entry.timestampMicros = 1797234749123000LL;
  EXPECT_EQ(entry.toJson().dump(),
            R"({"id":"id-1","timestamp":"2026-12-14T07:52:29.123Z","level":"error","category":"link.ws","message":"closed"})");
  EXPECT_EQ(AppLogEntry::fromJson(entry.toJson()), entry);
}

// An unknown or absent level reads as info, so a record with an unfamiliar severity is still kept.
TEST(AppLogEntry, LenientFields) {
  const AppLogEntry fatal = AppLogEntry::fromJson(line({{"level", "fatal"}}));
  EXPECT_EQ(fatal.level, AppLogLevel::info);
  EXPECT_EQ(AppLogEntry::fromJson(line({{"level", kRemove}})).level, AppLogLevel::info);
  EXPECT_EQ(fatal.timestampMicros, 1797234749123000LL);

  const AppLogEntry details = AppLogEntry::fromJson(
      line({{"details", ordered_json{{"n", 3}, {"f", 2.0}, {"b", false}, {"list", {1, "a"}}, {"nil", nullptr}}}}));
  // Every detail value becomes text: 2.0 keeps its fraction, and strings inside a list lose their
  // quotes.
  EXPECT_EQ(details.details, (TextMap{{"n", "3"}, {"f", "2.0"}, {"b", "false"}, {"list", "[1, a]"}, {"nil", "null"}}));
  EXPECT_TRUE(AppLogEntry::fromJson(line({{"details", "text"}})).details.empty());

  // The log writes an empty category or message when its sanitisers leave nothing: read back.
  const AppLogEntry empty = AppLogEntry::fromJson(line({{"category", ""}, {"message", ""}}));
  EXPECT_EQ(empty.category, QString());
  EXPECT_EQ(empty.message, QString());
  EXPECT_EQ(empty.id, QStringLiteral("e1"));
}

// Id, category, message and timestamp must be present and of the right type. An empty id is
// refused, although an empty category or message is accepted.
TEST(AppLogEntry, RejectsMalformedLines) {
  const ordered_json cases[] = {
      line({{"message", 5}}),           line({{"message", kRemove}}), line({{"id", ""}}),
      line({{"category", kRemove}}),
      line({{"id", 7}}),                line({{"category", nullptr}}), line({{"timestamp", "yesterday"}}),
      line({{"timestamp", kRemove}}),   line({{"timestamp", 1797234749}}), ordered_json::array(),
      line({{"timestamp", "+300000-01-01T00:00:00Z"}}),  // beyond 64 bits of microseconds
  };
  for (const auto& json : cases) {
    EXPECT_EQ(thrownMessage<platform::FormatException>([&] { AppLogEntry::fromJson(json); }), "invalid app log entry")
        << json.dump();
  }
}

// A log line nested deeper than any reader allows is refused by the decoder; a deep value that
// reaches the reader anyway is read without recursion.
TEST(AppLogEntry, DeeplyNestedLinesNeverExhaustTheStack) {
  const int levels = testing_support::kStackBreakingDepth;
  const std::string lineText = R"({"id":"e1","timestamp":"2026-12-14T07:52:29Z","category":"c","message":"m","details":{"d":)" +
                               testing_support::nestedJsonText(levels) + "}}";
  EXPECT_EQ(thrownMessage<platform::FormatException>([&] { platform::decodeJson(lineText); }),
            "JSON value is nested deeper than 128 levels");

  // Depth is handled per field: a nested timestamp is a wrong type and rejects the record, while a
  // nested level falls back to info and a nested detail is turned into text.
  ordered_json deepTimestamp = line({});
  deepTimestamp["timestamp"] = testing_support::nestedJsonValue(levels);
  EXPECT_EQ(thrownMessage<platform::FormatException>([&] { AppLogEntry::fromJson(deepTimestamp); }),
            "invalid app log entry");
  ordered_json deepDetails = line({});
  deepDetails["details"] = ordered_json::object();
  deepDetails["details"]["d"] = testing_support::nestedJsonValue(levels);
  deepDetails["level"] = testing_support::nestedJsonValue(levels);
  const AppLogEntry entry = AppLogEntry::fromJson(deepDetails);
  // Each level adds an opening and a closing bracket around one innermost character, so 3 levels
  // would give 2 * 3 + 1 = 7.
  EXPECT_EQ(entry.details.at(0).second.size(), 2 * levels + 1);
  EXPECT_EQ(entry.level, AppLogLevel::info);
}

TEST(AppLogEntry, SearchableTextAndLevels) {
  // The text is lower-cased and joined by spaces in a fixed order: level label, wire code,
  // category, message, then each detail's key and value. The id is not part of it.
  const AppLogEntry entry{"x", 0, AppLogLevel::warning, "Link.WS", "Pong LATE", {{"IP", "A.b"}, {"n", "3"}}};
  EXPECT_EQ(entry.searchableText(), QStringLiteral("警告 warning link.ws pong late ip a.b n 3"));
  const std::pair<AppLogLevel, const char*> labels[] = {{AppLogLevel::debug, "调试"}, {AppLogLevel::info, "信息"},
                                                        {AppLogLevel::warning, "警告"}, {AppLogLevel::error, "错误"},
                                                        {AppLogLevel::critical, "严重"}};
  for (const auto& [level, text] : labels) {
    EXPECT_EQ(label(level), QString::fromUtf8(text));
    EXPECT_EQ(appLogLevelFromWireCode(wireCode(level)), level);
  }
}

}  // namespace
