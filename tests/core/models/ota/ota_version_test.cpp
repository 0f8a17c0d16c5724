/*
 * Tables of version texts drive OtaVersion through parsing, ordering and its platform text.
 * readBack turns a parsed version, or the format error it raised, into one string, so accepted and
 * refused texts share a table. The two forms follow different rules: four-part texts have a limit
 * of 65535 and no leading zeros, while three-part texts keep their wording and may carry a suffix.
 */
#include "core/models/ota/ota_version.h"
#include "platform/text/errors.h"

#include <gtest/gtest.h>

using core::OtaVersion;

namespace {

// The parts and the kept semantic text, or the format error.
QString readBack(const QString& text) {
  try {
    const OtaVersion v = OtaVersion::parse(text);
    QString out = QStringLiteral("%1 %2 %3 %4").arg(v.parts()[0]).arg(v.parts()[1]).arg(v.parts()[2]).arg(v.parts()[3]);
    // Tells which form was recognised: 1.2.3.65535 reads back without this suffix, 01.2.3 with it
    // and with its leading zero kept.
    if (v.semanticVersion()) out += QStringLiteral(" semver ") + v.semanticVersion()->text;
    return out;
  } catch (const platform::FormatException& e) {
    return QString::fromUtf8(e.what());
  }
}

TEST(OtaVersionTest, Parsing) {
  // A three-part number may reach 9223372036854775807, the largest signed 64-bit value; one more
  // is refused as unparseable, not as over a limit.
  struct Case {
    QString text;
    QString result;
  } cases[] = {
      {"1.2.3.65535", "1 2 3 65535"},
      {"0.0.0.0", "0 0 0 0"},
      {"1.2.3.65536", "OTA version component exceeds 65535: 1.2.3.65536"},
      {"65536.0.0.0", "OTA version component exceeds 65535: 65536.0.0.0"},
      {"1.2.3.99999999999999999999", "Invalid radix-10 number"},
      {"01.2.3.4", "Could not parse \"01.2.3.4\"."},
      {"1.2.3.04", "Could not parse \"1.2.3.04\"."},
      {"01.2.3", "1 2 3 0 semver 01.2.3"},
      {"70000.1.2", "70000 1 2 0 semver 70000.1.2"},
      {"9223372036854775807.0.0", "9223372036854775807 0 0 0 semver 9223372036854775807.0.0"},
      {"9223372036854775808.0.0", "Could not parse \"9223372036854775808.0.0\"."},
      {"1.2.3-rc.1+build.5", "1 2 3 0 semver 1.2.3-rc.1+build.5"},
      {"1.2.3-rc-1.x--y", "1 2 3 0 semver 1.2.3-rc-1.x--y"},
      {" 1.2.3", "Could not parse \" 1.2.3\"."},
      {"1.2.3 ", "Could not parse \"1.2.3 \"."},
      {"1.2.3\n", "Could not parse \"1.2.3\n\"."},
      {"1.2.3.4\n", "Could not parse \"1.2.3.4\n\"."},
      {"1.2", "Could not parse \"1.2\"."},
      {"1.2.3.4.5", "Could not parse \"1.2.3.4.5\"."},
      {"1.2.3-", "Could not parse \"1.2.3-\"."},
      {"1.2.3-rc..1", "Could not parse \"1.2.3-rc..1\"."},
      {"1.2.3+", "Could not parse \"1.2.3+\"."},
      {"1.2.3+a+b", "Could not parse \"1.2.3+a+b\"."},
      {"1.2.3-rc_1", "Could not parse \"1.2.3-rc_1\"."},
      {"v1.2.3", "Could not parse \"v1.2.3\"."},
      {QStringLiteral("1.2.\u0663"), QStringLiteral("Could not parse \"1.2.\u0663\".")},  // Arabic-Indic digit
      {"", "Could not parse \"\"."},
  };
  for (const Case& c : cases) EXPECT_EQ(readBack(c.text), c.result) << c.text.toStdString();
}

TEST(OtaVersionTest, Order) {
  // Build text counts between two three-part versions but not against a four-part one:
  // 1.2.3+build.1 is above 1.2.3, yet 1.2.3+build equals 1.2.3.0. Pre-release text does count
  // there, so 1.2.3-beta is below 1.2.3.0.
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a.compareTo(b)
  } cases[] = {
      {"1.2.3.0", "1.2.3", 0},
      {"1.2.3.1", "1.2.3", 1},
      {"1.2.4", "1.2.3.9", 1},
      {"1.10.0", "1.9.0", 1},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3-rc.2", "1.2.3-rc.10", -1},
      {"1.2.3-1", "1.2.3-alpha", -1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"1.2.3-alpha.beta", "1.2.3-alpha.1", 1},
      {"1.2.3-B", "1.2.3-a", -1},  // code units: upper case first
      {"1.2.3-01", "1.2.3-1", 0},
      {"1.2.3+build.1", "1.2.3", 1},
      {"1.2.3+build.1", "1.2.3+build.2", -1},
      {"1.2.3-rc.1+b", "1.2.3-rc.1", 1},
      {"1.2.3-beta", "1.2.3.0", -1},
      {"1.2.3.0", "1.2.3-beta", 1},
      {"1.2.3+build", "1.2.3.0", 0},
      // Numeric identifiers beyond 64 bits still compare as numbers.
      {"1.2.3-99999999999999999999", "1.2.3-100000000000000000000", -1},
      {"1.2.3-18446744073709551616", "1.2.3-9", 1},
      {"1.2.3-99999999999999999999", "1.2.3-a", -1},
  };
  for (const Case& c : cases) {
    const OtaVersion a = OtaVersion::parse(QString::fromLatin1(c.a));
    const OtaVersion b = OtaVersion::parse(QString::fromLatin1(c.b));
    const int order = a.compareTo(b);
    // Reduces the result to its sign, so its magnitude does not matter: 5 gives 1 - 0 = 1 and -3
    // gives 0 - 1 = -1.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(b.compareTo(a) > 0, c.order < 0) << c.b << " vs " << c.a;
    // Equality follows the order, not the text: 1.2.3-01 and 1.2.3-1 are equal.
    EXPECT_EQ(a == b, c.order == 0) << c.a << " == " << c.b;
  }
}

TEST(OtaVersionTest, PlatformVersionDropsTheFourthPart) {
  EXPECT_EQ(OtaVersion::parse(QStringLiteral("2.1.0.7")).platformVersion(), QStringLiteral("2.1.0"));
  // The text is rebuilt from the numbers, so 02 comes out as 2.
  EXPECT_EQ(OtaVersion::parse(QStringLiteral("02.1.0-rc.1")).platformVersion(), QStringLiteral("2.1.0"));
}

}  // namespace
