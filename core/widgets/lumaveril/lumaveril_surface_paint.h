#pragma once

// Drawing pieces of the glass surfaces, dialogs and toasts: the rounded superellipse outline,
// a fast Gaussian-like blur for large backdrops, the capture of what lies beneath a widget,
// and the vector icons of the five tones.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

class QPainter;
class QWidget;

// A rounded superellipse ("squircle") outline of corner radius `radius` in `rect`. The corner
// is a smooth curve a little longer than a circular arc of the same radius.
QPainterPath lumaverilSuperellipsePath(const QRectF& rect, double radius);

// Blurs `image` with an approximate Gaussian of `sigma` pixels (three box passes, done on a
// scaled-down copy for large sigmas). Returns an image of the same size.
// The one blur of the design system: backdrops, toast and surface shadows, thumb shadows.
QImage lumaverilFastBlur(const QImage& image, double sigma);

// Gaussian sigma of a shadow given as a blur radius (the usual box-shadow convention).
double lumaverilBlurRadiusToSigma(double blurRadius);

// Fills `path` in `color` under a blur of `sigma` (lumaverilFastBlur), offset by `offset`.
// Drawn through an intermediate image that covers the path grown by three sigmas.
void lumaverilPaintBlurredPath(QPainter& painter, const QPainterPath& path, const QColor& color, double sigma,
                               const QPointF& offset = {});

// Renders what the window shows beneath `widget` inside `rectInWidget` (widget coordinates),
// without the widget itself, its children, anything stacked above it, and widgets marked with
// the dynamic property "lumaverilNoBackdrop". Device-pixel-ratio aware; empty without a window.
QImage lumaverilCaptureBeneath(QWidget* widget, const QRect& rectInWidget);

// The rounded icon of a tone (info outline, check circle, warning triangle, error outline),
// fitted into `rect`, drawn in `color`.
void paintLumaverilToneIcon(QPainter& painter, LumaverilTone tone, const QRectF& rect, const QColor& color);
void paintLumaverilInfoIcon(QPainter& painter, const QRectF& rect, const QColor& color);
