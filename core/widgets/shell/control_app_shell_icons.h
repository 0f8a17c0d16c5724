#pragma once

// The shell's line icons (navigation dock, top bar, status chips), drawn with QPainter in the
// colour asked for, fitted to the shorter side of the box.

#include <QColor>
#include <QRectF>

class QPainter;

enum class ShellGlyph {
  wifi,         // connection tab
  sliders,      // joints tab: three horizontal sliders
  waveform,     // teaching tab: a waveform path
  moveArrows,   // pose tab: four-way arrows
  cube,         // interaction tab
  camera,       // camera tab and chip
  grid,         // apps tab: 2×2 grid
  document,     // logs tab: a text document
  refresh,      // refresh: two circular arrows
  update,       // update check: a circular arrow with a downward tick
  robotArm,     // device chip
  link,         // connection chip
  speedometer,  // speed chip
  adminShield,  // developer chip: a shield with a check
  networkCheck, // network chip: signal bars with a tick
  power,        // disconnect button
  dragHandle,   // floating window header: two columns of dots
  pictureSize,  // floating window size menu: a frame inside a frame
  openFull,     // open the full page: arrows to two corners
  close,        // close: a cross
  helpCircle,   // the tour's guide button: a question mark in a circle
};

void paintShellGlyph(QPainter& painter, ShellGlyph glyph, const QRectF& box, const QColor& color);
