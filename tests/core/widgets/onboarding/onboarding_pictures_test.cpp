// The tour's welcome pictures are compiled in and open through their asset paths.

#include "core/assets/asset_files.h"
#include "core/widgets/onboarding/lumaveril_onboarding_host.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

namespace {

TEST(OnboardingPictures, EachWelcomePageHasItsPictureAtItsSize) {
  const QSize sizes[] = {{1681, 935}, {1683, 935}, {1682, 935}};
  for (int page = 0; page < 3; ++page) {
    const QString path = core::assetFilePath(onboardingWelcomePage(page).illustration);
    SCOPED_TRACE(path.toStdString());
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), "png");
    EXPECT_EQ(reader.size(), sizes[page]);
    const QImage picture = reader.read();
    ASSERT_FALSE(picture.isNull()) << reader.errorString().toStdString();
    // Transparent around the drawing, so that it sits on the light and the dark card alike.
    EXPECT_TRUE(picture.hasAlphaChannel());
    EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
    EXPECT_LT(QFileInfo(path).size(), 256 * 1024);
  }
}

}  // namespace
