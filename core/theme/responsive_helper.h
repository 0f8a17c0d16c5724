#pragma once

// Width classes of the window and the text sizes that go with them.

class QWidget;

// Width class of the window, in this order.
enum class DeviceType { mobile, tablet, desktop };

// Made wherever sizes are needed and not kept: below 600 logical pixels of window width is
// mobile, below 1024 tablet, else desktop (a width that is not a number counts as desktop).
class ResponsiveHelper {
 public:
  explicit ResponsiveHelper(double windowWidth);
  // The width of the widget's top-level window.
  explicit ResponsiveHelper(const QWidget* widget);

  static DeviceType deviceTypeForWidth(double width);

  double screenWidth() const { return width_; }
  DeviceType deviceType() const { return type_; }
  bool isMobile() const { return type_ == DeviceType::mobile; }
  bool isTablet() const { return type_ == DeviceType::tablet; }
  bool isDesktop() const { return type_ == DeviceType::desktop; }

  // Columns of a grid of cards: 1 on a mobile-class window, 2 on a tablet-class one, else 3.
  int gridColumns() const { return isMobile() ? 1 : isTablet() ? 2 : 3; }

  double bodySize() const { return isDesktop() ? 15 : 14; }
  double smallSize() const { return isDesktop() ? 13 : 12; }
  double titleMediumSize() const { return isDesktop() ? 18 : isTablet() ? 17 : 16; }
  double titleLargeSize() const { return isDesktop() ? 24 : isTablet() ? 22 : 20; }

 private:
  double width_;
  DeviceType type_;
};
