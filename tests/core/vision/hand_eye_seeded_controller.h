#pragma once

// A hand-eye calibration controller whose view state starts as the test gives it (everything
// else, the service and the coordinator, as the real one has them). Install it with
//   handEyeCalibrationControllerProvider.overrideWith([&](const CalibrationTarget& t) {
//     return std::shared_ptr<HandEyeCalibrationController>(std::make_shared<SeededController>(t, seed));
//   })

#include "core/services/vision/hand_eye_calibration_controller.h"

namespace core {

class SeededController : public HandEyeCalibrationController {
 public:
  SeededController(const CalibrationTarget& target, HandEyeCalibrationViewState seed)
      : HandEyeCalibrationController(target), seed_(std::move(seed)) {}
  HandEyeCalibrationViewState build(platform::Ref& ref) override {
    HandEyeCalibrationController::build(ref);
    return seed_;
  }

 private:
  HandEyeCalibrationViewState seed_;
};

}  // namespace core
