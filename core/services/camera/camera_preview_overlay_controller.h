#pragma once

// The floating end-camera preview window's state: whether the operator switched it on, whether
// the selected arm has a camera, and the window's position and size tier. The shell draws the
// window from it and turns drags, the size menu and the close button into the controller's
// calls; the camera page switches it on and off.
//
// The window's position and tier are kept across runs (CameraPreviewOverlayStorageService,
// "camera_preview_overlay.json"); whether it is switched on is not: it is off at every start.

#include "platform/async/durations.h"
#include "platform/async/timer.h"
#include "platform/providers/notifier.h"
#include "platform/text/json_fwd.h"

#include <QPointF>
#include <QString>

#include <optional>

namespace core {

enum class CameraPreviewOverlaySizeTier { small, medium, large };

// "small", "medium", "large".
QString name(CameraPreviewOverlaySizeTier tier);
// "CameraPreviewOverlaySizeTier." + the name.
QString textForm(CameraPreviewOverlaySizeTier tier);
// The short label the size menu shows before "档": "小", "中", "大".
QString label(CameraPreviewOverlaySizeTier tier);
// The factor on the window's base size: 0.8, 1.0, 1.3.
double scale(CameraPreviewOverlaySizeTier tier);

// The part of the state that is kept across runs.
struct CameraPreviewOverlayLayoutState {
  static constexpr QPointF kDefaultOffset{24.0, 120.0};

  QPointF offset = kDefaultOffset;
  CameraPreviewOverlaySizeTier sizeTier = CameraPreviewOverlaySizeTier::medium;
  bool operator==(const CameraPreviewOverlayLayoutState&) const = default;

  // {"offset": {"dx": real, "dy": real}, "sizeTier": name}.
  platform::ordered_json toJson() const;
  // Never fails: an offset whose "dx" or "dy" is missing or no finite number (a number, or a text
  // that parses as one) gives the default offset; a tier other than "small" and "large" gives
  // medium.
  static CameraPreviewOverlayLayoutState fromJson(const platform::ordered_json& json);
};

// The pause after the last change before the layout is saved.
inline constexpr platform::NamedDuration kCameraPreviewOverlayPersistDelay{"camera_overlay.persist",
                                                                          std::chrono::milliseconds(180)};

struct CameraPreviewOverlayState {
  bool enabled = false;          // the operator asked for the floating window (never kept)
  bool cameraAvailable = false;  // an arm is selected and its camera mode is not "disconnected"
  QPointF offset = CameraPreviewOverlayLayoutState::kDefaultOffset;
  CameraPreviewOverlaySizeTier sizeTier = CameraPreviewOverlaySizeTier::medium;

  struct Changes {
    std::optional<bool> enabled;
    std::optional<bool> cameraAvailable;
    std::optional<QPointF> offset;
    std::optional<CameraPreviewOverlaySizeTier> sizeTier;
  };
  CameraPreviewOverlayState copyWith(const Changes& changes) const;
  CameraPreviewOverlayLayoutState toPersistedState() const { return {offset, sizeTier}; }
  // The window can be seen: switched on and the arm has a camera.
  bool isShown() const { return enabled && cameraAvailable; }
  bool operator==(const CameraPreviewOverlayState&) const = default;
};

class CameraPreviewOverlayController : public platform::Notifier<CameraPreviewOverlayState>,
                                       public std::enable_shared_from_this<CameraPreviewOverlayController> {
 public:
  // Off, with the selected arm's camera availability and the default layout; follows the
  // selected arm's camera availability from then on (without saving). The stored layout is read
  // on the next turn and replaces the offset and tier that the operator has not set meanwhile.
  CameraPreviewOverlayState build(platform::Ref& ref) override;

  // Each of these schedules a save 180 ms later (a burst of changes saves once). Saves run one
  // after the other, never before the stored layout was read, each with the layout current
  // when it runs; a failed save is ignored. A save still due when the scope ends runs then.
  void show();
  void hide();
  // Sets the offset, also when equal (the operator moved the window).
  void setOffset(QPointF offset);
  // Sets the tier when it differs.
  void setSizeTier(CameraPreviewOverlaySizeTier tier);

 private:
  struct Persistence;
  void replaceState(CameraPreviewOverlayState next, bool persist);
  void schedulePersist();
  void persistNow();
  void dispose();

  std::shared_ptr<Persistence> persistence_;
  platform::Timer persistTimer_;
};

extern const platform::NotifierProvider<CameraPreviewOverlayController> cameraPreviewOverlayProvider;

}  // namespace core
