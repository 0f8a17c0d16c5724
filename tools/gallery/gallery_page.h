#pragma once

// The component gallery: one page per theme that shows every component of the design system,
// used by the gallery program and by the render tests.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QDir>
#include <QImage>
#include <QStringList>

class QWidget;

namespace lumaveril_gallery {

// Width of one theme's page.
constexpr int kPageWidth = 760;

// A page with every component, forced to `brightness`.
QWidget* buildGalleryPage(LumaverilBrightness brightness, QWidget* parent = nullptr);

// Both pages side by side.
QWidget* buildGalleryPages(QWidget* parent = nullptr);

// Both pages side by side in a scroll area.
QWidget* buildGalleryWindow(QWidget* parent = nullptr);

// Fixes the height of a shown page to where its content ends.
void fitGalleryPageHeight(QWidget* page);

// Lays the page out at its width and height and paints it into an image, animations held still.
QImage renderGalleryPage(LumaverilBrightness brightness);

// Writes "gallery-dark.png" and "gallery-light.png" into `dir`; returns the paths written.
// Throws std::runtime_error when a file cannot be written.
QStringList writeGalleryScreenshots(const QDir& dir);

}  // namespace lumaveril_gallery
