#pragma once

// Camera pictures in the views that show them: frames drawn by the vision runtimes' peer, and
// the checks that a view showed such a frame whole (its rectangle of the frame's aspect, inside
// the area and centred; on the rendered widget the panel's colour beside it and the frame's own
// pixels just inside each of its edges).

#include "platform/testing/test_support.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

// One JPEG frame of the peer's end camera at the given size (a counter at the top, a grid, a
// moving mark).
inline QByteArray simulatorFrame(QSize size) {
  vision_sim::VisionOptions options;
  options.previewPort = 0;
  options.capturePort = 0;
  options.calibrationPort = 0;
  options.frameWidth = size.width();
  options.frameHeight = size.height();
  options.frameRateHz = 100;
  options.startupTime = std::chrono::milliseconds(0);
  vision_sim::VisionSimulator sim(options);
  if (!sim.start()) return {};
  sim.addCamera("SN", "camera");
  sim.handleControl(vision_sim::Json{{"type", "start_camera_preview"}, {"camera_id", "camera"}});
  if (!waitUntil([&] { return sim.framesDrawn() > 0; })) ADD_FAILURE() << "the vision simulator drew no frame";
  return sim.latestFrame();
}

// The widget as it paints itself (children included), at one device pixel per pixel.
inline QImage renderedWidget(QWidget* widget) {
  QImage image(widget->size(), QImage::Format_RGB32);
  image.fill(Qt::magenta);
  widget->render(&image);
  return image;
}

inline int colourDistance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// `drawn` shows a frame of `frame`'s size whole in `area`: one side fills the area, the other
// keeps the aspect within a pixel, and the margins on opposite sides differ by a pixel at most.
inline void expectWholeFrame(const QRect& drawn, const QSize& frame, const QRect& area) {
  ASSERT_FALSE(drawn.isEmpty()) << "no frame drawn";
  EXPECT_TRUE(area.contains(drawn));
  EXPECT_TRUE(drawn.width() == area.width() || drawn.height() == area.height());
  EXPECT_LE(std::abs(drawn.width() - drawn.height() * double(frame.width()) / frame.height()), 1.0);
  EXPECT_LE(std::abs(drawn.height() - drawn.width() * double(frame.height()) / frame.width()), 1.0);
  EXPECT_LE(std::abs((drawn.left() - area.left()) - (area.right() - drawn.right())), 1);
  EXPECT_LE(std::abs((drawn.top() - area.top()) - (area.bottom() - drawn.bottom())), 1);
}

// On the rendered `image`: 3 pixels outside each edge of `drawn` that has a band beside it, the
// panel's colour; 3 pixels inside each edge, not the panel's colour (the frame's ground); both
// at the middle of the edge.
inline void expectBandsAndEdges(const QImage& image, const QRect& drawn, const QColor& panel) {
  const QPoint mid = drawn.center();
  struct Probe {
    const char* edge;
    QPoint outside;
    QPoint inside;
    bool band;
  } probes[] = {
      {"left", {drawn.left() - 3, mid.y()}, {drawn.left() + 3, mid.y()}, drawn.left() >= 3},
      {"right", {drawn.right() + 3, mid.y()}, {drawn.right() - 3, mid.y()}, drawn.right() + 3 < image.width()},
      {"top", {mid.x(), drawn.top() - 3}, {mid.x(), drawn.top() + 3}, drawn.top() >= 3},
      {"bottom", {mid.x(), drawn.bottom() + 3}, {mid.x(), drawn.bottom() - 3}, drawn.bottom() + 3 < image.height()},
  };
  for (const Probe& probe : probes) {
    if (probe.band) {
      EXPECT_LE(colourDistance(image.pixelColor(probe.outside), panel), 3) << probe.edge << " band";
    }
    EXPECT_GT(colourDistance(image.pixelColor(probe.inside), panel), 10) << probe.edge << " edge of the frame";
  }
}

}  // namespace testing_support
