#pragma once

// The connection tab's top bar: a floating glass bar with the brand logo, a divider and the
// label chip "设备连接" on the left, and the theme toggle, the update check button and the
// refresh button on the right. Narrower than 650 it takes two rows: the brand row, then the
// buttons right-aligned below it.

#include "core/widgets/lumaveril/lumaveril_glass_surface.h"

#include <functional>

class LumaverilSlidingPillToggle;
class ShellIconButton;

namespace platform {
class ProviderContainer;
}

struct ControlAppTopBarActions {
  std::function<void()> checkForUpdate;  // the update check button
  std::function<void()> refresh;         // the refresh button
};

class ControlAppDiscoveryTopBar : public LumaverilGlassSurface {
  Q_OBJECT

 public:
  static constexpr int kTwoRowWidth = 650;

  ControlAppDiscoveryTopBar(bool dark, platform::ProviderContainer& container, ControlAppTopBarActions actions,
                            QWidget* parent = nullptr);

  bool isTwoRows() const { return twoRows_; }
  // Two rows when `availableWidth` is below 650.
  void setAvailableWidth(int availableWidth);
  void setDark(bool dark);
  // The update button shows a spinner and ignores taps while a manual check runs.
  void setUpdateCheckRunning(bool running);

  LumaverilSlidingPillToggle* themeToggle() const { return themeToggle_; }
  ShellIconButton* updateButton() const { return updateButton_; }
  ShellIconButton* refreshButton() const { return refreshButton_; }
  QWidget* brandRow() const { return brand_; }
  QWidget* actionRow() const { return actions_; }

 private:
  void arrange();

  bool twoRows_ = false;
  bool arranged_ = false;
  QWidget* content_ = nullptr;
  QWidget* brand_ = nullptr;
  QWidget* actions_ = nullptr;
  LumaverilSlidingPillToggle* themeToggle_ = nullptr;
  ShellIconButton* updateButton_ = nullptr;
  ShellIconButton* refreshButton_ = nullptr;
};
