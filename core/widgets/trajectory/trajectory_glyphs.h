#pragma once

// Line icons of the trajectory editor and the playback bar, drawn in a colour inside a square.

#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace core {

enum class TrajectoryGlyph { circle, ruler, eye, play, pause, stop, speed, info };

void paintTrajectoryGlyph(QPainter& painter, TrajectoryGlyph glyph, const QRectF& box, const QColor& color);

// The bordered card behind the editor, the playback bar and the pose page's cards: a one-pixel
// border round a faint card fill over the whole widget, `extraRadius` added to the medium radius.
void paintTrajectoryCard(QWidget& widget, double extraRadius = 0);

}  // namespace core
