/*
 * Checks how doubles, JSON values, plain scalars and exceptions are turned into text. The double
 * forms are fixed first, and the JSON rows expect the same forms for numbers inside and outside
 * lists.
 */
#include "platform/testing/nested_json.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using platform::ordered_json;

TEST(DoubleText, ShortestRoundTripForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole doubles keep ".0", which tells them from integers. Plain digits are expected up to
  // 1.2e20 and down to 1e-6; 1e21 and 1e-7 take an exponent. 0.1 + 0.2 needs all 17 digits to read
  // back as the same double.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {123456789012345680000.0, "123456789012345680000.0"},
      {1e21, "1e+21"},
      {1.5e22, "1.5e+22"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::doubleText(c.value), c.text) << c.text;
    EXPECT_EQ(platform::textForm(c.value), QString::fromLatin1(c.text));
  }
}

TEST(TextForm, JsonValues) {
  struct Case {
    ordered_json value;
    const char* text;
  };
  // The result is not JSON: strings and keys carry no quotes, even inside containers. Members stay
  // in insertion order, so b comes before a. 18446744073709551615 is the largest unsigned 64-bit
  // value and would turn negative if read as signed.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-7, "-7"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {5.0, "5.0"},
      {0.15, "0.15"},
      {"plain 文本", "plain 文本"},
      {ordered_json::array({1, 2.0, "x", nullptr}), "[1, 2.0, x, null]"},
      {ordered_json::array(), "[]"},
      {ordered_json::object(), "{}"},
      {ordered_json::parse(R"({"b": 1, "a": {"c": [true, false]}, "s": "v"})"), "{b: 1, a: {c: [true, false]}, s: v}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::textForm(c.value), QString::fromUtf8(c.text)) << c.text;
  }
}

TEST(TextForm, NestingOfAnyDepthDoesNotExhaustTheStack) {
  const int levels = testing_support::kStackBreakingDepth;
  EXPECT_EQ(platform::textForm(testing_support::nestedJsonValue(levels)),
            QString::fromStdString(testing_support::nestedJsonText(levels)));
  ordered_json deepMap = testing_support::nestedJsonValue(levels);
  // The first pass gives {k: [[[...]]], after: 0}, the second wraps that again with after: 1. The
  // member after the deep one shows that the walk resumes the outer object once the nested value
  // ends.
  for (int i = 0; i < 2; ++i) {
    ordered_json outer = ordered_json::object();
    // Room for both members first: when the member list grows, its pairs (with a const key) are
    // copied, not moved, and copying the deep value would recurse.
    outer.get_ref<ordered_json::object_t&>().reserve(2);
    outer["k"] = std::move(deepMap);
    outer["after"] = i;
    deepMap = std::move(outer);
  }
  const QString text = platform::textForm(deepMap);
  EXPECT_TRUE(text.startsWith(QStringLiteral("{k: {k: [[["))) << text.left(20).toStdString();
  EXPECT_TRUE(text.endsWith(QStringLiteral("]]], after: 0}, after: 1}"))) << text.right(30).toStdString();
}

TEST(TextForm, ScalarOverloads) {
  EXPECT_EQ(platform::textForm(QStringLiteral("abc")), QStringLiteral("abc"));
  // A string literal converts to bool by a built-in conversion, ahead of one to QString, so a bool
  // overload alone would print true here.
  EXPECT_EQ(platform::textForm("abc"), QStringLiteral("abc"));
  EXPECT_EQ(platform::textForm(true), QStringLiteral("true"));
  EXPECT_EQ(platform::textForm(-12), QStringLiteral("-12"));
  // This is 2^53 + 1, which a double cannot hold; a detour through one would end in 992.
  EXPECT_EQ(platform::textForm(9007199254740993LL), QStringLiteral("9007199254740993"));
}

TEST(ErrorText, DropsLeadingExceptionPrefixOnly) {
  EXPECT_EQ(platform::errorText(std::runtime_error("Exception: link closed")), QStringLiteral("link closed"));
  EXPECT_EQ(platform::errorText(std::runtime_error("link Exception: closed")), QStringLiteral("link Exception: closed"));
  EXPECT_EQ(platform::errorText(platform::FormatException("missing ip")), QStringLiteral("missing ip"));
  EXPECT_EQ(platform::errorText(std::make_exception_ptr(std::runtime_error("Exception: x"))), QStringLiteral("x"));
  // An int carries no message, so a fixed text stands in.
  EXPECT_EQ(platform::errorText(std::make_exception_ptr(17)), QStringLiteral("Unknown error"));
}

}  // namespace
