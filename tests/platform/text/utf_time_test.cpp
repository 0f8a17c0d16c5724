/*
 * Checks the text helpers that work on UTF-16 units and UTF-8 bytes, and the conversion between
 * ISO 8601 texts and microseconds since 1970 in UTC. Formatting and parsing are tested apart
 * against fixed values, then chained to show that a time survives the round trip.
 */
#include "platform/text/iso_time.h"
#include "platform/text/utf.h"

#include <QByteArray>
#include <QDateTime>

#include <gtest/gtest.h>

namespace {

TEST(CutUtf16, NeverSplitsASurrogatePair) {
  const QString text = QStringLiteral("ab\U0001F600c");  // a, b, two units, c
  ASSERT_EQ(text.size(), 5);
  struct Case {
    qsizetype limit;
    QString expected;
  };
  // A limit of 3 falls between the two units of the emoji, so the cut moves back to 2; a limit of
  // 4 takes the whole pair. A negative limit gives an empty text and one past the end the full
  // text.
  const Case cases[] = {
      {-1, QString()}, {0, QString()}, {2, QStringLiteral("ab")}, {3, QStringLiteral("ab")},
      {4, QStringLiteral("ab\U0001F600")}, {5, text}, {50, text},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::cutUtf16(text, c.limit), c.expected) << c.limit;
}

TEST(ControlCharactersAsSpaces, EveryControlCharacterAndNothingElse) {
  struct Case {
    QString text;
    QString expected;
  };
  // Each control character becomes one space, so the length is kept: a carriage return with a line
  // feed yields two spaces.
  const Case cases[] = {
      {QStringLiteral("x\x01y\x1Fz"), QStringLiteral("x y z")},
      {QStringLiteral("a\nb\r\nc\td"), QStringLiteral("a b  c d")},
      {QString(QChar(0)) + QStringLiteral("e") + QChar(0x7F) + QChar(0x85) + QChar(0x9F), QStringLiteral(" e   ")},
      // Not control characters: the last Latin-1 space and sign, format characters, an emoji.
      {QString(QChar(0xA0)) + QChar(0xAD) + QChar(0x200B) + QStringLiteral("机械\U0001F600"),
       QString(QChar(0xA0)) + QChar(0xAD) + QChar(0x200B) + QStringLiteral("机械\U0001F600")},
      {QString(), QString()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::controlCharactersAsSpaces(c.text), c.expected) << c.text.toStdString();
  }
}

TEST(DecodeUtf8Strict, AcceptsValidRejectsMalformed) {
  struct Case {
    QByteArray bytes;
    bool valid;
  };
  // Malformed input must give no value at all, not replacement characters. In the row with BF the
  // literal is split because the hex escape would otherwise take the following b as a further
  // digit.
  const Case cases[] = {
      {QByteArray("plain"), true},
      {QByteArray("\xE6\x9C\xBA\xE6\xA2\xB0"), true},     // 机械
      {QByteArray("\xF0\x9F\x98\x80"), true},             // U+1F600
      {QByteArray(), true},
      {QByteArray("\xC0\xAF"), false},                    // overlong "/"
      {QByteArray("\xE0\x80\xAF"), false},                // overlong, three bytes
      {QByteArray("\x80"), false},                        // lone continuation byte
      {QByteArray("a\xBF" "b"), false},
      {QByteArray("\xED\xA0\x80"), false},                // encoded surrogate
      {QByteArray("\xF4\x90\x80\x80"), false},            // beyond U+10FFFF
      {QByteArray("\xE6\x9C"), false},                    // truncated at the end
      {QByteArray("\xFF"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::decodeUtf8Strict(c.bytes).has_value(), c.valid) << c.bytes.toHex().constData();
  }
  EXPECT_EQ(platform::decodeUtf8Strict(QByteArray("\xE6\x9C\xBA")), QStringLiteral("机"));
  // A leading byte order mark is kept as the character U+FEFF.
  EXPECT_EQ(platform::decodeUtf8Strict(QByteArray("\xEF\xBB\xBFx")), QString(QChar(0xFEFF)) + QLatin1Char('x'));
}

TEST(IsoTime, UtcTexts) {
  const std::int64_t micros = 1797234749123456LL;  // 2026-12-14T07:52:29.123456Z
  EXPECT_EQ(platform::isoUtcMicros(micros), QStringLiteral("2026-12-14T07:52:29.123456Z"));
  EXPECT_EQ(platform::isoUtc(micros), QStringLiteral("2026-12-14T07:52:29.123456Z"));
  // With zeros in the last three digits isoUtc shortens the fraction to milliseconds; isoUtcMicros
  // keeps six digits even at 0.
  EXPECT_EQ(platform::isoUtc(1797234749123000LL), QStringLiteral("2026-12-14T07:52:29.123Z"));
  EXPECT_EQ(platform::isoUtcMicros(0), QStringLiteral("1970-01-01T00:00:00.000000Z"));
  // Times before 1970 must round down to the second: -1 is second -1 plus 999999 microseconds,
  // where truncating division would give second 0 and -1.
  EXPECT_EQ(platform::isoUtcMicros(-1), QStringLiteral("1969-12-31T23:59:59.999999Z"));
}

TEST(IsoTime, Parse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  // Offsets are subtracted to reach UTC: 09:52:29+02:00 and 05:22:29-0230 are both 07:52:29Z. A
  // seventh fraction digit is cut off. Year 200000 still fits, since its 6.2e18 is below the
  // signed 64-bit limit of about 9.2e18.
  const Case cases[] = {
      {"2026-12-14T07:52:29.123456Z", 1797234749123456LL},
      {"2026-12-14T07:52:29.1234567Z", 1797234749123456LL},
      {"2026-12-14T07:52:29.123Z", 1797234749123000LL},
      {"2026-12-14 07:52:29Z", 1797234749000000LL},
      {"20261214T075229Z", 1797234749000000LL},
      {"2026-12-14T09:52:29+02:00", 1797234749000000LL},
      {"2026-12-14T05:22:29-0230", 1797234749000000LL},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T25:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-12-14T07:52:29Z\n", std::nullopt},
      // Beyond 64 bits of microseconds: no time.
      {"+300000-01-01T00:00:00Z", std::nullopt},
      {"-300000-01-01T00:00:00Z", std::nullopt},
      {"+300000-01-01", std::nullopt},
      {"+200000-01-01T00:00:00Z", 6249223180800000000LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parseIsoMicros(QString::fromLatin1(c.text)), c.micros) << c.text;
  }
  // A text without a zone is read as local time, so the expected value is built in the machine's
  // own zone instead of written as a number.
  const QDateTime local(QDate(2026, 12, 14), QTime(7, 52, 29));
  EXPECT_EQ(platform::parseIsoMicros(QStringLiteral("2026-12-14T07:52:29.123456")),
            local.toSecsSinceEpoch() * 1000000 + 123456);
  // The 42 microseconds need leading zeros in the fraction (.000042).
  const std::int64_t round = 1797234749000042LL;
  EXPECT_EQ(platform::parseIsoMicros(platform::isoUtcMicros(round)), round);
}

TEST(IsoTime, LocalTexts) {
  const std::int64_t at = QDateTime(QDate(2026, 12, 14), QTime(7, 52, 29)).toSecsSinceEpoch() * 1000000;
  EXPECT_EQ(platform::isoLocal(at + 123000), QStringLiteral("2026-12-14T07:52:29.123"));
  EXPECT_EQ(platform::isoLocal(at + 123456), QStringLiteral("2026-12-14T07:52:29.123456"));
  EXPECT_EQ(platform::isoLocal(at - 1), QStringLiteral("2026-12-14T07:52:28.999999"));
  EXPECT_EQ(platform::parseIsoMicros(platform::isoLocal(at + 42)), at + 42);
}

}  // namespace
