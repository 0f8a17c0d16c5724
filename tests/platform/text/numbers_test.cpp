/*
 * Checks the platform's number helpers against fixed expectations: formatting with a set number of
 * digits, clamping to a range and parsing decimal text.
 */
#include "platform/text/errors.h"
#include "platform/text/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(ToFixed, HalvesAwayFromZeroOnTheExactValue) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // Ties are judged on the stored binary value: 1.125 is exact, so two digits give 1.13, while
  // 1.005 is stored just below the half and gives 1.00. A small negative keeps its sign after
  // rounding (-0.001 gives -0.00), but negative zero prints as 0.00.
  const Case cases[] = {
      {0.5, 0, "1"},       {1.5, 0, "2"},      {2.5, 0, "3"},        {-2.5, 0, "-3"},
      {-0.5, 0, "-1"},     {1.125, 2, "1.13"}, {-1.125, 2, "-1.13"}, {0.125, 2, "0.13"},
      {2.675, 2, "2.67"},  // the double is 2.67499999999999982236431605997495353221893310546875
      {1.005, 2, "1.00"},  // 1.00499999999999989341858963598497211933135986328125
      {0.1, 1, "0.1"},     {2.0, 1, "2.0"},    {6.0, 1, "6.0"},      {9.995, 2, "9.99"},
      {9.5, 0, "10"},      {99.96, 1, "100.0"}, {0.0, 3, "0.000"},   {-0.0, 2, "0.00"},
      {-0.001, 2, "-0.00"}, {123.456, 0, "123"}, {1e20, 2, "100000000000000000000.00"},
      {1e21, 2, "1e+21"},  {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
      {-std::numeric_limits<double>::infinity(), 1, "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::toFixed(c.value, c.digits), QString::fromLatin1(c.text)) << c.text;
  }
  EXPECT_THROW(platform::toFixed(1.0, -1), std::invalid_argument);
  EXPECT_THROW(platform::toFixed(1.0, 21), std::invalid_argument);
}

TEST(ClampChecked, ClampsAndRejectsInvertedRange) {
  EXPECT_EQ(platform::clampChecked(5, 1, 3), 3);
  EXPECT_EQ(platform::clampChecked(-5, 1, 3), 1);
  EXPECT_EQ(platform::clampChecked(2, 1, 3), 2);
  EXPECT_EQ(platform::clampChecked(2, 2, 2), 2);
  EXPECT_DOUBLE_EQ(platform::clampChecked(0.05, 0.1, 20.0), 0.1);
  // NaN passes through as the value but is refused as a bound below. It compares false with
  // everything, so a lone lower > upper test would let such a bound in.
  EXPECT_TRUE(std::isnan(platform::clampChecked(std::nan(""), 0.0, 1.0)));
  EXPECT_THROW(platform::clampChecked(2, 3, 1), std::invalid_argument);
  EXPECT_THROW(platform::clampChecked(0.5, 1.0, 0.0), std::invalid_argument);
  EXPECT_THROW(platform::clampChecked(0.5, std::nan(""), 1.0), std::invalid_argument);
}

TEST(ParseNumbers, DecimalTexts) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.5", 1.5},   {" -2 ", -2.0}, {"+3", 3.0},     {".5", 0.5},  {"5.", 5.0},
      {"1e3", 1000.0}, {"2.5E-1", 0.25}, {"1e400", HUGE_VAL}, {"", std::nullopt},
      {"abc", std::nullopt}, {"1.5x", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {"-Infinity", -HUGE_VAL},
  };
  for (const auto& c : cases) {
    // Optionals are compared, so a nullopt row demands a refusal, not a zero; 1e400 overflows to
    // infinity and still counts as parsed.
    EXPECT_EQ(platform::tryParseDouble(QString::fromLatin1(c.text)), c.value) << c.text;
  }
  // NaN is unequal to itself, so it cannot be a table row.
  EXPECT_TRUE(std::isnan(*platform::tryParseDouble(QStringLiteral("NaN"))));
  EXPECT_THROW(platform::parseDouble(QStringLiteral("x")), platform::FormatException);

  EXPECT_EQ(platform::tryParseInt(QStringLiteral(" 42 ")), 42);
  EXPECT_EQ(platform::tryParseInt(QStringLiteral("-7")), -7);
  EXPECT_FALSE(platform::tryParseInt(QStringLiteral("2.0")).has_value());
  EXPECT_FALSE(platform::tryParseInt(QStringLiteral("99999999999999999999")).has_value());
  // Caught by hand because EXPECT_THROW checks the type alone, and the message matters here.
  try {
    platform::parseInt(QStringLiteral("abc"));
    FAIL() << "no failure";
  } catch (const platform::FormatException& e) {
    EXPECT_STREQ(e.what(), "Invalid radix-10 number");
  }
}

}  // namespace
