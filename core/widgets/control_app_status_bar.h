#pragma once

// The bar that connected pages carry at their top: the brand, the active arm's device and
// connection summaries, and the theme toggle. (The full bar adds the network, speed, camera and
// developer summaries, the arm selector and the update and disconnect buttons.)

#include "core/widgets/lumaveril_glass_surface.h"

#include <QString>

class LumaverilSlidingPillToggle;
class StatusSummaryChip;

namespace platform {
class ProviderContainer;
}

// The connection chip's value and tooltip for a status text and a state rate: with frames
// arriving the rate ("9.5 Hz", "30 Hz") and "连接：已连接 · 9.5Hz", else the status text and
// "连接：" + it.
struct ShellSummary {
  QString value;
  QString tooltip;
};
ShellSummary connectionSummary(const QString& statusText, double rateHz);

struct ControlAppStatusBarInputs {
  QString deviceName;
  QString statusText;
  double rateHz = 0;
  bool dark = false;
  int windowWidth = 1200;
  bool operator==(const ControlAppStatusBarInputs&) const = default;
};

class ControlAppStatusBar : public LumaverilGlassSurface {
  Q_OBJECT

 public:
  ControlAppStatusBar(platform::ProviderContainer& container, QWidget* parent = nullptr);

  void setInputs(const ControlAppStatusBarInputs& inputs);
  const ControlAppStatusBarInputs& inputs() const { return inputs_; }
  // Logo and divider stand before the chips from 880 of available width on.
  void setAvailableWidth(int width);

  StatusSummaryChip* deviceChip() const { return device_; }
  StatusSummaryChip* connectionChip() const { return connection_; }
  LumaverilSlidingPillToggle* themeToggle() const { return themeToggle_; }

 private:
  ControlAppStatusBarInputs inputs_;
  bool hasInputs_ = false;
  QWidget* brand_ = nullptr;
  StatusSummaryChip* device_ = nullptr;
  StatusSummaryChip* connection_ = nullptr;
  LumaverilSlidingPillToggle* themeToggle_ = nullptr;
};
