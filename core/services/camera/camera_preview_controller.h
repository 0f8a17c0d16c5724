#pragma once

// The live picture of the selected arm's end camera as its readers see it (the camera page, the
// floating preview window, the status bar's camera chip): the latest frame, the status line and
// the preview's phase.
//
// CameraPreviewController publishes the state of the selected arm: each change of the arm's
// address, serial, camera id or camera mode starts over from the initial state of the new
// values. Starting the controller's preview runtime and polling its frames comes with the
// vision services.

#include "core/models/arm_enums.h"
#include "core/models/text_map.h"
#include "platform/providers/notifier.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace core {

struct CameraPreviewViewState {
  std::optional<QByteArray> frameBytes;          // the latest JPEG frame
  QString statusMessage;                         // the status line shown to the operator
  bool requestInFlight = false;                  // a frame request is running
  bool starting = false;                         // the preview is being opened
  std::optional<qint64> lastFrameReceivedAt;     // wall-clock microseconds of the latest frame
  std::optional<double> estimatedFps;            // the published frame-rate estimate
  bool paused = false;                           // paused for lack of demand
  CameraConnectionMode cameraMode = CameraConnectionMode::autoDetect;
  std::optional<QString> ip;
  std::optional<QString> serial;
  std::optional<QString> cameraId;

  // Address, serial and camera id present, and the camera not configured away.
  bool canPreview() const;

  // Each given field replaces the old one; a clear flag sets its field to none whatever is given
  // with it. Mode, address, serial and camera id never change here.
  struct Changes {
    std::optional<QByteArray> frameBytes;
    std::optional<QString> statusMessage;
    std::optional<bool> requestInFlight;
    std::optional<bool> starting;
    std::optional<qint64> lastFrameReceivedAt;
    std::optional<double> estimatedFps;
    std::optional<bool> paused;
    bool clearFrame = false;
    bool clearLastFrameReceivedAt = false;
    bool clearEstimatedFps = false;
  };
  CameraPreviewViewState copyWith(const Changes& changes) const;

  // The state of the selected-robot map (none: no arm): its mode ("connected", "disconnected",
  // anything else auto-detect), its "ip", "serial" and "camera_id", and the status line of
  // that situation.
  static CameraPreviewViewState initial(const std::optional<TextMap>& selectedRobot);

  bool operator==(const CameraPreviewViewState&) const = default;
};

class CameraPreviewController : public platform::Notifier<CameraPreviewViewState> {
 public:
  // The initial state of the selected arm; rebuilt when its address, serial, camera id or camera
  // mode changes (other keys of the map change nothing).
  CameraPreviewViewState build(platform::Ref& ref) override;
};

extern const platform::NotifierProvider<CameraPreviewController> cameraPreviewControllerProvider;

}  // namespace core
