/*
 * Fixes a window's width class at construction, so later resizing does not change an existing
 * helper.
 */
#include "core/theme/responsive_helper.h"

#include <QWidget>

#include <cmath>

DeviceType ResponsiveHelper::deviceTypeForWidth(double width) {
  if (width < 600) return DeviceType::mobile;
  if (std::isnan(width) || width >= 1024) return DeviceType::desktop;
  return DeviceType::tablet;
}

ResponsiveHelper::ResponsiveHelper(double windowWidth)
    : width_(windowWidth), type_(deviceTypeForWidth(windowWidth)) {}

// Without a widget, 1024 stands in, the smallest width classed as desktop.
ResponsiveHelper::ResponsiveHelper(const QWidget* widget)
    : ResponsiveHelper(widget != nullptr ? static_cast<double>(widget->window()->width()) : 1024.0) {}
