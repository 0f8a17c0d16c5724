#include "platform/text/fast_json.h"

#include "platform/testing/nested_json.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::FastJsonDocument;
using platform::FastJsonValue;
using platform::ordered_json;

namespace {

// The fast document answers only where the bounded decoder gives the same tree; elsewhere it
// declines and the bounded decoder decides.
TEST(FastJsonTest, AgreesWithTheBoundedDecoderOrDeclines) {
  using testing_support::nestedJsonText;
  std::string manyKeys = "{";
  for (int i = 0; i < 40; ++i) manyKeys += "\"k" + std::to_string(i % 35) + "\":" + std::to_string(i) + ",";
  manyKeys.back() = '}';
  struct Case {
    std::string text;
    bool fast;  // whether the fast document answers
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {R"({"a":1,"b":2,"a":3})", true},  // the last value in the first place
      {manyKeys, true},
      {R"([0,-0,-1,9223372036854775807,9223372036854775808,18446744073709551615])", true},
      {R"([1.0,1E2,-0.0,1e-400,4.9e-324,-1.5e-320,0.1])", true},
      {R"(["a\"b\\c\/d\b\f\n\r\t","中文"])", true},
      {" \t\r\n{} \n", true},
      {"\"text\"", true},
      {"[1e999]", false},
      {"[18446744073709551616]", false},
      {"[123456789012345678901234567890]", false},
      {R"(["\u0041"])", false},
      {R"(["\ud800"])", false},
      {std::string("[\"a\x01\"]"), false},
      {std::string("[1]\0", 4), false},
      {"[1,]", false},
      {"[1] x", false},
      {"{\"a\":01}", false},
      {"\xEF\xBB\xBF{}", false},
      {"[\"\xFF\"]", false},
      {"", false},
      {nestedJsonText(platform::kJsonMaxDepth - 1), true},
      // The fast parser counts the innermost value as a level: the limit itself is left to the
      // bounded decoder, which takes it.
      {nestedJsonText(platform::kJsonMaxDepth), false},
      {nestedJsonText(platform::kJsonMaxDepth + 1), false},
  };
  EXPECT_TRUE(platform::tryDecodeJson(nestedJsonText(platform::kJsonMaxDepth)).has_value());
  for (const Case& c : cases) {
    const std::string name = c.text.substr(0, 50);
    const auto document = FastJsonDocument::tryParse(c.text);
    EXPECT_EQ(document != nullptr, c.fast) << name;
    if (!document) continue;
    const std::optional<ordered_json> reference = platform::tryDecodeJson(c.text);
    ASSERT_TRUE(reference.has_value()) << name;
    const ordered_json fast = document->root().toJson();
    EXPECT_EQ(fast, *reference) << name;
    EXPECT_EQ(fast.dump(), reference->dump()) << name;
  }
}

TEST(FastJsonTest, ReadsMembersInPlace) {
  const auto document = FastJsonDocument::tryParse(
      R"({"s":"x","s":"\ufeff","n":-3,"u":18446744073709551615,"f":2.5,"b":true,"z":null,"l":[1,{"k":2},[3]],"o":{}})");
  ASSERT_FALSE(document);  // an escaped code point is the bounded decoder's
  const auto plain = FastJsonDocument::tryParse(
      "{\"s\":\"x\",\"s\":\"\xEF\xBB\xBFy\",\"n\":-3,\"u\":18446744073709551615,\"f\":2.5,\"b\":true,\"z\":null,"
      "\"l\":[1,{\"k\":2},[3]],\"o\":{}}");
  ASSERT_TRUE(plain);
  const FastJsonValue root = plain->root();
  EXPECT_EQ(root.size(), 9u);
  EXPECT_EQ(platform::stringOf(root.find("s")), QString(QChar(0xFEFF)) + "y");  // the last, its mark kept
  EXPECT_EQ(root.find("n").kind(), FastJsonValue::Kind::integer);
  EXPECT_EQ(platform::int64Of(root.find("n")), -3);
  EXPECT_TRUE(root.find("u").isUnsigned());
  EXPECT_EQ(platform::int64Of(root.find("u")), std::nullopt);
  EXPECT_EQ(root.find("f").number(), 2.5);
  EXPECT_EQ(platform::int64Of(root.find("f")), std::nullopt);
  EXPECT_TRUE(root.find("b").boolean());
  EXPECT_TRUE(root.find("z").isNull());
  EXPECT_TRUE(root.find("z").exists());
  EXPECT_FALSE(root.find("missing").exists());
  EXPECT_FALSE(root.find("n").find("x").exists());
  std::vector<std::string> kinds;
  for (const FastJsonValue element : root.find("l")) kinds.push_back(element.toJson().dump());
  EXPECT_EQ(kinds, (std::vector<std::string>{"1", R"({"k":2})", "[3]"}));
  EXPECT_EQ(root.find("o").size(), 0u);
  EXPECT_TRUE(platform::textEquals(root.find("s"), QStringLiteral("y")));  // as QString::fromStdString reads it
  EXPECT_FALSE(platform::textEquals(root.find("n"), QStringLiteral("-3")));
  // The members in order, a repeated name twice; nothing of a value that is no object.
  std::vector<std::string> listed;
  for (const auto& [name, value] : root.members()) listed.push_back(std::string(name) + "=" + value.toJson().dump());
  EXPECT_EQ(listed, (std::vector<std::string>{"s=\"x\"", "s=\"\uFEFFy\"", "n=-3", "u=18446744073709551615", "f=2.5",
                                              "b=true", "z=null", R"(l=[1,{"k":2},[3]])", "o={}"}));
  EXPECT_TRUE(root.find("l").members().empty());
  EXPECT_TRUE(root.find("o").members().empty());
  const FastJsonValue outside = FastJsonValue::text("outer");
  EXPECT_EQ(outside.toJson(), "outer");
}

}  // namespace
