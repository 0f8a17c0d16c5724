#pragma once

// The 3D arm view's button that shows or hides the calibrated camera frame ("3d.calibration-frame"):
// a camera icon on a small bordered card. While the applied hand-eye result loads it shows a
// spinner and is disabled; without a result with a matrix it is faded and disabled.

#include "core/models/calibration_result.h"
#include "platform/async/subscription.h"
#include "platform/providers/async_value.h"

#include <QAbstractButton>

#include <optional>
#include <vector>

class LumaverilSpinner;

namespace platform {
class ProviderContainer;
}

class CalibrationFrameToggle : public QAbstractButton {
  Q_OBJECT

 public:
  enum class State { loading, shown, hidden, unavailable };

  static State stateFor(const platform::AsyncValue<std::optional<core::CalibrationResult>>& result, bool shown);
  static QString tooltipFor(State state);

  // Follows showCalibrationCameraFrameProvider and activeHandEyeResultProvider of `container`; a
  // press flips the switch.
  CalibrationFrameToggle(platform::ProviderContainer& container, QWidget* parent = nullptr);

  State state() const { return state_; }
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void setState(State state);

  platform::ProviderContainer& container_;
  State state_ = State::unavailable;
  LumaverilSpinner* spinner_ = nullptr;
  std::vector<platform::Subscription> subscriptions_;
};
