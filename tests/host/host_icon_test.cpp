// The Windows host's committed icon is what tools/host_icon draws: seven 32-bit images of 16 to
// 256 pixels, each opaque in its middle and transparent in its corners.

#include "platform/testing/test_support.h"
#include "tools/host_icon/host_icon.h"

#include <QFile>
#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// Compares the bytes the tool produces with the committed resource, then walks those same bytes as
// an icon container and decodes the PNG behind each directory entry. Because the first test ties
// the committed file to the tool's output, the second examines only that output. The first test
// finds the committed file through PALOMET_SOURCE_DIR, so it needs that variable in its
// environment.
TEST(HostIconTest, TheCommittedIconIsWhatTheToolDraws) {
  QFile committed(qEnvironmentVariable("PALOMET_SOURCE_DIR") + QStringLiteral("/host/windows/runner/resources/app_icon.ico"));
  ASSERT_TRUE(committed.open(QIODevice::ReadOnly)) << committed.fileName().toStdString();
  EXPECT_TRUE(committed.readAll() == tools::hostIconFile())
      << "run build/tools/host_icon/host_icon host/windows/runner/resources/app_icon.ico and commit the icon";
}

TEST(HostIconTest, HoldsSevenThirtyTwoBitImagesOfTheGroupsSizes) {
  const QByteArray file = tools::hostIconFile();
  // Six header bytes and seven entries of sixteen make 118, the least size at which the fixed
  // offsets read below stay inside the data.
  ASSERT_GE(file.size(), 6 + 7 * 16);
  const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(file.constData() + at); };
  const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(file.constData() + at); };
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1) << "an icon, not a cursor";
  ASSERT_EQ(u16(4), 7);
  for (int i = 0; i < 7; ++i) {
    const int entry = 6 + 16 * i;
    const int size = tools::kHostIconSizes[static_cast<size_t>(i)];
    // The directory keeps the width in one byte, so 256 does not fit and is stored as 0.
    EXPECT_EQ(static_cast<unsigned char>(file[entry]), size == 256 ? 0 : size) << size;
    EXPECT_EQ(u16(entry + 6), 32) << size;
    const quint32 length = u32(entry + 8);
    const quint32 offset = u32(entry + 12);
    // Summed in 64 bits: two large 32-bit values could wrap round and pass the bound.
    ASSERT_LE(static_cast<qint64>(offset) + length, file.size()) << size;
    const QImage image = QImage::fromData(file.mid(offset, length), "PNG");
    ASSERT_EQ(image.size(), QSize(size, size)) << size;
    EXPECT_TRUE(image.hasAlphaChannel()) << size;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size << ": the corner is transparent";
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << size << ": the middle is opaque";
  }
}

}  // namespace
