#pragma once

// Keeps the floating preview window's position and size tier across runs in
// "camera_preview_overlay.json" in the application's state folder ("kestrix_gui" of the
// application-support folder): {"offset":{"dx":24.0,"dy":120.0},"sizeTier":"medium"}.

#include "core/communication/state_file_aside.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace core {

inline constexpr qint64 kCameraPreviewOverlayFileMaxBytes = 1'048'576;

class CameraPreviewOverlayStorageService {
 public:
  // `applicationSupportFolder` empty: the platform has none (loads give the defaults, saves fail).
  // `report` is told of a file set aside (none: nobody is).
  explicit CameraPreviewOverlayStorageService(QString applicationSupportFolder, StateFileAsideReport report = {});
  virtual ~CameraPreviewOverlayStorageService() = default;

  // The stored layout; the default one for a missing or blank file, or any other failure. A file
  // whose content cannot be read (oversized, not UTF-8, not a JSON object) is set aside and
  // reported first (readStateFile). Never fails.
  virtual QCoro::Task<CameraPreviewOverlayLayoutState> loadState();
  // Replaces the file atomically (on a worker thread); fails when the file cannot be written.
  virtual QCoro::Task<void> saveState(CameraPreviewOverlayLayoutState layout);

  // "<folder>/kestrix_gui/camera_preview_overlay.json".
  QString storageFile() const;

 private:
  QString folder_;
  StateFileAsideReport report_;
};

// Reads the application-support folder once.
extern const platform::Provider<std::shared_ptr<CameraPreviewOverlayStorageService>>
    cameraPreviewOverlayStorageServiceProvider;

}  // namespace core
