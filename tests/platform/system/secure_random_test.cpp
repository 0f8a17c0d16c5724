/*
 * Checks that randomHex draws its bytes from the innermost ScopedRandomOverride, and from the
 * system source when there is none.
 */
#include "platform/system/secure_random.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

namespace {

// Counts up from a start byte: predictable ids for tests.
class CountingSource final : public platform::RandomSource {
 public:
  explicit CountingSource(std::uint8_t start) : next_(start) {}
  void fill(std::span<std::uint8_t> out) override {
    // Wraps after 0xff, so a start of 0xfe gives fe, ff, 00.
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_;
};

}  // namespace

TEST(SecureRandom, HexOfTheSourceInForceAndOverridesNest) {
  CountingSource outer(0xfe);
  platform::ScopedRandomOverride useOuter(outer);
  EXPECT_EQ(platform::randomHex(3), "feff00");
  {
    CountingSource inner(0x0a);
    platform::ScopedRandomOverride useInner(inner);
    EXPECT_EQ(platform::randomHex(2), "0a0b");
  }
  // The outer source carries on where it stopped, after 00: the inner one used up none of its
  // bytes.
  EXPECT_EQ(platform::randomHex(1), "01");
  EXPECT_EQ(platform::randomHex(0), "");
}

TEST(SecureRandom, SystemSourceGivesDistinctRequestIds) {
  // Sixteen bytes make 32 lower-case digits, two for each byte.
  const QRegularExpression shape(QStringLiteral("\\A[0-9a-f]{32}\\z"));
  QSet<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString id = platform::randomHex(16);
    EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200);
}
