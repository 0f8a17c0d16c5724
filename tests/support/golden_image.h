#pragma once

// Small golden PNGs for rendered frames. PALOMET_UPDATE_GOLDENS=1 writes the golden from the
// frame; otherwise at most 1% of the pixels may differ by more than 8 levels in a channel (edge
// rasterisation may vary between drivers). The frame is also saved with the test artefacts.

#include "platform/testing/test_support.h"

#include <QColor>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

// Whether two colours differ by at most `tolerance` in every channel.
inline bool coloursNear(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

inline void expectMatchesGolden(const QImage& frame, const QString& goldenDir, const QString& name) {
  const QString path = goldenDir + QLatin1Char('/') + name;
  frame.save(artefactDir().filePath(name));
  if (qEnvironmentVariableIsSet("PALOMET_UPDATE_GOLDENS")) {
    QDir().mkpath(goldenDir);
    ASSERT_TRUE(frame.convertToFormat(QImage::Format_RGB32).save(path));
  }
  const QImage golden(path);
  ASSERT_FALSE(golden.isNull()) << "missing golden " << path.toStdString();
  ASSERT_EQ(golden.size(), frame.size());
  int differing = 0;
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      differing += coloursNear(frame.pixelColor(x, y), golden.pixelColor(x, y), 8) ? 0 : 1;
    }
  }
  EXPECT_LE(differing, frame.width() * frame.height() / 100) << differing << " pixels differ from " << path.toStdString();
}

}  // namespace testing_support
