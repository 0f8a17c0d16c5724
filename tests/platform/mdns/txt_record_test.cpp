/*
 * Checks the conversion between length-prefixed TXT record bytes and a QMap, in both directions.
 * The decoding table feeds hand-built bytes from entries() to decodeTxtRecord, while the encoding
 * test sends a map through encodeTxtRecord and back, then probes inputs at and past the limits.
 */
#include "platform/mdns/txt_record.h"

#include <gtest/gtest.h>

namespace {

// Each part becomes one length byte followed by its own bytes, so "k=1" turns into 03 6b 3d 31. A
// part must stay within 255 bytes for the length to fit.
QByteArray entries(std::initializer_list<QByteArray> parts) {
  QByteArray data;
  for (const QByteArray& part : parts) {
    data.append(static_cast<char>(part.size()));
    data.append(part);
  }
  return data;
}

TEST(TxtRecordTest, DecodesEntries) {
  struct Row {
    const char* name;
    QByteArray data;
    QMap<QString, QString> expected;
  };
  // In the cut row the last length byte promises 9 bytes but only the 5 of "short" follow; they
  // still count as a key.
  const std::vector<Row> rows{
      {"plain", entries({"network_schema=2", "controller_id=rdk-0123456789abcdef"}),
       {{"network_schema", "2"}, {"controller_id", "rdk-0123456789abcdef"}}},
      {"key without value", entries({"ota_capable"}), {{"ota_capable", ""}}},
      {"value holding =", entries({"display_names={\"a\":\"b=c\"}"}), {{"display_names", "{\"a\":\"b=c\"}"}}},
      {"first of a repeated key", entries({"k=1", "k=2"}), {{"k", "1"}}},
      {"empty key and empty strings skipped", entries({"=x", "", "k=v"}), {{"k", "v"}}},
      {"UTF-8 value", entries({QByteArray("display_name_A=") + QString::fromUtf8("左臂").toUtf8()}),
       {{"display_name_A", QString::fromUtf8("左臂")}}},
      {"cut entry at the end", QByteArray("\x03k=v\x09short"), {{"k", "v"}, {"short", ""}}},
      {"empty record", QByteArray(1, '\0'), {}},
  };
  for (const Row& row : rows) EXPECT_EQ(platform::decodeTxtRecord(row.data), row.expected) << row.name;
}

TEST(TxtRecordTest, EncodesWhatItDecodesAndRefusesWhatDoesNotFit) {
  const QMap<QString, QString> txt{{"available_sns", "[\"SIMARM0001\"]"}, {"ip", "10.77.0.2"}, {"ota_capable", ""}};
  const auto data = platform::encodeTxtRecord(txt);
  ASSERT_TRUE(data);
  EXPECT_EQ(platform::decodeTxtRecord(*data), txt);
  EXPECT_EQ(platform::encodeTxtRecord({}), QByteArray(1, '\0'));
  // The length covers key and separator too: 1 + 1 + 253 = 255 fits, one character more does not.
  EXPECT_TRUE(platform::encodeTxtRecord({{"k", QString(253, QLatin1Char('x'))}}));  // 255 bytes
  EXPECT_FALSE(platform::encodeTxtRecord({{"k", QString(254, QLatin1Char('x'))}}));
  EXPECT_FALSE(platform::encodeTxtRecord({{"", "v"}}));
  EXPECT_FALSE(platform::encodeTxtRecord({{"a=b", "v"}}));
}

}  // namespace
