/*
 * Checks the strict JSON decoder in its throwing and its optional-returning form: which texts it
 * takes, which it refuses and for what reason, and how repeated names fold together. Texts go to
 * the decoder directly or through a small helper that turns the outcome into a string, so that a
 * table of cases can match a part of the message. The tests share no state and need no order.
 */
#include "platform/testing/nested_json.h"
#include "platform/text/errors.h"
#include "platform/text/format_errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"
#include "platform/text/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::ordered_json;
using testing_support::nestedJsonText;

// Gives the message of the refusal, or "<decoded>" when the text was taken, so one string
// comparison covers both outcomes. An exception that is no FormatException passes through and
// fails the calling test.
std::string refusal(std::string_view text) {
  try {
    platform::decodeJson(text);
  } catch (const platform::FormatException& e) {
    return e.what();
  }
  return "<decoded>";
}

TEST(JsonDecode, AcceptsJsonAndKeepsMemberOrder) {
  const ordered_json value = platform::decodeJson(std::string_view(R"( {"b": 1, "a": [1.5, "x", null, true]} )"));
  EXPECT_EQ(value.dump(), R"({"b":1,"a":[1.5,"x",null,true]})");
  // 18446744073709551615 is 2^64 - 1, above the signed maximum, so it must stay an unsigned
  // integer and not become a rounded double.
  EXPECT_TRUE(platform::decodeJson(std::string_view("18446744073709551615")).is_number_unsigned());
  // An underflowing number reads as zero, as the library reads it.
  EXPECT_EQ(platform::decodeJson(std::string_view("1e-999")).get<double>(), 0.0);
}

// Each refusal with a part of its message and its problem: text that ends before its value does
// (a file cut short) is told from text that is wrong where it stands.
TEST(JsonDecode, RefusesWhatTheLibraryLetsThroughOrThrowsOtherwise) {
  using Problem = platform::JsonSyntaxException::Problem;
  struct Case {
    std::string text;
    const char* reason;  // a part of the message
    Problem problem;
  };
  const Case cases[] = {
      {std::string("{\"a\":1}\0junk", 12), "NUL byte at offset 7", Problem::syntax},
      {std::string("{\"a\":1}\0", 8), "NUL byte at offset 7", Problem::syntax},
      {"1e999", "number overflow", Problem::syntax},
      {R"({"t": [-1e999]})", "number overflow", Problem::syntax},
      {"1" + std::string(400, '0'), "number overflow", Problem::syntax},
      {R"({"a":1} x)", "parse error", Problem::syntax},
      {R"({"a":1x})", "parse error", Problem::syntax},
      {"", "parse error", Problem::cutShort},
      {R"({"a":)", "parse error", Problem::cutShort},
      {R"({"a":[1,2)", "parse error", Problem::cutShort},
      {R"({"a":"xy)", "parse error", Problem::cutShort},
      {R"({"a":tru)", "parse error", Problem::cutShort},
      {R"({"a":1.)", "parse error", Problem::cutShort},
      {"\"\xC3\"", "parse error", Problem::syntax},  // cut UTF-8 inside a string
      {nestedJsonText(platform::kJsonMaxDepth + 1), "nested deeper than 128 levels", Problem::nestedTooDeep},
      {R"({"a":)" + nestedJsonText(platform::kJsonMaxDepth) + "}", "nested deeper than 128 levels", Problem::nestedTooDeep},
      {nestedJsonText(testing_support::kStackBreakingDepth), "nested deeper than 128 levels", Problem::nestedTooDeep},
  };
  for (const auto& c : cases) {
    EXPECT_NE(refusal(c.text).find(c.reason), std::string::npos) << c.text.substr(0, 40) << " -> " << refusal(c.text);
    // The message quotes what was read, but is always whole UTF-8 (it goes into logs and replies).
    EXPECT_TRUE(platform::decodeUtf8Strict(QByteArray::fromStdString(refusal(c.text))).has_value()) << refusal(c.text);
    EXPECT_FALSE(platform::tryDecodeJson(c.text).has_value());
    // The message alone does not carry the problem kind, so the text is decoded once more to read
    // it from the exception. Should nothing be thrown, no check runs here, but the message check
    // above has then already failed on "<decoded>".
    try {
      platform::decodeJson(c.text);
    } catch (const platform::JsonSyntaxException& e) {
      EXPECT_EQ(e.problem(), c.problem) << c.text.substr(0, 40);
    }
  }
  // The limit is inclusive: 128 levels decode, while the table above has 129 refused.
  EXPECT_EQ(refusal(nestedJsonText(platform::kJsonMaxDepth)), "<decoded>");
  EXPECT_TRUE(platform::tryDecodeJson(nestedJsonText(500), platform::kJsonNoDepthLimit).has_value());
}

TEST(JsonDecode, DuplicateKeysKeepFirstPlaceAndLastValueAlsoInLargeObjects) {
  for (const int members : {3, 40, 1000}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // With 3 members the text names k0, k1, k2, then k1, k0 and last: six entries that fold into
    // four members, k0 still first.
    text += "\"k1\":\"again\",\"k0\":{\"x\":[1]},\"last\":0}";
    const ordered_json decoded = platform::decodeJson(text);
    EXPECT_EQ(decoded, ordered_json::parse(text)) << members;
    EXPECT_EQ(decoded.begin().key(), "k0");
    EXPECT_EQ(decoded.size(), static_cast<std::size_t>(members) + 1);
  }
}

TEST(JsonDecode, ObjectReaderTakesOnlyObjects) {
  EXPECT_TRUE(platform::tryDecodeJsonObject(" {\"a\": 1}").has_value());
  EXPECT_TRUE(platform::tryDecodeJsonObject("\xEF\xBB\xBF{}").has_value());
  // A string that holds a brace is no object, and a second value after a complete object refuses
  // the whole text.
  for (const char* text : {"[1]", "\"{\"", "7", "", "{", "{} {}"}) {
    EXPECT_FALSE(platform::tryDecodeJsonObject(text).has_value()) << text;
  }
}

}  // namespace
