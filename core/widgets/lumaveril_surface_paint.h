#pragma once

// Drawing pieces of the glass surfaces, dialogs and toasts: the rounded superellipse outline,
// a fast Gaussian-like blur for large backdrops, the capture of what lies beneath a widget,
// and the vector icons of the five tones.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QImage>
#include <QPainterPath>
#include <QRectF>

class QPainter;
class QWidget;

// A rounded superellipse ("squircle") outline of corner radius `radius` in `rect`. The corner
// is a smooth curve a little longer than a circular arc of the same radius.
QPainterPath lumaverilSuperellipsePath(const QRectF& rect, double radius);

// Blurs `image` with an approximate Gaussian of `sigma` pixels (three box passes, done on a
// scaled-down copy for large sigmas). Returns an image of the same size.
QImage lumaverilFastBlur(const QImage& image, double sigma);

// Renders what the window shows beneath `widget` inside `rectInWidget` (widget coordinates),
// without the widget itself, its children, anything stacked above it, and widgets marked with
// the dynamic property "lumaverilNoBackdrop". Device-pixel-ratio aware; empty without a window.
QImage lumaverilCaptureBeneath(QWidget* widget, const QRect& rectInWidget);

// The rounded icon of a tone (info outline, check circle, warning triangle, error outline),
// fitted into `rect`, drawn in `color`.
void paintLumaverilToneIcon(QPainter& painter, LumaverilTone tone, const QRectF& rect, const QColor& color);
void paintLumaverilInfoIcon(QPainter& painter, const QRectF& rect, const QColor& color);
