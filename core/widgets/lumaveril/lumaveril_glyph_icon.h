#pragma once

// Vector icons of the design system, drawn with QPainter at any size (no image files).

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

enum class LumaverilGlyph {
  sun,
  moon,
  link,
  search,  // a magnifier
  copy,    // two overlapping sheets
  share,   // a tray with an arrow leaving it upwards (export)
  trash,   // a bin (clear)
};

// Draws the glyph centred in `rect` (fitted to its shorter side) in `color`.
void paintLumaverilGlyph(QPainter& painter, LumaverilGlyph glyph, const QRectF& rect, const QColor& color);

// An icon that draws the glyph in `color` at whatever size it is asked for.
QIcon lumaverilGlyphIcon(LumaverilGlyph glyph, const QColor& color);
