#include "core/services/camera/camera_preview_overlay_storage_service.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "platform/async/run_in_background.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QDir>
#include <QFileInfo>

namespace core {

CameraPreviewOverlayStorageService::CameraPreviewOverlayStorageService(QString applicationSupportFolder)
    : folder_(std::move(applicationSupportFolder)) {}

QString CameraPreviewOverlayStorageService::storageFile() const {
  return folder_ + QStringLiteral("/kestrix_gui/camera_preview_overlay.json");
}

QCoro::Task<CameraPreviewOverlayLayoutState> CameraPreviewOverlayStorageService::loadState() {
  try {
    if (folder_.isEmpty()) co_return CameraPreviewOverlayLayoutState{};
    const QString file = storageFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    if (!QFileInfo::exists(file)) co_return CameraPreviewOverlayLayoutState{};
    const QString text = co_await readStringWithLimit(file, kCameraPreviewOverlayFileMaxBytes);
    if (text.trimmed().isEmpty()) co_return CameraPreviewOverlayLayoutState{};
    const QByteArray utf8 = text.toUtf8();
    const std::optional<platform::ordered_json> object =
        platform::tryDecodeJsonObject(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!object) co_return CameraPreviewOverlayLayoutState{};
    co_return CameraPreviewOverlayLayoutState::fromJson(*object);
  } catch (...) {
  }
  co_return CameraPreviewOverlayLayoutState{};
}

QCoro::Task<void> CameraPreviewOverlayStorageService::saveState(CameraPreviewOverlayLayoutState layout) {
  if (folder_.isEmpty()) throw FileSystemException(QStringLiteral("No application support folder"), storageFile());
  const QString file = storageFile();
  const QByteArray bytes = QByteArray::fromStdString(layout.toJson().dump());
  // The disk work (flush and rename) stays off the UI thread.
  co_await platform::runInBackground([file, bytes] {
    QDir().mkpath(QFileInfo(file).absolutePath());
    replaceFileAtomically(file, bytes);
  });
}

const platform::Provider<std::shared_ptr<CameraPreviewOverlayStorageService>>
    cameraPreviewOverlayStorageServiceProvider{[](platform::Ref& ref) {
      return std::make_shared<CameraPreviewOverlayStorageService>(ref.read(applicationSupportFolderProvider));
    }};

}  // namespace core
