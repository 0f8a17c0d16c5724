#pragma once

// The hand-eye result applied on an arm, asked of its controller with one control command
// ("active_hand_eye_result") on a control link opened for it alone. The 3D arm view draws the
// calibrated camera from it (activeHandEyeResultProvider, declared with the view's inputs in
// core/providers/arm_view_inputs_providers.h and defined here).

#include "core/models/calibration_result.h"
#include "core/services/vision/vision_control_command.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace core {

class ActiveHandEyeResultService {
 public:
  explicit ActiveHandEyeResultService(ControlCommunicatorFactory communicatorFactory = _defaultControlCommunicatorFactory);

  // The applied result, or none: every failure (the link, the send, an "error" reply, another
  // status, no "result" object, an unreadable result, no reply within 6 s) is none. The link is
  // disposed before the call completes, however it ends.
  QCoro::Task<std::optional<CalibrationResult>> fetchActiveResult(QString ip, QString serial) const;

 private:
  ControlCommunicatorFactory communicatorFactory_;
};

// One service with the default factory; nothing to release.
extern const platform::Provider<std::shared_ptr<ActiveHandEyeResultService>> activeHandEyeResultServiceProvider;

}  // namespace core
