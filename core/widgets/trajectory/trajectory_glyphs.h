#pragma once

// Line icons of the trajectory editor and the playback bar, drawn in a colour inside a square.

#include <QColor>
#include <QRectF>

class QPainter;

namespace core {

enum class TrajectoryGlyph { circle, ruler, eye, play, pause, stop, speed, info };

void paintTrajectoryGlyph(QPainter& painter, TrajectoryGlyph glyph, const QRectF& box, const QColor& color);

}  // namespace core
