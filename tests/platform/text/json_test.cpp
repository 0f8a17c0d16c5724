/*
 * Checks the helpers around ordered_json: typed member readers, comparison by value, conversion to
 * and from QString, and building objects. The readers come in three manners, told apart by how
 * they fail on the same shared object: a FormatException naming the key, a TypeError naming both
 * types, or an empty optional. The object builders are held against plain assignment by name, in
 * content, in order and, for reserved room, in the addresses of the values.
 */
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::FormatException;
using platform::ordered_json;
using platform::TypeError;

// Runs f and gives the message of the E it threw. E is caught first, so another standard exception
// comes back with a prefix and a call that succeeds as "no failure"; both then show up in the
// caller's string comparison instead of ending the test early.
template <typename E>
std::string failureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception: ") + e.what();
  }
  return "no failure";
}

// Shared by the reader tests and never changed. Its u is 2^64 - 1, which is an integer but does
// not fit a signed 64-bit one, and f is written 5.0 so that it parses as a float.
const ordered_json kObject = ordered_json::parse(R"({
  "s": "text", "blank": "  ", "padded": " x ", "i": 5, "u": 18446744073709551615, "f": 5.0,
  "b": true, "n": null, "o": {}, "a": []
})");

TEST(JsonReaders, RequiredReadersAcceptTheirKind) {
  EXPECT_EQ(platform::requireString(kObject, "s"), QStringLiteral("text"));
  EXPECT_EQ(platform::requireNonEmptyString(kObject, "padded"), QStringLiteral("x"));
  // Without trimming the blanks around the text come back too; the call above removes them by
  // default.
  EXPECT_EQ(platform::requireNonEmptyString(kObject, "padded", false), QStringLiteral(" x "));
  EXPECT_EQ(platform::requireInt(kObject, "i"), 5);
  EXPECT_DOUBLE_EQ(platform::requireNumber(kObject, "f"), 5.0);
  EXPECT_DOUBLE_EQ(platform::requireNumber(kObject, "i"), 5.0);
  EXPECT_TRUE(platform::requireBool(kObject, "b"));
  EXPECT_TRUE(platform::requireObject(kObject, "o").is_object());
  EXPECT_TRUE(platform::requireArray(kObject, "a").is_array());
}

