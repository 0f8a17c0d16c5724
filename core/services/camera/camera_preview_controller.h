#pragma once

// The live picture of the selected arm's end camera as its readers see it (the camera page, the
// floating preview window, the status bar's camera chip): the latest frame, the status line and
// the preview's phase.
//
// CameraPreviewController drives the preview of the selected arm: it starts the controller's
// preview runtime while somebody looks (the camera page is shown, or the floating window is
// switched on for an arm with a camera), polls its JPEG frames every 33 ms with one request on
// the wire at a time, estimates the rate, stops polling as soon as nobody looks and stops the
// runtime 12 s later. Each change of the arm's address, serial, camera id or camera mode starts
// over from the initial state of the new values (stopping the old arm's runtime first).

#include "core/models/arm_enums.h"
#include "core/services/camera/camera_frame_decoder.h"
#include "core/models/text_map.h"
#include "platform/async/durations.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

namespace platform {
class SerialChain;
}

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

// The frame poll period, the runtime's life after the last viewer left, and the time after the
// runtime is ready during which missing frames still read as opening.
inline constexpr platform::NamedDuration kCameraPreviewFrameInterval{"camera_preview.frame", std::chrono::milliseconds(33)};
inline constexpr platform::NamedDuration kCameraPreviewIdleStop{"camera_preview.idle_stop", std::chrono::milliseconds(12000)};
inline constexpr platform::NamedDuration kCameraPreviewStartupGrace{"camera_preview.grace", std::chrono::milliseconds(2000)};
// Least time between two publications of the rate estimate.
inline constexpr qint64 kCameraPreviewFpsPublishMicros = 500'000;

class CameraPreviewService;
class ControllerWorkRegistry;

class CameraPreviewController : public platform::Notifier<CameraPreviewViewState>,
                                public std::enable_shared_from_this<CameraPreviewController> {
 public:
  // The initial state of the selected arm; the arm is followed from the next turn on.
  CameraPreviewViewState build(platform::Ref& ref) override;

  // The camera page is shown (from its first drawing) or gone.
  void setPageVisible(bool visible);
  // With the runtime running: one frame at once; else a new start. Nothing without a camera.
  QCoro::Task<void> refreshPreview();
  // The calibration let the camera go: forget the runtime (no stop command) and start again
  // when somebody looks.
  QCoro::Task<void> recoverAfterCalibrationExit();

  // The operator's demand: the page is shown, or the window is on for an arm with a camera.
  bool hasDemand() const { return pageVisible_ || overlayActive_; }
  bool runtimeStarted() const { return runtimeStarted_; }

  // The status text of a failed start: the error's text form without "Exception: ", trimmed;
  // "准备末端画面失败，请稍后重试" when that is empty.
  static QString _humanizeRuntimeError(const std::exception_ptr& error);

 private:
  using Weak = std::weak_ptr<CameraPreviewController>;
  struct Ids {
    QString cameraId;
    QString ip;
    QString serial;
  };

  bool mounted() const;
  bool current(int generation) const;
  QString openingText() const;
  void update(const CameraPreviewViewState::Changes& changes);
  void syncRobot(const std::optional<TextMap>& selected, bool force);
  void forgetRuntime();
  void reevaluateActivity();
  void scheduleIdleShutdown();
  void startPreviewLoop();
  void ensurePreviewLoopRunning();
  void stopPreviewLoop();
  bool keepStartupState();
  void stopPreviewDetached(Ids ids);
  // The runtime started for `ids`: the program's exit stops it unless it is forgotten first.
  void noteRuntimeStarted(const Ids& ids);
  void dispose();

  static QCoro::Task<void> idleShutdown(Weak weak, Ids ids, int generation);
  static QCoro::Task<void> preparePreviewAndStart(Weak weak, Ids ids);
  static QCoro::Task<void> fetchPreviewFrame(Weak weak);
  static QCoro::Task<void> stopPreviewImmediately(std::shared_ptr<CameraPreviewService> service, Ids ids);

  std::shared_ptr<CameraPreviewService> service_;
  std::shared_ptr<platform::SerialChain> controlQueue_;
  std::weak_ptr<ControllerWorkRegistry> workRegistry_;
  platform::Subscription runtimeWork_;  // while a started runtime is not forgotten
  platform::Timer previewTimer_;
  platform::Timer idleShutdownTimer_;
  bool frameRequestInFlight_ = false;
  bool hasReceivedFrame_ = false;
  bool runtimeStarted_ = false;
  bool preparing_ = false;
  bool pageVisible_ = false;
  bool overlayActive_ = false;
  bool disposed_ = false;
  int generation_ = 0;
  std::optional<QString> runtimeIp_;
  std::optional<QString> runtimeSerial_;
  std::optional<QString> runtimeCameraId_;
  std::optional<qint64> startupGraceUntil_;  // monotonic microseconds
  std::optional<double> fpsEstimate_;
  std::optional<qint64> lastFpsPublishedAt_;  // wall microseconds
};

extern const platform::NotifierProvider<CameraPreviewController> cameraPreviewControllerProvider;

// The selected arm's latest frame as the worker decoded it (camera_frame_decoder.h), shared by
// every reader: none while there is no frame or the first one is still on the worker; the last
// one handed over while a newer frame is on the worker. Views that show the frames add their
// areas, and each frame comes back scaled to their fitted sizes as well.
class CameraPreviewFrameDecode : public platform::Notifier<std::shared_ptr<const DecodedCameraFrame>> {
 public:
  std::shared_ptr<const DecodedCameraFrame> build(platform::Ref& ref) override;
  void addArea(const std::shared_ptr<const CameraFrameArea>& area);
  const CameraFrameDecoder& decoder() const { return *decoder_; }

 private:
  std::unique_ptr<CameraFrameDecoder> decoder_;
};

extern const platform::NotifierProvider<CameraPreviewFrameDecode> cameraPreviewFrameProvider;

// What the preview components read: the preview state with the frame's age at the moment it was
// computed, and the latest decoded picture. Recomputed at every change of the state or of the
// decoded frame; its readers are told only when a field differs. The picture is decoded once per
// frame, off the UI thread, and shared by every reader.
struct CameraPreviewPresentation {
  CameraConnectionMode cameraMode = CameraConnectionMode::autoDetect;
  bool canPreview = false;
  std::optional<double> estimatedFps;
  std::optional<qint64> frameAgeSeconds;  // whole seconds, none without a frame time
  std::optional<QByteArray> frameBytes;
  std::shared_ptr<const QImage> frameImage;  // the decoded frame (none without one, or undecodable)
  std::shared_ptr<const std::vector<QImage>> frameScaled;  // frameImage scaled to the views' sizes
  bool framePending = false;  // a frame has come, its picture not yet (its decode is on the worker)
  bool isFrozen = false;                     // more than 2 s since the last frame
  std::optional<qint64> lastFrameReceivedAt;  // wall microseconds
  bool paused = false;
  bool starting = false;
  QString statusMessage;
  bool operator==(const CameraPreviewPresentation& other) const;
};

// The presentation of `state` at wall time `nowMicros`, without the picture (the frame decoder
// sets it once the frame's bytes are decoded).
CameraPreviewPresentation cameraPreviewPresentationOf(const CameraPreviewViewState& state, qint64 nowMicros);

extern const platform::Provider<CameraPreviewPresentation> cameraPreviewPresentationProvider;

}  // namespace core
