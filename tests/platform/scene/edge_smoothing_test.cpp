// The edge smoothing after read-back: a stair-stepped edge gets blended steps, flat colour and
// everything outside the rectangle stay as they were.

#include "platform/scene/edge_smoothing.h"

#include <QColor>

#include <gtest/gtest.h>

namespace platform::scene {
namespace {

// White right of a shallow slanted line, black left of it: every step a hard one.
QImage stairs(int width, int height) {
  QImage image(width, height, QImage::Format_RGBA8888);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixelColor(x, y, x > 4 + y / 3 ? Qt::white : Qt::black);
  }
  return image;
}

int blended(const QImage& image, const QRect& area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const int v = image.pixelColor(x, y).red();
      count += v > 8 && v < 247 ? 1 : 0;
    }
  }
  return count;
}

TEST(EdgeSmoothing, StepsOfAnEdgeAreBlendedAndNothingElseChanges) {
  const QImage before = stairs(40, 30);
  ASSERT_EQ(blended(before, before.rect()), 0);
  QImage after = before;
  const QRect rect(0, 0, 40, 15);  // the upper half only
  smoothFrameEdges(after, rect);
  EXPECT_GT(blended(after, rect), 10) << "the steps are blended";
  EXPECT_EQ(blended(after, QRect(0, 15, 40, 15)), 0) << "below the rectangle nothing changed";
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 40; ++x) {
      // More than two pixels from the line the colour is flat and stays.
      if (std::abs(x - (4 + y / 3)) > 2) EXPECT_EQ(after.pixelColor(x, y), before.pixelColor(x, y)) << x << "," << y;
    }
  }
  QImage flat(16, 16, QImage::Format_RGBA8888);
  flat.fill(QColor(90, 120, 150));
  const QImage flatBefore = flat;
  smoothFrameEdges(flat, flat.rect());
  EXPECT_EQ(flat, flatBefore);
  smoothFrameEdges(after, QRect(100, 100, 5, 5));  // outside: nothing happens
}

// The frames come as RGBA bytes or as ARGB words (blue byte first): the same picture is smoothed
// the same way in both. Beside the hard stairs, a slanted step between a dark red and a dark blue
// that only reads as an edge when red and blue are weighed the wrong way round.
TEST(EdgeSmoothing, BothByteLayoutsOfAFrameAreSmoothedAlike) {
  QImage picture = stairs(40, 30);
  for (int y = 15; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) picture.setPixelColor(x, y, x > 4 + y / 3 ? QColor(40, 0, 0) : QColor(0, 0, 60));
  }
  QImage rgba = picture;
  smoothFrameEdges(rgba, rgba.rect());
  ASSERT_GT(blended(rgba, QRect(0, 0, 40, 14)), 10) << "the hard stairs are blended";
  for (const QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32}) {
    QImage words = picture.convertToFormat(format);
    smoothFrameEdges(words, words.rect());
    EXPECT_EQ(words.convertToFormat(QImage::Format_RGBA8888), rgba) << "format " << int(format);
  }
}

// The pass keeps its scratch buffers from one frame to the next: a frame smoothed after others of
// other sizes and rectangles (larger, smaller, at the frame's corner) comes out as it did first.
TEST(EdgeSmoothing, AFrameComesOutAlikeWhateverWasSmoothedBefore) {
  QImage picture = stairs(64, 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      if ((x - 40) * (x - 40) + (y - 20) * (y - 20) < 120) picture.setPixelColor(x, y, QColor(200, 90, 30));
    }
  }
  const QRect rect(3, 2, 58, 44);
  QImage first = picture;
  smoothFrameEdges(first, rect);
  ASSERT_GT(blended(first, rect), 20);
  const struct {
    QSize size;
    QRect rect;
  } others[] = {{{200, 150}, {0, 0, 200, 150}}, {{20, 12}, {0, 0, 20, 12}}, {{64, 48}, {50, 30, 40, 40}}};
  for (const auto& other : others) {
    QImage scratch = stairs(other.size.width(), other.size.height());
    smoothFrameEdges(scratch, other.rect);
    QImage again = picture;
    smoothFrameEdges(again, rect);
    EXPECT_EQ(again, first) << "after a " << other.size.width() << " x " << other.size.height() << " frame";
  }
}

// Every blend is worked out from the frame as it came, never from a pixel blended before it in
// the same pass: the picture smoothed upside down is the upside-down smoothed picture (a pass
// that read its own writes would come out different when the rows meet the edges in the other
// order).
TEST(EdgeSmoothing, BlendsReadTheFrameAsItCameWhicheverWayTheRowsRun) {
  QImage picture(48, 40, QImage::Format_RGB32);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 48; ++x) {
      // A steep dark-blue edge over a pale ground, and a bright disc across it.
      QColor c = 2 * x > 30 + y ? QColor(30, 40, 120) : QColor(235, 232, 220);
      if ((x - 30) * (x - 30) + (y - 22) * (y - 22) < 60) c = QColor(250, 180, 40);
      picture.setPixelColor(x, y, c);
    }
  }
  const QRect rect(2, 3, 44, 33);
  QImage downwards = picture;
  smoothFrameEdges(downwards, rect);
  ASSERT_GT(blended(downwards, rect), 30);
  QImage upwards = picture.mirrored(false, true);
  smoothFrameEdges(upwards, QRect(rect.left(), picture.height() - 1 - rect.bottom(), rect.width(), rect.height()));
  EXPECT_EQ(upwards.mirrored(false, true), downwards);
}

}  // namespace
}  // namespace platform::scene
