/*
 * Loads and saves the preview window's offset and size tier as one JSON file below the
 * application-support folder. A load turns whatever goes wrong into the default layout, while a
 * save lets its failure reach the caller. Both build the path from the folder given at
 * construction and ask for the parent directory before they touch the file. The provider supplies
 * that folder and the reporter for files set aside.
 */
#include "core/services/camera/camera_preview_overlay_storage_service.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/state_file_notices.h"
#include "platform/async/clock.h"
#include "platform/text/errors.h"
#include "platform/async/run_in_background.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QDir>
#include <QFileInfo>

namespace core {

CameraPreviewOverlayStorageService::CameraPreviewOverlayStorageService(QString applicationSupportFolder,
                                                                       StateFileAsideReport report)
    : folder_(std::move(applicationSupportFolder)), report_(std::move(report)) {}

namespace {

// The layout of the file's text: blank text is the default layout; anything but a JSON object is
// refused (platform::FormatException).
CameraPreviewOverlayLayoutState parseOverlayLayoutText(const QString& text) {
  const std::optional<platform::ordered_json> object =
      stateFileJsonObject(text, QStringLiteral("画面浮窗位置记录必须是 JSON 对象"));
  return object ? CameraPreviewOverlayLayoutState::fromJson(*object) : CameraPreviewOverlayLayoutState{};
}

}  // namespace

QString CameraPreviewOverlayStorageService::storageFile() const {
  return folder_ + QStringLiteral("/kestrix_gui/camera_preview_overlay.json");
}

QCoro::Task<CameraPreviewOverlayLayoutState> CameraPreviewOverlayStorageService::loadState() {
  try {
    // With an empty folder the path would begin at "/kestrix_gui", at the root of the file system.
    if (folder_.isEmpty()) co_return CameraPreviewOverlayLayoutState{};
    const QString file = storageFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    co_return readStateFile(file, kCameraPreviewOverlayFileMaxBytes, CameraPreviewOverlayLayoutState{},
                            parseOverlayLayoutText, report_, platform::clock().wallMicros());
  } catch (...) {
  }
  // Reached only through the handler above, as both paths of the try block return.
  co_return CameraPreviewOverlayLayoutState{};
}

QCoro::Task<void> CameraPreviewOverlayStorageService::saveState(CameraPreviewOverlayLayoutState layout) {
  if (folder_.isEmpty()) throw FileSystemException(QStringLiteral("No application support folder"), storageFile());
  const QString file = storageFile();
  // Serialised before the switch to the worker: the lambda owns copies of the path and the bytes
  // and does not touch this service or the layout.
  const QByteArray bytes = QByteArray::fromStdString(layout.toJson().dump());
  // The disk work (flush and rename) stays off the UI thread.
  co_await platform::runInBackground([file, bytes] {
    QDir().mkpath(QFileInfo(file).absolutePath());
    replaceFileAtomically(file, bytes);
  });
}

const platform::Provider<std::shared_ptr<CameraPreviewOverlayStorageService>>
    cameraPreviewOverlayStorageServiceProvider{[](platform::Ref& ref) {
      return std::make_shared<CameraPreviewOverlayStorageService>(ref.read(applicationSupportFolderProvider),
                                                                  stateFileAsideReporter(ref));
    }};

}  // namespace core
