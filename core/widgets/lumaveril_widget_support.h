#pragma once

// Small helpers shared by the custom-painted components of this folder.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>

class QPainter;
class QWidget;

// Repaints `widget` whenever the application switches between light and dark.
void lumaverilRepaintOnThemeChange(QWidget* widget);

// Gaussian sigma of a shadow given as a blur radius (the usual box-shadow convention).
double lumaverilBlurRadiusToSigma(double blurRadius);

// Fills `path` in `color` under a normal Gaussian blur of `sigma`, offset by `offset`.
// Drawn through an intermediate image that covers the path grown by three sigmas.
void lumaverilPaintBlurredPath(QPainter& painter, const QPainterPath& path, const QColor& color,
                               double sigma, const QPointF& offset = {});

// Blurs the image in place (premultiplied ARGB) with a separable Gaussian kernel.
void lumaverilGaussianBlur(QImage& image, double sigma);