// Absent, null, of the wrong kind, blank or out of range: the caller gets the same "missing"
// message with the key. A value that is no object at all, as the array in the last case, counts as
// lacking the key.
TEST(JsonReaders, RequiredReadersFailWithMissingKey) {
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  const Case cases[] = {
      {[] { platform::requireString(kObject, "absent"); }, "missing absent"},
      {[] { platform::requireString(kObject, "n"); }, "missing n"},
      {[] { platform::requireString(kObject, "i"); }, "missing i"},
      {[] { platform::requireNonEmptyString(kObject, "blank"); }, "missing blank"},
      {[] { platform::requireInt(kObject, "f"); }, "missing f"},  // 5.0 is not an integer
      {[] { platform::requireInt(kObject, "u"); }, "missing u"},  // does not fit in 64 signed bits
      {[] { platform::requireInt(kObject, "s"); }, "missing s"},
      {[] { platform::requireNumber(kObject, "s"); }, "missing s"},
      {[] { platform::requireBool(kObject, "i"); }, "missing i"},
      {[] { platform::requireObject(kObject, "a"); }, "missing a"},
      {[] { platform::requireArray(kObject, "o"); }, "missing o"},
      {[] { platform::requireKey(ordered_json::array(), "x"); }, "missing x"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureText<FormatException>(c.read), c.message);
}

TEST(JsonReaders, CastsFailWithTypeError) {
  EXPECT_EQ(platform::castInt(kObject, "i"), 5);
  EXPECT_DOUBLE_EQ(platform::castNumber(kObject, "i"), 5.0);
  EXPECT_EQ(failureText<TypeError>([] { platform::castInt(kObject, "f"); }),
            "type 'double' is not a subtype of type 'int' in type cast");
  // An absent key is reported as type Null, not as a missing key, and a number reader asks for
  // 'num' where the integer reader above asks for 'int'.
  EXPECT_EQ(failureText<TypeError>([] { platform::castNumber(kObject, "absent"); }),
            "type 'Null' is not a subtype of type 'num' in type cast");
  EXPECT_EQ(failureText<TypeError>([] { platform::castString(kObject, "b"); }),
            "type 'bool' is not a subtype of type 'String' in type cast");
  EXPECT_EQ(failureText<TypeError>([] { platform::castBool(kObject, "s"); }),
            "type 'String' is not a subtype of type 'bool' in type cast");
}

TEST(JsonReaders, OptionalReadersNeverThrow) {
  EXPECT_EQ(platform::optString(kObject, "s"), QStringLiteral("text"));
  EXPECT_FALSE(platform::optString(kObject, "n").has_value());
  EXPECT_FALSE(platform::optString(kObject, "i").has_value());
  EXPECT_EQ(platform::optInt(kObject, "i"), 5);
  EXPECT_FALSE(platform::optInt(kObject, "f").has_value());
  // A value too large for the signed result gives nothing rather than a wrapped number.
  EXPECT_FALSE(platform::optInt(kObject, "u").has_value());
  EXPECT_EQ(platform::optNumber(kObject, "f"), 5.0);
  EXPECT_EQ(platform::optBool(kObject, "b"), true);
  EXPECT_FALSE(platform::optBool(kObject, "absent").has_value());
}

TEST(JsonReaders, IntegersAreToldFromFloats) {
  EXPECT_TRUE(platform::isInteger(ordered_json(5)));
  EXPECT_TRUE(platform::isInteger(ordered_json(5u)));
  EXPECT_FALSE(platform::isInteger(ordered_json(5.0)));
  EXPECT_TRUE(ordered_json::parse("5.0").is_number_float());
  // The fraction is written even when it is zero, so the text reads back as a float and not as an
  // integer.
  EXPECT_EQ(ordered_json(20.0).dump(), "20.0");
  EXPECT_EQ(ordered_json(0.15).dump(), "0.15");
}

TEST(JsonEquals, NumbersByValueStringsNeverNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers match across integer and float, also deep inside arrays and objects; member order does
  // not count, element order does. The pair -1 and 18446744073709551615 shares one 64-bit pattern,
  // so comparing after a plain cast would wrongly call them equal.
  const Case cases[] = {
      {"1", "1.0", true},
      {"-1", "18446744073709551615", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"1", "\"1\"", false},
      {"null", "0", false},
      {"true", "1", false},
      {"[1, 2.0]", "[1.0, 2]", true},
      {"[1, 2]", "[2, 1]", false},
      {R"({"a": 1, "b": [0.5]})", R"({"b": [0.5], "a": 1.0})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": "x"})", R"({"a": "y"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::jsonEquals(ordered_json::parse(c.a), ordered_json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(JsonStrings, Utf8RoundTrip) {
  // The last character lies outside the basic plane: two UTF-16 units in the QString, four bytes
  // in UTF-8.
  const QString text = QStringLiteral("机械臂 \U0001F600");
  EXPECT_EQ(platform::fromJsonString(platform::toJsonString(text)), text);
}

TEST(JsonText, LeadingByteOrderMarkIsKept) {
  // QString's own UTF-8 conversion drops it, which made two different keys one.
  EXPECT_EQ(platform::fromJsonString(ordered_json("\xEF\xBB\xBFkey")), QString(QChar(0xFEFF)) + QStringLiteral("key"));
  EXPECT_EQ(platform::fromUtf8Text("\xEF\xBB\xBF\xEF\xBB\xBF"), QString(2, QChar(0xFEFF)));
  EXPECT_EQ(platform::fromUtf8Text("k\xEF\xBB\xBF"), QStringLiteral("k") + QChar(0xFEFF));
  EXPECT_EQ(platform::textForm(ordered_json{{"\xEF\xBB\xBFk", 1}}), QStringLiteral("{") + QChar(0xFEFF) + QStringLiteral("k: 1}"));
}

TEST(JsonObjectOf, KeepsTheOrderAndTakesARepeatedNameAsAssignmentByNameDoes) {
  using Members = std::vector<std::pair<std::string, ordered_json>>;
  Members many;  // past any small-object shortcut, every fifth name a repeat of an earlier one
  // At i = 4 the name is k1 again, so k1 keeps its second place while its value goes from 1 to 4.
  for (int i = 0; i < 2000; ++i) many.emplace_back("k" + std::to_string(i % 5 == 4 ? i / 3 : i), i);
  struct Case {
    const char* name;
    Members members;
    std::string expected;  // empty: only compared with assignment by name
  };
  const Case cases[] = {
      {"none", {}, "{}"},
      {"in the given order", {{"b", 1}, {"a", "x"}, {"c", ordered_json::array()}}, R"({"b":1,"a":"x","c":[]})"},
      {"repeats", {{"x", 1}, {"y", 2}, {"x", 3}, {"z", 4}, {"y", nullptr}}, R"({"x":3,"y":null,"z":4})"},
      {"many", many, ""},
  };
  for (const Case& c : cases) {
    ordered_json byName = ordered_json::object();
    // Assignment by name is the reference: a new name goes to the end, a known one only has its
    // value replaced.
    for (const auto& [name, value] : c.members) byName[name] = value;
    const ordered_json built = platform::jsonObjectOf(c.members);
    EXPECT_TRUE(built.is_object()) << c.name;
    EXPECT_EQ(built.dump(), byName.dump()) << c.name;
    if (!c.expected.empty()) EXPECT_EQ(built.dump(), c.expected) << c.name;
  }
}

TEST(JsonObjectWithRoom, TakesThatManyMembersByNameWithoutCopyingTheOnesInIt) {
  // Room for exactly the four members added below; it must not show as content, so the object
  // still equals an empty one.
  ordered_json object = platform::jsonObjectWithRoom(4);
  EXPECT_EQ(object, ordered_json::object());
  object["target"] = ordered_json{{"position_m", {0.1, 0.2, 0.3}}};
  const ordered_json* target = &object["target"];
  // The inner address is kept as well, because a copied target would own a new inner object
  // elsewhere. Both pointers hold only as long as the outer object does not have to grow its
  // storage.
  const ordered_json* position = &(*target)["position_m"];
  object["a"] = 1;
  object["b"] = "x";
  object["c"] = nullptr;
  // Still the same values where they were: nothing was copied to make room.
  EXPECT_EQ(&object["target"], target);
  EXPECT_EQ(&object["target"]["position_m"], position);
  EXPECT_EQ(object.dump(), R"({"target":{"position_m":[0.1,0.2,0.3]},"a":1,"b":"x","c":null})");
}

}  // namespace
