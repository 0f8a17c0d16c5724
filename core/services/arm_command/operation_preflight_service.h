#pragma once

// Whether a feature page may open now, and when not, why: a blocker that the preflight dialog
// shows with a suggested action.

#include "core/models/arm_enums.h"
#include "platform/providers/provider.h"

#include <QString>

#include <memory>
#include <optional>

namespace core {

enum class OperationPreflightAction { goConnectionPage, disconnectRobot };

// Button label: "去连接页" or "先断开".
QString label(OperationPreflightAction action);
// "OperationPreflightAction.goConnectionPage" and the like.
QString debugName(OperationPreflightAction action);

struct OperationPreflightBlocker {
  QString title;
  QString message;
  QString advice;
  std::optional<OperationPreflightAction> action;
  bool operator==(const OperationPreflightBlocker&) const = default;
};

class OperationPreflightService {
 public:
  // A connection is checked before the end camera: without a connected arm the connection
  // blocker is given even when the camera would block too.
  std::optional<OperationPreflightBlocker> checkFeatureEntry(CameraConnectionMode cameraConnectionMode,
                                                             const QString& feature, bool robotConnected,
                                                             bool requiresEndCamera,
                                                             bool requiresRobotConnection) const;
};

extern const platform::Provider<std::shared_ptr<const OperationPreflightService>> operationPreflightServiceProvider;

}  // namespace core
